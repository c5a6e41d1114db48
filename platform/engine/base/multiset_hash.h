// Sums that tell two collections of byte strings apart, whatever order their strings come in:
// each string's seeded hash, mixed with a tag (a record's number, its block), added up. Two
// collections sum alike when they hold the same strings as often, and otherwise by chance alone
// (about 2^-64 a pair): the seed is the process's own, so that no file can be made to sum alike
// on purpose. A check that compares the sums of two sides looks at each side once, in any order,
// and needs no look-up of one side in the other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace engine {

// A hash of `n` bytes under this process's seed.
uint64_t SeededHash(const uint8_t* bytes, size_t n);
// A string's hash mixed with a tag, to be summed.
inline uint64_t Fingerprint(uint64_t tag, uint64_t hash) {
  uint64_t h = hash ^ (tag + 1) * 0xC2B2AE3D27D4EB4Fu;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53u;
  h ^= h >> 29;
  h *= 0xFF51AFD7ED558CCDu;
  return h ^ (h >> 32);
}

}  // namespace engine
