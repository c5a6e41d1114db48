// Text-to-integer conversion.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rtl {

// Decimal (optionally signed, leading blanks allowed) or hexadecimal ("$1F", "0x1F") text to a
// signed 32-bit integer. Anything else, an empty text included, raises EConvertError.
int32_t StrToInt(std::string_view text);
// False instead of the exception.
bool TryStrToInt(std::string_view text, int32_t& value);
std::string IntToStr(int64_t value);

}  // namespace rtl
