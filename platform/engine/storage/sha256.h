// SHA-256 (FIPS 180-4), for the journals of a replacement: the files a journal names are checked
// against it before anything is renamed or written. With the processor's SHA instructions where
// it has them (x86), in portable code elsewhere; both give the same digest (tests compare them).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace engine {

class Sha256 {
 public:
  using Digest = std::array<uint8_t, 32>;
  Sha256();
  void Update(const uint8_t* data, size_t n);
  Digest Finish();  // once; the object is done then
  // The digest as 64 lower-case hexadecimal digits.
  static std::string Hex(const Digest& d);
  // Whether the processor's instructions are used (false forces the portable code: tests).
  static bool Accelerated();
  static void ForcePortable(bool portable);

 private:
  void Blocks(const uint8_t* p, size_t blocks);
  uint32_t state_[8];
  uint8_t buffer_[64];
  size_t buffered_ = 0;
  uint64_t length_ = 0;
};

}  // namespace engine
