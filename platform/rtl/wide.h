// UTF-8 inside, UTF-16 at the Windows API: the two conversions, and the command line's arguments
// as UTF-8 (the narrow argv of a Windows program is in the ANSI code page, which cannot hold a
// Korean file name on most machines).
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace rtl {

#ifdef _WIN32
std::wstring Wide(std::string_view utf8);
std::string Utf8(std::wstring_view utf16);
#endif

// A UTF-8 path as the standard library's path, and back (on Windows a narrow path is taken in the
// ANSI code page). Files are opened through the engine's storage layer, never by these.
std::filesystem::path PathOf(const std::string& utf8);
std::string Utf8Of(const std::filesystem::path& path);

// The program's arguments in UTF-8: argv as given on POSIX, the wide command line on Windows.
std::vector<std::string> Utf8Arguments(int argc, char** argv);

}  // namespace rtl
