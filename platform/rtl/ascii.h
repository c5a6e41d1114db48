// The upper case of an ASCII letter, whatever the locale; every other byte as it is. File names
// are compared so. The runtime lies below the engine, so this is its own copy of
// engine::AsciiUpper (engine/base/ascii.h).
#pragma once

namespace rtl {

constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace rtl
