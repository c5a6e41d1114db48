// CRC-32C (the Castagnoli polynomial, reflected, as the SSE 4.2 instruction computes it), for the
// digests of a replacement's new files: with the processor's instruction where it has one (x86),
// by tables elsewhere; both give the same sums (tests compare them).
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine {

class Crc32c {
 public:
  // The CRC of the bytes so far followed by `n` more; `crc` is 0 for none (so Extend(0,
  // "123456789", 9) is 0xE3069283, and extending piece by piece gives the CRC of the whole).
  static uint32_t Extend(uint32_t crc, const uint8_t* p, size_t n);
  // Four CRCs at once over 32-byte stripes: the k-th 8-byte word of each stripe extends lanes[k].
  static void ExtendLanes(uint32_t lanes[4], const uint8_t* p, size_t stripes);
  // Whether the processor's instruction is used (false forces the tables: tests).
  static bool Accelerated();
  static void ForcePortable(bool portable);
};

}  // namespace engine
