// The family lock's system part on POSIX: an flock and an open-file-description record lock.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/storage/lock_native.h"

namespace engine {

// Both locks on one open file, or neither.
locking::Try locking::LockFd(int fd, FamilyLock::Mode mode, std::string& error) {
  const bool excl = mode == FamilyLock::Mode::kExclusive;
  if (::flock(fd, (excl ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    const int e = errno;
    error = std::strerror(e);
    return e == EWOULDBLOCK ? Try::kBusy : Try::kError;
  }
  struct flock fl {};
  fl.l_type = excl ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  int r = ::fcntl(fd, F_OFD_SETLK, &fl);
  if (r != 0 && errno == EINVAL) r = ::fcntl(fd, F_SETLK, &fl);  // a kernel without OFD locks
  if (r != 0) {
    const int e = errno;
    error = std::strerror(e);
    ::flock(fd, LOCK_UN);
    return (e == EAGAIN || e == EACCES) ? Try::kBusy : Try::kError;
  }
  return Try::kLocked;
}

void FamilyLock::ReleaseOriginal() {}

// POSIX cannot tell who has a file open; a lock is what shows.
bool HeldByAnotherProcess(const std::string& path) { return LockedByAnotherProcess(path); }

bool LockedByAnotherProcess(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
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
