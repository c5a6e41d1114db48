/*
 * Computes CRC-32C with the x86 instruction or with tables, chosen anew at each call of Extend and
 * ExtendLanes. The functions inside work on the inverted CRC; the two public ones invert on entry
 * and again on exit, so a result can be passed back in to continue. ExtendLanes keeps four
 * separate CRCs over interleaved words. The tables are built once, on first use, and gPortable is
 * one switch shared by all callers.
 */
#include "engine/storage/crc32c.h"

#include <array>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <nmmintrin.h>
#define PX_CRC_X86 1
#endif

namespace engine {

namespace {

constexpr uint32_t kPolynomial = 0x82F63B78;  // 0x1EDC6F41 reflected

// Slicing by eight: kTables[k][b] is the CRC of byte b followed by k zero bytes.
using Tables = std::array<std::array<uint32_t, 256>, 8>;
const Tables& TheTables() {
  static const Tables t = [] {
    Tables m{};
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t c = b;
      for (int i = 0; i < 8; ++i) c = (c >> 1) ^ (c & 1 ? kPolynomial : 0);
      m[0][b] = c;
    }
    // Each table takes the one before it one zero byte further.
    for (size_t k = 1; k < 8; ++k)
      for (uint32_t b = 0; b < 256; ++b) m[k][b] = (m[k - 1][b] >> 8) ^ m[0][m[k - 1][b] & 0xFF];
    return m;
  }();
  return t;
}

inline uint32_t Load32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Eight bytes into a running (inverted) CRC.
inline uint32_t WordPortable(const Tables& t, uint32_t c, const uint8_t* p) {
  // The running CRC enters with the first four bytes; byte 0 has seven bytes after it and so uses
  // t[7], byte 7 has none and uses t[0].
  const uint32_t one = Load32(p) ^ c, two = Load32(p + 4);
  return t[7][one & 0xFF] ^ t[6][(one >> 8) & 0xFF] ^ t[5][(one >> 16) & 0xFF] ^ t[4][one >> 24] ^
         t[3][two & 0xFF] ^ t[2][(two >> 8) & 0xFF] ^ t[1][(two >> 16) & 0xFF] ^ t[0][two >> 24];
}

uint32_t ExtendPortable(uint32_t c, const uint8_t* p, size_t n) {
  const Tables& t = TheTables();
  for (; n >= 8; n -= 8, p += 8) c = WordPortable(t, c, p);
  for (; n; --n, ++p) c = (c >> 8) ^ t[0][(c ^ *p) & 0xFF];
  return c;
}

void LanesPortable(uint32_t* c, const uint8_t* p, size_t stripes) {
  const Tables& t = TheTables();
  for (; stripes; --stripes, p += 32)
    for (int k = 0; k < 4; ++k) c[k] = WordPortable(t, c[k], p + 8 * k);
}

#ifdef PX_CRC_X86
// Compiled for SSE 4.2 whatever the rest of the build targets, so it may run only after
// Accelerated() has said yes.
__attribute__((target("sse4.2"))) inline uint32_t WordAccelerated(uint32_t c, const uint8_t* p) {
#ifdef __x86_64__
  uint64_t w;
  std::memcpy(&w, p, 8);
  return static_cast<uint32_t>(_mm_crc32_u64(c, w));
#else
  uint32_t lo, hi;
  std::memcpy(&lo, p, 4);
  std::memcpy(&hi, p + 4, 4);
  // The low word comes first in memory, so it goes in first.
  return _mm_crc32_u32(_mm_crc32_u32(c, lo), hi);
#endif
}

__attribute__((target("sse4.2"))) uint32_t ExtendAccelerated(uint32_t c, const uint8_t* p,
                                                             size_t n) {
  for (; n >= 8; n -= 8, p += 8) c = WordAccelerated(c, p);
  for (; n; --n, ++p) c = _mm_crc32_u8(c, *p);
  return c;
}

// Four lanes, so that the instruction's latency is hidden behind the other three.
__attribute__((target("sse4.2"))) void LanesAccelerated(uint32_t* c, const uint8_t* p,
                                                        size_t stripes) {
  uint32_t c0 = c[0], c1 = c[1], c2 = c[2], c3 = c[3];
  for (; stripes; --stripes, p += 32) {
    c0 = WordAccelerated(c0, p);
    c1 = WordAccelerated(c1, p + 8);
    c2 = WordAccelerated(c2, p + 16);
    c3 = WordAccelerated(c3, p + 24);
  }
  c[0] = c0, c[1] = c1, c[2] = c2, c[3] = c3;
}

bool ProcessorHasCrc() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Bit 20 of ECX in CPUID leaf 1 reports SSE 4.2; __get_cpuid returns 0 where the leaf does not
  // exist.
  return __get_cpuid(1, &a, &b, &c, &d) && ((c >> 20) & 1);
}
#else
bool ProcessorHasCrc() { return false; }
#endif

std::atomic<bool> gPortable{false};

}  // namespace

bool Crc32c::Accelerated() {
  // The processor is asked once; the override is not cached, so ForcePortable takes effect from
  // the next call.
  static const bool has = ProcessorHasCrc();
  return has && !gPortable.load();
}

void Crc32c::ForcePortable(bool portable) { gPortable.store(portable); }

uint32_t Crc32c::Extend(uint32_t crc, const uint8_t* p, size_t n) {
  if (n == 0) return crc;  // (and `p` may be null)
#ifdef PX_CRC_X86
  if (Accelerated()) return ~ExtendAccelerated(~crc, p, n);
#endif
  return ~ExtendPortable(~crc, p, n);
}

void Crc32c::ExtendLanes(uint32_t lanes[4], const uint8_t* p, size_t stripes) {
  if (stripes == 0) return;
  // Inverting here and again at the end lets three stripes and then five give the same lanes as
  // eight at once.
  for (int k = 0; k < 4; ++k) lanes[k] = ~lanes[k];
#ifdef PX_CRC_X86
  if (Accelerated())
    LanesAccelerated(lanes, p, stripes);
  else
#endif
    LanesPortable(lanes, p, stripes);
  for (int k = 0; k < 4; ++k) lanes[k] = ~lanes[k];
}

}  // namespace engine
