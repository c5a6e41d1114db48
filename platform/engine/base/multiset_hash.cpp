#include "engine/base/multiset_hash.h"

#include <chrono>

#include "engine/base/coding.h"

namespace engine {

uint64_t SeededHash(const uint8_t* values, size_t n) {
  static const uint64_t seed = [] {
    int local = 0;
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) *
               0x9E3779B97F4A7C15u ^
           static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&local));
  }();
  // Two lanes of eight bytes each, mixed side by side: half the chain of multiplications.
  uint64_t h = seed;
  uint64_t g = h ^ (uint64_t{n} + 1) * 0x9E3779B97F4A7C15u;
  auto mix = [](uint64_t& x, uint64_t w, uint64_t k) {
    x = (x ^ w) * k;
    x ^= x >> 29;
  };
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    mix(h, LoadWord(values + i), 0xFF51AFD7ED558CCDu);
    mix(g, LoadWord(values + i + 8), 0xC4CEB9FE1A85EC53u);
  }
  if (i + 8 <= n) {
    mix(h, LoadWord(values + i), 0xFF51AFD7ED558CCDu);
    i += 8;
  }
  if (i < n) {  // the last bytes: the values' last word (read over bytes mixed already)
    uint64_t tail = 0;
    if (n >= 8)
      tail = LoadWord(values + n - 8);
    else
      for (; i < n; ++i) tail = tail << 8 | values[i];
    mix(g, tail, 0xFF51AFD7ED558CCDu);
  }
  return h ^ g * 0x9E3779B97F4A7C15u;
}

}  // namespace engine
