// The family lock's protocol (lock.h), over the system's locks of lock_native.h.
#include "engine/storage/lock.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "engine/storage/fileio.h"
#include "engine/storage/lock_native.h"
#include "engine/storage/native.h"
#include "engine/storage/pinned.h"

namespace engine {
namespace {

std::atomic<int> gWaitMs{5000};

using locking::Try;

// The table is opened as itself: a link in its place is not followed, a pipe not waited for.
int OpenFlags(FamilyLock::Mode mode) {
  return (mode == FamilyLock::Mode::kExclusive ? native::kRead | native::kWrite : native::kRead) |
         native::kNoFollow | native::kNoBlock;
}

bool SameFile(int fd, const std::string& path) {
  native::Stat a, b;
  return native::StatOf(fd, a) == 0 && native::StatOf(path, b) == 0 && a.device == b.device &&
         a.inode == b.inode;
}

}  // namespace

int LockWaitMs() { return gWaitMs.load(); }
void SetLockWaitMs(int ms) { gWaitMs.store(ms < 0 ? 0 : ms); }

Status FamilyLock::Acquire(const std::string& tablePath, Mode mode, int waitMs) {
  Release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const int fd = native::Open(tablePath, OpenFlags(mode));
    native::Stat st;
    if (fd >= 0 && (native::StatOf(fd, st) != 0 || !st.regular)) {
      native::Close(fd);
      const Status why = CheckRegularFile(tablePath);
      return why.ok() ? Status::IOError(tablePath + ": not a regular file") : why;
    }
    if (fd < 0) {
      const int e = errno;
      if (e == ENOENT) return Status::NotFound(tablePath + ": no such file");
      if (e == ELOOP || e == ENXIO || e == EISDIR) return CheckRegularFile(tablePath);
      // EBUSY: held open by a program that denies what we ask (Windows); waited for as a lock.
      if (e != EBUSY) return Status::FromSystemError(tablePath, e);
    } else {
      std::string error;
      const Try t = locking::LockFd(fd, mode, error);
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
      if (t == Try::kError) return Status::IOError(tablePath + ": cannot be locked: " + error);
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return Status::Locked(
          tablePath + ": another process holds a lock on the table; try again when it has let go");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Status FamilyLock::Also(const std::string& path) {
  if (!held()) return Status::InvalidArgument("no family lock is held");
  const int fd = native::Open(path, OpenFlags(mode_));
  if (fd < 0) return Status::FromSystemError(path, errno);
  std::string error = "another process holds it";
  if (locking::LockFd(fd, mode_, error) != Try::kLocked) {
    native::Close(fd);
    return Status::IOError(path + ": cannot be locked: " + error);
  }
  fds_.push_back(fd);
  return Status::OK();
}

Status FamilyLock::Also(const HeldFile& file) {
  if (!held()) return Status::InvalidArgument("no family lock is held");
  const int fd = native::Duplicate(file.fd());
  if (fd < 0) return Status::FromSystemError(file.path(), errno);
  std::string error = "another process holds it";
  if (locking::LockFd(fd, mode_, error) != Try::kLocked) {
    native::Close(fd);
    return Status::IOError(file.path() + ": cannot be locked: " + error);
  }
  fds_.push_back(fd);
  return Status::OK();
}

void FamilyLock::Release() {
  for (int fd : fds_) native::Close(fd);  // closing lets go of the locks
  fds_.clear();
  path_.clear();
}

}  // namespace engine
