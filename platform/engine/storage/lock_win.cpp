// The family lock on Windows: the protocol of lock.h over the system's byte-range locks.
//
// Windows locks are mandatory: a locked range cannot be read through another handle. The lock is
// therefore one byte far past any end a table can have (the format stops at 2 GiB), so that our
// own reads and mappings of the table never meet it. A program that opened the table denying
// writes (or everything) makes our open fail with a sharing violation: the table is then held,
// and a taker waits and gives up as with a lock.
#include <windows.h>

#include <io.h>

#include <algorithm>
#include <vector>

#include "engine/storage/lock_native.h"
#include "engine/storage/native.h"
#include "rtl/wide.h"

namespace engine {
namespace {

constexpr DWORD kLockOffsetHigh = 0x40000000;  // 2^62: past any table
constexpr DWORD kLockLength = 1;

HANDLE HandleOf(int fd) { return reinterpret_cast<HANDLE>(_get_osfhandle(fd)); }

std::string Reason(DWORD e) { return WindowsErrorText(e); }

}  // namespace

locking::Try locking::LockFd(int fd, FamilyLock::Mode mode, std::string& error) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY |
                      (mode == FamilyLock::Mode::kExclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (LockFileEx(HandleOf(fd), flags, 0, kLockLength, 0, &at)) return Try::kLocked;
  const DWORD e = GetLastError();
  error = Reason(e);
  return e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ? Try::kBusy : Try::kError;
}

void FamilyLock::ReleaseOriginal() {
  if (fds_.size() < 2) return;  // nothing else holds the lock: keep it
  (void)native::Close(fds_.front());
  fds_.erase(fds_.begin());
}

bool LockedByAnotherProcess(const std::string& path) {
  int fd = -1;
  if (Status s = native::Open(path, native::kRead, fd); !s.ok())
    return s.systemError() == EBUSY;  // open, denying us even reading
  bool locked = false;
  // Our lock's byte, and any lock of another program on the file's bytes.
  OVERLAPPED ours{};
  ours.OffsetHigh = kLockOffsetHigh;
  OVERLAPPED all{};
  const HANDLE h = HandleOf(fd);
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | LOCKFILE_EXCLUSIVE_LOCK;
  if (LockFileEx(h, flags, 0, kLockLength, 0, &ours))
    UnlockFileEx(h, 0, kLockLength, 0, &ours);
  else
    locked = true;
  if (!locked) {
    if (LockFileEx(h, flags, 0, MAXDWORD, 0, &all))
      UnlockFileEx(h, 0, MAXDWORD, 0, &all);
    else
      locked = true;
  }
  (void)native::Close(fd);
  return locked;
}

bool HeldByAnotherProcess(const std::string& path) {
  // Opening it shared with no one fails while anyone else has it open.
  const HANDLE h =
      CreateFileW(rtl::Wide(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
  CloseHandle(h);
  return LockedByAnotherProcess(path);
}

Status FileClaim::Take(const std::string& path) {
  Release();
  // Shared with no one, with the right to rename it: fails while anyone else has it open.
  const HANDLE h = CreateFileW(rtl::Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0,
                               nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = GetLastError();
    if (e == ERROR_SHARING_VIOLATION || e == ERROR_LOCK_VIOLATION)
      return Status::Locked(path + ": another process has it open");
    if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND)
      return Status::NotFound(path + ": no such file");
    return Status::IOError(path + ": " + Reason(e));
  }
  path_ = path;
  handle_ = reinterpret_cast<intptr_t>(h);
  return Status::OK();
}

Status FileClaim::MoveTo(const std::string& target) {
  if (handle_ == -1) return Status::InvalidArgument("no file is claimed");
  // Renamed through the handle that holds it, never over a file that exists.
  const std::wstring to = rtl::Wide(target);
  std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + (to.size() + 1) * sizeof(wchar_t),
                                    0);
  auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  info->ReplaceIfExists = FALSE;
  info->RootDirectory = nullptr;
  info->FileNameLength = static_cast<DWORD>(to.size() * sizeof(wchar_t));
  std::copy(to.begin(), to.end(), info->FileName);
  if (!SetFileInformationByHandle(reinterpret_cast<HANDLE>(handle_), FileRenameInfo, info,
                                  static_cast<DWORD>(buffer.size())))
    return Status::IOError(path_ + " -> " + target + ": " + Reason(GetLastError()));
  path_ = target;
  return Status::OK();
}

void FileClaim::Release() {
  if (handle_ != -1) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = -1;
  path_.clear();
}

std::vector<long> ProcessesWithFileOpen(const std::string&) {
  return {};
}  // the claim's open tells

}  // namespace engine
