// The family lock on Windows: the protocol of lock.h over the system's byte-range locks.
//
// Windows locks are mandatory: a locked range cannot be read through another handle. The lock is
// therefore one byte far past any end a table can have (the format stops at 2 GiB), so that our
// own reads and mappings of the table never meet it. A program that opened the table denying
// writes (or everything) makes our open fail with a sharing violation: the table is then held,
// and a taker waits and gives up as with a lock.
#include <windows.h>
#include <io.h>

#include "engine/storage/lock_native.h"
#include "engine/storage/native.h"
#include "rtl/wide.h"

namespace engine {
namespace {

constexpr DWORD kLockOffsetHigh = 0x40000000;  // 2^62: past any table
constexpr DWORD kLockLength = 1;

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

std::string Reason(DWORD e) {
  char buffer[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, buffer, sizeof buffer, nullptr);
  std::string s = buffer;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
  return s.empty() ? "error " + std::to_string(e) : s;
}

}  // namespace

locking::Try locking::LockFd(int fd, FamilyLock::Mode mode, std::string& error) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (mode == FamilyLock::Mode::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (LockFileEx(HandleOf(fd), flags, 0, kLockLength, 0, &at)) return Try::kLocked;
  const DWORD e = GetLastError();
  error = Reason(e);
  return e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ? Try::kBusy : Try::kError;
}

void FamilyLock::ReleaseOriginal() {
  if (fds_.size() < 2) return;  // nothing else holds the lock: keep it
  native::Close(fds_.front());
  fds_.erase(fds_.begin());
}

bool LockedByAnotherProcess(const std::string& path) {
  const int fd = native::Open(path, native::kRead);
  if (fd < 0) return errno == EBUSY;  // open, denying us even reading
  bool locked = false;
  // Our lock's byte, and any lock of another program on the file's bytes.
  OVERLAPPED ours{};
  ours.OffsetHigh = kLockOffsetHigh;
  OVERLAPPED all{};
  const HANDLE h = HandleOf(fd);
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK;
  if (LockFileEx(h, flags, 0, kLockLength, 0, &ours)) UnlockFileEx(h, 0, kLockLength, 0, &ours);
  else locked = true;
  if (!locked) {
    if (LockFileEx(h, flags, 0, MAXDWORD, 0, &all)) UnlockFileEx(h, 0, MAXDWORD, 0, &all);
    else locked = true;
  }
  native::Close(fd);
  return locked;
}

bool HeldByAnotherProcess(const std::string& path) {
  // Opening it shared with no one fails while anyone else has it open.
  const HANDLE h = CreateFileW(rtl::Wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(h);
  return LockedByAnotherProcess(path);
}

}  // namespace engine
