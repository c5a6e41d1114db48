/*
 * Finds the running executable's path and works on paths as plain text: cutting them into folder
 * and name, quoting them for a shell, comparing names. The cutting functions share one backward
 * scan for the last separator. Its 1-based result is both the length of the folder part and the
 * start of the name, so the two halves together give back the whole input. Except for
 * ModuleFileName, nothing here asks the system, so a path need not exist.
 */
#include "rtl/path.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <vector>

#include "rtl/ascii.h"
#include "rtl/wide.h"

namespace rtl {

#ifdef _WIN32
std::string ModuleFileName() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    // On truncation the call returns the buffer's size, so only a smaller result proves the path
    // is whole; otherwise the buffer doubles.
    if (n < buffer.size()) return Utf8(std::wstring_view(buffer.data(), n));
    buffer.resize(buffer.size() * 2);
  }
}
#else
std::string ModuleFileName() {
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    // readlink cuts silently and writes no NUL, so a result that fills the buffer may be
    // incomplete, and the length has to come from n.
    if (static_cast<size_t>(n) < buffer.size())
      return std::string(buffer.data(), static_cast<size_t>(n));
    buffer.resize(buffer.size() * 2);
  }
}
#endif

namespace {
// Position (1-based) of the last separator, 0 when there is none.
size_t LastSeparator(std::string_view path, const SeparatorSet& seps) {
  for (size_t i = path.size(); i > 0; --i)
    if (seps.IsSeparator(path[i - 1])) return i;
  return 0;
}
}  // namespace

std::string ExtractFilePath(std::string_view path, const SeparatorSet& seps) {
  return std::string(path.substr(0, LastSeparator(path, seps)));
}

std::string ShellWord(std::string_view path) {
  // What every shell takes as part of a word, unquoted.
  constexpr std::string_view kPlain =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-+./:\\";
  // An empty path is quoted, or it would vanish from the command line. Bytes from 0x80 up count as
  // plain, so UTF-8 names stay unquoted.
  bool plain = !path.empty();
  for (char c : path)
    if (static_cast<unsigned char>(c) < 0x80 && kPlain.find(c) == std::string_view::npos)
      plain = false;
#ifndef _WIN32
  // A backslash is an escape to a POSIX shell.
  if (path.find('\\') != std::string_view::npos) plain = false;
#endif
  if (plain) return std::string(path);
#ifdef _WIN32
  // A Windows path holds no double quote; cmd.exe and PowerShell both take "..." as one word.
  return "\"" + std::string(path) + "\"";
#else
  // Nothing is special inside single quotes except the quote itself, which closes the word, adds
  // an escaped quote and reopens it: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : path) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
#endif
}

std::string ExtractFileName(std::string_view path, const SeparatorSet& seps) {
  return std::string(path.substr(LastSeparator(path, seps)));
}

std::string FolderOf(std::string_view path, const SeparatorSet& seps) {
  size_t n = LastSeparator(path, seps);
  // "a/b" gives n = 2 and drops to "a", while "/x" gives n = 1 and keeps "/". With Windows
  // separators "C:\x" keeps "C:\", because the colon before the backslash is a separator too, and
  // "C:x" keeps "C:", because a colon is no folder separator.
  if (n > 1 && seps.dirSeparators.find(path[n - 1]) != std::string_view::npos &&
      !seps.IsSeparator(path[n - 2]))
    --n;
  return std::string(path.substr(0, n));
}

bool SameFileName(std::string_view a, std::string_view b) {
#ifdef _WIN32
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiUpper(a[i]) != AsciiUpper(b[i])) return false;
  }
  return true;
#else
  return a == b;
#endif
}

std::string StartupDataDir(std::string_view exePath, const SeparatorSet& seps) {
  return ExtractFilePath(exePath, seps) + "DATA";
}

}  // namespace rtl
