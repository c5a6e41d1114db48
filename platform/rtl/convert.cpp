/*
 * Converts between text and integers. TryStrToInt does all the parsing, and StrToInt turns its
 * false into an EConvertError.
 */
#include "rtl/convert.h"

#include "rtl/exceptions.h"

namespace rtl {

// Leaves value untouched when it returns false. Blanks are skipped only in front; a trailing one
// is refused like any other stray character.
bool TryStrToInt(std::string_view text, int32_t& value) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
  bool negative = false;
  // The sign comes before the base prefix, so "-$1F" gives -31.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i < text.size() && text[i] == '$') {
    base = 16;
    ++i;
  } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // Refuses text with no digits, such as "", "-", "$" or "0x".
  if (i >= text.size()) return false;
  int64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    int digit;
    if (c >= '0' && c <= '9')
      digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      digit = c - 'A' + 10;
    else
      return false;
    magnitude = magnitude * base + digit;
    if (magnitude > 0x80000000LL) return false;
  }
  const int64_t signedValue = negative ? -magnitude : magnitude;
  if (base == 16 && !negative && magnitude <= 0xFFFFFFFFLL) {
    value = static_cast<int32_t>(static_cast<uint32_t>(magnitude));
    return true;
  }
  // The range is not symmetric: "-2147483648" passes, "2147483648" does not.
  if (signedValue < INT32_MIN || signedValue > INT32_MAX) return false;
  value = static_cast<int32_t>(signedValue);
  return true;
}

int32_t StrToInt(std::string_view text) {
  int32_t value = 0;
  if (!TryStrToInt(text, value))
    throw EConvertError("'" + std::string(text) + "' is not a valid integer value");
  return value;
}

std::string IntToStr(int64_t value) { return std::to_string(value); }

}  // namespace rtl
