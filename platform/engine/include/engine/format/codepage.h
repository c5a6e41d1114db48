// Text in a table's code page to and from UTF-8, through iconv.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/base/coding.h"

namespace engine {

// iconv name of a code page number ("CP949"); "" when we do not know it.
std::string CodePageName(int codePage);
bool IsSupportedCodePage(int codePage);

// Whether every byte is ASCII: such text is the same in every code page we know and in UTF-8.
inline bool IsAscii(std::string_view raw) {
  const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
  const size_t n = raw.size();
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  if (n < 8) {
    for (size_t i = 0; i < n; ++i)
      if (p[i] >= 0x80) return false;
    return true;
  }
  for (size_t i = 0; i + 8 <= n; i += 8)  // eight bytes a step: every value of a big table is asked
    if (LoadWord(p + i) & kHigh) return false;
  return !(LoadWord(p + n - 8) & kHigh);  // the last bytes, with some read already
}

// Decodes raw bytes to UTF-8. A byte that does not decode becomes U+FFFD and counts in
// *undecodable (when given); nothing is dropped.
std::string ToUtf8(std::string_view raw, int codePage, size_t* undecodable = nullptr);
// Encodes UTF-8 into the code page; false when a character has no form there.
bool FromUtf8(std::string_view utf8, int codePage, std::string& out);

// Which upper case a language gives its letters: Unicode's (the C.UTF-8 locale's), or the Turkish
// one, where the capital of i is İ and that of the dotless ı is I.
enum class Casing : uint8_t { kUnicode, kTurkish };

// The characters of a code page, one at a time: what Unicode character each byte (or, in the
// double-byte code pages 932, 936, 949 and 950, each lead and trail byte) stands for, and the
// code page's own upper case of each character. Built once per code page and casing from its
// converter.
class CodePageText {
 public:
  // nullptr for a code page the engine does not decode.
  static const CodePageText* For(int codePage, Casing casing = Casing::kUnicode);

  struct Char {
    uint32_t code = 0;   // the Unicode character; 0xFFFD when the bytes do not decode
    uint8_t length = 1;  // bytes it takes
  };
  // The character at the start of p (n > 0 bytes left).
  Char Next(const uint8_t* p, size_t n) const;
  // The text with every character that has an upper-case form in this code page in that form;
  // a character without one (ß, µ; ÿ where there is no Ÿ) stays as it is. Same length.
  std::string Upper(std::string_view raw) const;
  int codePage() const { return codePage_; }
  bool doubleByte() const { return doubleByte_; }

 private:
  CodePageText(int codePage, Casing casing);
  int codePage_;
  bool doubleByte_ = false;
  uint32_t single_[256] = {};  // 0: not a character by itself (a lead byte, or none)
  uint8_t singleUpper_[256] = {};
  std::vector<uint32_t> double_;       // lead * 256 + trail -> character, 0: none
  std::vector<uint16_t> doubleUpper_;  // lead * 256 + trail -> the upper case's two bytes
};

// Upper case of a Unicode character (the C.UTF-8 locale's mapping), and its base letter with
// accents taken off (Latin-1, Latin Extended-A and the Greek letters with tonos; every other
// character is its own base).
uint32_t UnicodeUpper(uint32_t c);
uint32_t BaseLetter(uint32_t c);
// Upper case under a casing: UnicodeUpper, or with i to İ (U+0130) in Turkish.
uint32_t UpperIn(Casing casing, uint32_t c);

}  // namespace engine
