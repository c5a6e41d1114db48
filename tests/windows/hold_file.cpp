// Holds a file open the way another Windows program may: reading, and sharing it for reading
// only (no one else may write it). Prints "held" once the file is open, lets go when its input
// ends. For the test that a repair refuses such a table.
#include <windows.h>

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) return 2;
  HANDLE h =
      CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  std::puts("held");
  std::fflush(stdout);
  char buffer[16];
  while (std::fgets(buffer, sizeof buffer, stdin)) {
  }
  CloseHandle(h);
  return 0;
}
