/*
 * Computes SHA-256 incrementally: input of any length is cut into 64-byte blocks, each of which is
 * folded into eight 32-bit state words. Update keeps a partial block between calls and passes full
 * blocks to Blocks, which picks the x86 SHA routine or the portable one at each call. Both
 * routines take and leave the state in the same word order, so they are interchangeable between
 * blocks. Finish pads through Update itself and then serialises the state; it does not reset the
 * object, so a new message needs a new object.
 */
#include "engine/storage/sha256.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define PX_SHA_X86 1
#endif

namespace engine {

namespace {

// The 16-byte alignment is required by the aligned loads in BlocksShaNi, which read four constants
// at a time.
alignas(16) constexpr uint32_t kK[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// n must stay within 1 to 31, since a shift by 32 is undefined.
inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void BlocksPortable(uint32_t* s, const uint8_t* p, size_t blocks) {
  for (; blocks; --blocks, p += 64) {
    uint32_t w[64];
    // Words are read big-endian. The widening to uint32_t comes before the shift because a byte of
    // 0x80 or more shifted by 24 would not fit a signed int.
    for (int i = 0; i < 16; ++i)
      w[i] = uint32_t{p[4 * i]} << 24 | uint32_t{p[4 * i + 1]} << 16 | uint32_t{p[4 * i + 2]} << 8 |
             p[4 * i + 3];
    // Each new word depends on earlier ones only, for example w[16] comes from w[0], w[1], w[9]
    // and w[14].
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = s[0], b = s[1], c = s[2], d = s[3], e = s[4], f = s[5], g = s[6], h = s[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 =
          h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) + kK[i] + w[i];
      const uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    s[0] += a;
    s[1] += b;
    s[2] += c;
    s[3] += d;
    s[4] += e;
    s[5] += f;
    s[6] += g;
    s[7] += h;
  }
}

#ifdef PX_SHA_X86
// The SHA extensions: two rounds per sha256rnds2, the message schedule by sha256msg1/msg2. The
// state lives as ABEF and CDGH.
__attribute__((target("sha,sse4.1,ssse3"))) void BlocksShaNi(uint32_t* state, const uint8_t* data,
                                                             size_t blocks) {
  const __m128i mask = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state));
  __m128i s1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4));
  tmp = _mm_shuffle_epi32(tmp, 0xB1);
  s1 = _mm_shuffle_epi32(s1, 0x1B);
  // Lanes from high to low are now A B E F in s0 and C D G H in s1, the order sha256rnds2 expects.
  __m128i s0 = _mm_alignr_epi8(tmp, s1, 8);
  s1 = _mm_blend_epi16(s1, tmp, 0xF0);
  for (; blocks; --blocks, data += 64) {
    const __m128i save0 = s0, save1 = s1;
    __m128i m[4];
    for (int i = 0; i < 4; ++i)
      m[i] =
          _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), mask);
    // Each pass does four rounds, and m is a ring of the last four word groups.
    for (int g = 0; g < 16; ++g) {
      const __m128i cur = m[g & 3];
      __m128i msg =
          _mm_add_epi32(cur, _mm_load_si128(reinterpret_cast<const __m128i*>(kK + 4 * g)));
      s1 = _mm_sha256rnds2_epu32(s1, s0, msg);
      // Completes the group for pass g + 1; t supplies the words seven back. It must read m[(g +
      // 3) & 3] before msg1 overwrites that slot below. Past g = 14 there is no next group to
      // build.
      if (g >= 3 && g <= 14) {
        const __m128i t = _mm_alignr_epi8(cur, m[(g + 3) & 3], 4);
        m[(g + 1) & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(m[(g + 1) & 3], t), cur);
      }
      // Moves the upper two round inputs down, as sha256rnds2 uses only the low two lanes.
      msg = _mm_shuffle_epi32(msg, 0x0E);
      s0 = _mm_sha256rnds2_epu32(s0, s1, msg);
      if (g >= 1 && g <= 12) m[(g + 3) & 3] = _mm_sha256msg1_epu32(m[(g + 3) & 3], cur);
    }
    s0 = _mm_add_epi32(s0, save0);
    s1 = _mm_add_epi32(s1, save1);
  }
  // Undoes the lane shuffle, so the state returns to plain A to H order.
  tmp = _mm_shuffle_epi32(s0, 0x1B);
  s1 = _mm_shuffle_epi32(s1, 0xB1);
  s0 = _mm_blend_epi16(tmp, s1, 0xF0);
  s1 = _mm_alignr_epi8(s1, tmp, 8);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state), s0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), s1);
}

bool ProcessorHasSha() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // These bits are taken from c before the second query overwrites it.
  const bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  return ssse3 && sse41 && ((b >> 29) & 1);
}
#else
bool ProcessorHasSha() { return false; }
#endif

std::atomic<bool> gPortable{false};

}  // namespace

bool Sha256::Accelerated() {
  // The processor is queried once, while the override is read on every call and so can take effect
  // mid-message.
  static const bool has = ProcessorHasSha();
  return has && !gPortable.load();
}

void Sha256::ForcePortable(bool portable) { gPortable.store(portable); }

Sha256::Sha256()
    : state_{0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
             0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19} {}

void Sha256::Blocks(const uint8_t* p, size_t blocks) {
#ifdef PX_SHA_X86
  if (Accelerated()) return BlocksShaNi(state_, p, blocks);
#endif
  BlocksPortable(state_, p, blocks);
}

void Sha256::Update(const uint8_t* data, size_t n) {
  if (n == 0) return;  // nothing to add (and `data` may be null)
  length_ += n;
  // Between calls buffered_ stays below 64. With 60 bytes held and 100 arriving, 4 complete the
  // block, 64 are hashed directly and 32 are kept.
  if (buffered_) {
    const size_t take = std::min(n, sizeof buffer_ - buffered_);
    std::memcpy(buffer_ + buffered_, data, take);
    buffered_ += take;
    data += take;
    n -= take;
    if (buffered_ < sizeof buffer_) return;
    Blocks(buffer_, 1);
    buffered_ = 0;
  }
  if (n >= 64) {
    Blocks(data, n / 64);
    data += n / 64 * 64;
    n %= 64;
  }
  std::memcpy(buffer_, data, n);
  buffered_ = n;
}

Sha256::Digest Sha256::Finish() {
  // Taken before padding, because Update adds the padding bytes to length_ too.
  const uint64_t bits = length_ * 8;
  const uint8_t one = 0x80;
  Update(&one, 1);
  const uint8_t zero[64] = {};
  // Zeros run up to offset 56, leaving 8 bytes for the length. A 55-byte message has 56 buffered
  // after the marker and needs none; a 56-byte one has 57 and needs 63, spilling into another
  // block.
  Update(zero, buffered_ <= 56 ? 56 - buffered_ : 120 - buffered_);
  uint8_t len[8];
  for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  // This fills the block exactly, so Update hashes it and state_ is final.
  Update(len, 8);
  Digest d;
  for (int i = 0; i < 8; ++i)
    for (int k = 0; k < 4; ++k) d[4 * i + k] = static_cast<uint8_t>(state_[i] >> (24 - 8 * k));
  return d;
}

std::string Sha256::Hex(const Digest& d) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t b : d) {
    // High digit first, with leading zeros kept: 0x0a gives "0a".
    s += kHex[b >> 4];
    s += kHex[b & 15];
  }
  return s;
}

}  // namespace engine
