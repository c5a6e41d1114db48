/*
 * Converts text, paths and program arguments between UTF-8 and the form the platform's calls take.
 * On Windows everything passes through Wide and Utf8, which call the system converter twice, once
 * to measure and once to fill; elsewhere the bytes pass through unchanged.
 */
#include "rtl/wide.h"

#ifdef _WIN32
#include <windows.h>

#include <shellapi.h>
#endif

namespace rtl {

#ifdef _WIN32
std::wstring Wide(std::string_view utf8) {
  // The converter reports a zero length as an error, so empty text has to be answered before the
  // call.
  if (utf8.empty()) return {};
  // With an explicit length the count covers no terminator, so the string is sized exactly n.
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string Utf8(std::wstring_view utf16) {
  if (utf16.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()),
                                    nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, utf16.data(), static_cast<int>(utf16.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

std::filesystem::path PathOf(const std::string& utf8) { return std::filesystem::path(Wide(utf8)); }
std::string Utf8Of(const std::filesystem::path& path) { return Utf8(path.native()); }

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  // When the wide command line can't be split, the narrow arguments are returned as they came.
  if (!wide) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(Utf8(wide[i]));
  // The array is a single allocation owned by the caller, released only after each argument has
  // been converted into its own string.
  LocalFree(wide);
  return out;
}
#else
std::filesystem::path PathOf(const std::string& utf8) { return std::filesystem::path(utf8); }
std::string Utf8Of(const std::filesystem::path& path) { return path.native(); }

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}
#endif

}  // namespace rtl
