#include "engine/storage/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

namespace engine {
namespace {

std::atomic<int> gWaitMs{5000};

enum class Try { kLocked, kBusy, kError };

// Both locks on one open file, or neither.
Try LockFd(int fd, FamilyLock::Mode mode, int& error) {
  const bool excl = mode == FamilyLock::Mode::kExclusive;
  if (::flock(fd, (excl ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    error = errno;
    return error == EWOULDBLOCK ? Try::kBusy : Try::kError;
  }
  struct flock fl {};
  fl.l_type = excl ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  int r = ::fcntl(fd, F_OFD_SETLK, &fl);
  if (r != 0 && errno == EINVAL) r = ::fcntl(fd, F_SETLK, &fl);  // a kernel without OFD locks
  if (r != 0) {
    error = errno;
    ::flock(fd, LOCK_UN);
    return (error == EAGAIN || error == EACCES) ? Try::kBusy : Try::kError;
  }
  return Try::kLocked;
}

bool SameFile(int fd, const std::string& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

int LockWaitMs() { return gWaitMs.load(); }
void SetLockWaitMs(int ms) { gWaitMs.store(ms < 0 ? 0 : ms); }

Status FamilyLock::Acquire(const std::string& tablePath, Mode mode, int waitMs) {
  Release();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  const int flags = (mode == Mode::kExclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  for (;;) {
    const int fd = ::open(tablePath.c_str(), flags);
    if (fd < 0) {
      const int e = errno;
      if (e == ENOENT) return Status::NotFound(tablePath + ": no such file");
      return Status::IOError(tablePath + ": " + std::strerror(e));
    }
    int error = 0;
    const Try t = LockFd(fd, mode, error);
    if (t == Try::kLocked) {
      if (SameFile(fd, tablePath)) {
        fds_.push_back(fd);
        mode_ = mode;
        path_ = tablePath;
        return Status::OK();
      }
      ::close(fd);  // renamed over while we waited: the lock is the new file's now
      continue;
    }
    ::close(fd);
    if (t == Try::kError) return Status::IOError(tablePath + ": cannot be locked: " + std::strerror(error));
    if (std::chrono::steady_clock::now() >= deadline)
      return Status::Locked("another process holds a lock on " + tablePath);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Status FamilyLock::Also(const std::string& path) {
  if (!held()) return Status::InvalidArgument("no family lock is held");
  const int fd = ::open(path.c_str(), (mode_ == Mode::kExclusive ? O_RDWR : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return Status::IOError(path + ": " + std::strerror(errno));
  int error = 0;
  if (LockFd(fd, mode_, error) != Try::kLocked) {
    ::close(fd);
    return Status::IOError(path + ": cannot be locked: " + std::strerror(error));
  }
  fds_.push_back(fd);
  return Status::OK();
}

void FamilyLock::Release() {
  for (int fd : fds_) ::close(fd);  // closing lets go of both kinds of lock
  fds_.clear();
  path_.clear();
}

void FamilyLock::ReleaseOriginal() {}

// POSIX cannot tell who has a file open; a lock is what shows.
bool HeldByAnotherProcess(const std::string& path) { return LockedByAnotherProcess(path); }

bool LockedByAnotherProcess(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool locked = false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) locked = true;
  if (!locked) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) locked = errno == EWOULDBLOCK;
    else ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return locked;
}

}  // namespace engine
