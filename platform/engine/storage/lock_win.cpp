// The family lock on Windows: the protocol of lock.h over the system's byte-range locks.
//
// Windows locks are mandatory: a locked range cannot be read through another handle. The lock is
// therefore one byte far past any end a table can have (the format stops at 2 GiB), so that our
// own reads and mappings of the table never meet it. A program that opened the table denying
// writes (or everything) makes our open fail with a sharing violation: the table is then held,
// and a taker waits and gives up as with a lock.
#include "engine/storage/lock.h"

#include <windows.h>
#include <io.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/storage/native.h"
#include "rtl/wide.h"

namespace engine {
namespace {

std::atomic<int> gWaitMs{5000};

constexpr DWORD kLockOffsetHigh = 0x40000000;  // 2^62: past any table
constexpr DWORD kLockLength = 1;

enum class Try { kLocked, kBusy, kError };

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

Try LockFd(int fd, FamilyLock::Mode mode, DWORD& error) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (mode == FamilyLock::Mode::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (LockFileEx(HandleOf(fd), flags, 0, kLockLength, 0, &at)) return Try::kLocked;
  error = GetLastError();
  return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING ? Try::kBusy : Try::kError;
}

bool SameFile(int fd, const std::string& path) {
  native::Stat a, b;
  return native::StatOf(fd, a) == 0 && native::StatOf(path, b) == 0 && a.device == b.device && a.inode == b.inode;
}

std::string Reason(DWORD e) {
  char buffer[256] = {};
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, e, 0, buffer, sizeof buffer, nullptr);
  std::string s = buffer;
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == '.')) s.pop_back();
  return s.empty() ? "error " + std::to_string(e) : s;
}

}  // namespace

int LockWaitMs() { return gWaitMs.load(); }
void SetLockWaitMs(int ms) { gWaitMs.store(ms < 0 ? 0 : ms); }

Status FamilyLock::Acquire(const std::string& tablePath, Mode mode, int waitMs) {
  Release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  const int flags = mode == Mode::kExclusive ? native::kRead | native::kWrite : native::kRead;
  for (;;) {
    const int fd = native::Open(tablePath, flags);
    Try t = Try::kBusy;
    DWORD error = 0;
    if (fd < 0) {
      const int e = errno;
      if (e == ENOENT) return Status::NotFound(tablePath + ": no such file");
      if (e != EBUSY) return Status::IOError(tablePath + ": " + std::strerror(e));
      // Held open by a program that denies what we ask: as a lock, wait for it.
    } else {
      t = LockFd(fd, mode, error);
      if (t == Try::kLocked) {
        if (SameFile(fd, tablePath)) {
          fds_.push_back(fd);
          mode_ = mode;
          path_ = tablePath;
          return Status::OK();
        }
        native::Close(fd);  // renamed over while we waited: the lock is the new file's now
        continue;
      }
      native::Close(fd);
      if (t == Try::kError) return Status::IOError(tablePath + ": cannot be locked: " + Reason(error));
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return Status::Locked("another process holds a lock on " + tablePath);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Status FamilyLock::Also(const std::string& path) {
  if (!held()) return Status::InvalidArgument("no family lock is held");
  const int fd = native::Open(path, mode_ == Mode::kExclusive ? native::kRead | native::kWrite : native::kRead);
  if (fd < 0) return Status::IOError(path + ": " + std::strerror(errno));
  DWORD error = 0;
  if (LockFd(fd, mode_, error) != Try::kLocked) {
    native::Close(fd);
    return Status::IOError(path + ": cannot be locked: " + Reason(error));
  }
  fds_.push_back(fd);
  return Status::OK();
}

void FamilyLock::Release() {
  for (int fd : fds_) native::Close(fd);  // closing lets go of the lock
  fds_.clear();
  path_.clear();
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
