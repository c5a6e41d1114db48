// The running module's path and the path routines, written once over a separator set so that
// the same rules serve this platform ('/') and the Windows one (backslash and colon).
#pragma once

#include <string>
#include <string_view>

namespace rtl {

struct SeparatorSet {
  std::string_view dirSeparators;    // separate folders: "/" or "\\"
  std::string_view driveSeparators;  // end a drive prefix: "" or ":"
  char pathDelim;                    // the one used to join a folder and a name

  bool IsSeparator(char c) const {
    return dirSeparators.find(c) != std::string_view::npos ||
           driveSeparators.find(c) != std::string_view::npos;
  }
};

inline constexpr SeparatorSet kPosixSeparators{"/", "", '/'};
inline constexpr SeparatorSet kWindowsSeparators{"\\", ":", '\\'};
// The set of the platform the program runs on. On Windows the system's calls take a forward
// slash as well, and so do we.
#ifdef _WIN32
inline constexpr SeparatorSet kPlatformSeparators{"\\/", ":", '\\'};
#else
inline constexpr SeparatorSet kPlatformSeparators = kPosixSeparators;
#endif
inline constexpr char PathDelim = kPlatformSeparators.pathDelim;

// A path as the platform writes it: on Windows each forward slash a backslash (the system takes
// both, but a path the program prints, or a command it suggests, has one separator throughout);
// elsewhere the path as it is.
inline std::string NativePath(std::string path) {
  if (kPlatformSeparators.pathDelim != '/')
    for (auto& c : path)
      if (c == '/') c = kPlatformSeparators.pathDelim;
  return path;
}

// A path as a shell takes it back as one word: as it is where it holds nothing the shell would
// split or read, else in double quotes (Windows' cmd.exe and PowerShell, and POSIX shells for
// paths without $, ` or \ in them) or, on POSIX, in single quotes.
std::string ShellWord(std::string_view path);

// The full path of the running executable (from /proc/self/exe, or the Windows API).
std::string ModuleFileName();

// The path cut after its last separator, that separator included; "" when it has none.
std::string ExtractFilePath(std::string_view path, const SeparatorSet& seps = kPlatformSeparators);
// The file name after the last separator.
std::string ExtractFileName(std::string_view path, const SeparatorSet& seps = kPlatformSeparators);

// The folder of a file path, without a trailing separator where it can: the root folder (and a
// drive's root) keeps its separator, and so does a separator that follows another one.
std::string FolderOf(std::string_view path, const SeparatorSet& seps = kPlatformSeparators);

// Whether two names in one folder name the same file: without regard to ASCII case on Windows,
// whose file systems compare names so, and exactly here.
bool SameFileName(std::string_view a, std::string_view b);

// The data folder at start-up: the executable's folder, separator included, then "DATA".
std::string StartupDataDir(std::string_view exePath,
                           const SeparatorSet& seps = kPlatformSeparators);

}  // namespace rtl
