// The words of the system for a failed call's error number: strerror's on POSIX; on Windows the
// system's own message (in the language of its user interface) for the Windows error that the
// number stands for, the one this thread's last failed call gave where it is that number's.
#include <cerrno>
#include <cstring>
#include <string>

#include "engine/base/status.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace engine {

#ifdef _WIN32
namespace {

thread_local unsigned long lastError = 0;
thread_local int lastErrno = 0;

// The Windows error a number stands for where no call noted one (the native layer maps each
// of these to the number).
DWORD WindowsErrorOf(int e) {
  switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case EEXIST: return ERROR_FILE_EXISTS;
    case EACCES:
    case EPERM: return ERROR_ACCESS_DENIED;
    case EBUSY: return ERROR_SHARING_VIOLATION;
    case ENOSPC: return ERROR_DISK_FULL;
    case EROFS: return ERROR_WRITE_PROTECT;
    case ENOSYS: return ERROR_NOT_SUPPORTED;
    case ENOTDIR: return ERROR_DIRECTORY;
    case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
    case EMFILE: return ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    case ENETUNREACH: return ERROR_BAD_NETPATH;
    default: return 0;
  }
}

}  // namespace

void NoteWindowsError(unsigned long windowsError, int e) {
  lastError = windowsError;
  lastErrno = e;
}

std::string WindowsErrorText(unsigned long windowsError) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
      nullptr, windowsError, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string out;
  if (n && text) {
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    out.resize(static_cast<size_t>(bytes > 0 ? bytes : 0));
    if (bytes > 0)
      WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), bytes, nullptr,
                          nullptr);
  }
  if (text) LocalFree(text);
  // One line, without the full stop the caller's sentence ends with.
  for (auto& c : out)
    if (c == '\r' || c == '\n') c = ' ';
  while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
  return out.empty() ? "error " + std::to_string(windowsError) : out;
}

std::string SystemErrorText(int e) {
  const DWORD w = lastErrno == e && lastError ? lastError : WindowsErrorOf(e);
  std::string words = w ? WindowsErrorText(w) : std::strerror(e);
  if (e == ENETUNREACH) words = "the network path cannot be reached (" + words + ")";
  return words;
}
#else
std::string SystemErrorText(int e) { return std::strerror(e); }
#endif

}  // namespace engine
