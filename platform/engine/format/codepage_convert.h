// One character at a time between a code page and Unicode, through the system's converter
// (iconv on POSIX, the Windows conversion functions there): what CodePageText builds its tables
// from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace engine {

// FromUtf8 past its ASCII shortcut: text with other characters into the code page (out empty).
bool EncodeUtf8(std::string_view utf8, int codePage, std::string& out);

class CharConverter {
 public:
  explicit CharConverter(int codePage);
  ~CharConverter();
  CharConverter(const CharConverter&) = delete;
  CharConverter& operator=(const CharConverter&) = delete;
  // The character that all n bytes stand for; false when they are not one character.
  bool Decode(const uint8_t* bytes, size_t n, uint32_t& code) const;
  // The character's bytes in the code page (up to 8); false when it has no form there.
  bool Encode(uint32_t code, uint8_t* out, size_t& n) const;

 private:
  [[maybe_unused]] int codePage_;  // kept by one system's converter, not the other's
  void* decoder_ = nullptr;
  void* encoder_ = nullptr;
};

}  // namespace engine
