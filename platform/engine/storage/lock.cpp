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

// Locks a table by opening its file, locking the descriptor and then checking that the path still
// names the file that was locked. Acquire tries in a loop until it succeeds, fails for good or
// runs out of time. Each descriptor that carries a lock goes into fds_, and Also adds further
// files in the mode Acquire recorded, so Acquire has to succeed first. Release closes them all,
// and the locks go with the descriptors. The default wait is one value for the whole process;
// Acquire itself goes by the waitMs it is passed.
std::atomic<int> gWaitMs{5000};

using locking::Try;

// The table is opened as itself: a link in its place is not followed, a pipe not waited for.
int OpenFlags(FamilyLock::Mode mode) {
  // An exclusive record lock on POSIX needs a descriptor open for writing; a shared one needs only
  // reading.
  return (mode == FamilyLock::Mode::kExclusive ? native::kRead | native::kWrite : native::kRead) |
         native::kNoFollow | native::kNoBlock;
}

// A stat that fails counts as "not the same", so a table removed while we waited sends Acquire
// round again, where the open reports it missing.
bool SameFile(int fd, const std::string& path) {
  native::Stat a, b;
  return native::StatOf(fd, a).ok() && native::StatOf(path, b).ok() && a.device == b.device &&
         a.inode == b.inode;
}

}  // namespace

int LockWaitMs() { return gWaitMs.load(); }
void SetLockWaitMs(int ms) { gWaitMs.store(ms < 0 ? 0 : ms); }

Status FamilyLock::Acquire(const std::string& tablePath, Mode mode, int waitMs) {
  // Whatever was held goes first, so a failed Acquire leaves this object holding nothing, not its
  // earlier lock.
  Release();
  // The steady clock keeps the wait right when the system's time is set meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    int fd = -1;
    const Status opened = native::Open(tablePath, OpenFlags(mode), fd);
    native::Stat st;
    // CheckRegularFile is asked for the exact reason; if by then the path does name a regular
    // file, the general message is given.
    if (fd >= 0 && (!native::StatOf(fd, st).ok() || !st.regular)) {
      (void)native::Close(fd);
      const Status why = CheckRegularFile(tablePath);
      return why.ok() ? Status::IOError(tablePath + ": not a regular file") : why;
    }
    if (!opened.ok()) {
      const int e = opened.systemError();
      if (e == ENOENT) return Status::NotFound(tablePath + ": no such file");
      // ELOOP is a link refused by kNoFollow, EISDIR a folder opened for writing, ENXIO a special
      // file that cannot be opened so.
      if (e == ELOOP || e == ENXIO || e == EISDIR) return CheckRegularFile(tablePath);
      // EBUSY: held open by a program that denies what we ask (Windows); waited for as a lock.
      if (e != EBUSY) return Status::FromSystemError(tablePath, e);
    } else {
      std::string error;
      const Try t = locking::LockFd(fd, mode, error);
      if (t == Try::kLocked) {
        // The lock belongs to the file, not to its name. Only a check made after locking shows
        // that the lock is on the file readers of this path will open.
        if (SameFile(fd, tablePath)) {
          fds_.push_back(fd);
          mode_ = mode;
          path_ = tablePath;
          return Status::OK();
        }
        (void)native::Close(fd);  // renamed over while we waited: the lock is the new file's now
        continue;
      }
      (void)native::Close(fd);
      if (t == Try::kError) return Status::IOError(tablePath + ": cannot be locked: " + error);
    }
    // Tested after an attempt, so a wait of 0 still makes one try. With waitMs 12 and pauses of 5
    // ms, tries fall at about 0, 5, 10 and 15 ms, and the last one gives up.
    if (std::chrono::steady_clock::now() >= deadline)
      return Status::Locked(
          tablePath + ": another process holds a lock on the table; try again when it has let go");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// One try without waiting; on failure the locks already held stay as they were.
Status FamilyLock::Also(const std::string& path) {
  if (!held()) return Status::InvalidArgument("no family lock is held");
  int fd = -1;
  if (Status s = native::Open(path, OpenFlags(mode_), fd); !s.ok())
    return Status::FromSystemError(path, s.systemError());
  std::string error = "another process holds it";
  if (locking::LockFd(fd, mode_, error) != Try::kLocked) {
    (void)native::Close(fd);
    return Status::IOError(path + ": cannot be locked: " + error);
  }
  fds_.push_back(fd);
  return Status::OK();
}

// Locks through a duplicate, so that Release closes our own descriptor and leaves the caller's
// open. On POSIX both share one open file, whose flock lasts until both are closed.
Status FamilyLock::Also(const HeldFile& file) {
  if (!held()) return Status::InvalidArgument("no family lock is held");
  int fd = -1;
  if (Status s = native::Duplicate(file.fd(), fd); !s.ok())
    return Status::FromSystemError(file.path(), s.systemError());
  std::string error = "another process holds it";
  if (locking::LockFd(fd, mode_, error) != Try::kLocked) {
    (void)native::Close(fd);
    return Status::IOError(file.path() + ": cannot be locked: " + error);
  }
  fds_.push_back(fd);
  return Status::OK();
}

void FamilyLock::Release() {
  for (int fd : fds_) (void)native::Close(fd);  // closing lets go of the locks
  fds_.clear();
  path_.clear();
}

}  // namespace engine
