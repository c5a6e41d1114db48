// The family lock's system part on POSIX: an flock and an open-file-description record lock.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/storage/lock_native.h"
#include "engine/storage/native.h"

namespace engine {

// Both locks on one open file, or neither.
locking::Try locking::LockFd(int fd, FamilyLock::Mode mode, std::string& error) {
  const bool excl = mode == FamilyLock::Mode::kExclusive;
  // flock and record locks do not see each other on a local Linux file system; taking both makes
  // us meet programs that use either kind.
  if (::flock(fd, (excl ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    const int e = errno;
    error = std::strerror(e);
    return e == EWOULDBLOCK ? Try::kBusy : Try::kError;
  }
  // Zeroed start and length mean from the first byte to the end of the file, however far it grows;
  // OFD locks also require the zero l_pid.
  struct flock fl {};
  fl.l_type = excl ? F_WRLCK : F_RDLCK;
  fl.l_whence = SEEK_SET;
  int r = ::fcntl(fd, F_OFD_SETLK, &fl);
  if (r != 0 && errno == EINVAL) r = ::fcntl(fd, F_SETLK, &fl);  // a kernel without OFD locks
  if (r != 0) {
    // Kept before strerror and the unlocking below can change errno.
    const int e = errno;
    error = std::strerror(e);
    ::flock(fd, LOCK_UN);
    // POSIX allows either number for a record lock that someone else holds.
    return (e == EAGAIN || e == EACCES) ? Try::kBusy : Try::kError;
  }
  return Try::kLocked;
}

// The Windows version closes the first descriptor once others hold the lock; here all of them stay
// until Release.
void FamilyLock::ReleaseOriginal() {}

// POSIX cannot tell who has a file open; a lock is what shows.
bool HeldByAnotherProcess(const std::string& path) { return LockedByAnotherProcess(path); }

// Asks about both kinds of lock that LockFd takes. A file that cannot be opened, a missing one
// included, counts as not locked.
bool LockedByAnotherProcess(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  bool locked = false;
  struct flock fl {};
  // A write lock conflicts with shared and exclusive locks alike. F_GETLK only asks, so a
  // descriptor open for reading is enough; it sets l_type to F_UNLCK when nothing is in the way.
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) locked = true;
  if (!locked) {
    // flock has no call that only asks, so the lock is tried and given back at once. Errors other
    // than EWOULDBLOCK do not count as a lock.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0)
      locked = errno == EWOULDBLOCK;
    else
      ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return locked;
}

// Looks, opens, compares and locks, in that order; path_ and handle_ are set only at the end, so a
// failure leaves nothing claimed.
Status FileClaim::Take(const std::string& path) {
  Release();
  // Looked at first: a pipe or a device is never opened.
  struct stat looked {};
  if (::lstat(path.c_str(), &looked) != 0)
    return errno == ENOENT ? Status::NotFound(path + ": no such file")
                           : Status::FromSystemError(path, errno);
  if (S_ISLNK(looked.st_mode)) return Status::Untrusted(path + " is a link");
  if (!S_ISREG(looked.st_mode)) return Status::Untrusted(path + " is not a regular file");
  // Writing is needed for the exclusive record lock. The other flags matter if the path is swapped
  // after the look: a link is refused, a pipe not waited for, a terminal not adopted.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    const int e = errno;
    if (e == ELOOP) return Status::Untrusted(path + " is a link");
    return e == ENOENT ? Status::NotFound(path + ": no such file")
                       : Status::FromSystemError(path, e);
  }
  struct stat held {};
  // Device and inode must match what lstat saw, which catches a file swapped in between the look
  // and the open.
  if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_dev != looked.st_dev ||
      held.st_ino != looked.st_ino) {
    ::close(fd);
    return Status::Untrusted(path + " was replaced by another file while it was opened");
  }
  std::string error;
  // Tried once, with no waiting; the caller gets Locked and decides whether to come back.
  switch (locking::LockFd(fd, FamilyLock::Mode::kExclusive, error)) {
    case locking::Try::kLocked: break;
    case locking::Try::kBusy:
      ::close(fd);
      return Status::Locked(path + ": another process holds a lock on it");
    case locking::Try::kError:
      ::close(fd);
      return Status::IOError(path + ": cannot be locked: " + error);
  }
  path_ = path;
  // The open descriptor keeps the locks, and keeps the inode number from being given to another
  // file, which the comparisons in MoveTo rely on.
  handle_ = fd;
  return Status::OK();
}

Status FileClaim::MoveTo(const std::string& target) {
  if (handle_ < 0) return Status::InvalidArgument("no file is claimed");
  // Only while its name is still the file claimed, and afterwards the target must be it.
  struct stat claimed {
  }, named{};
  // Uses lstat, so a link to the claimed file does not pass for it. It reads `claimed` by
  // reference, so the fstat below must come before its first call.
  auto same = [&](const std::string& p) {
    return ::lstat(p.c_str(), &named) == 0 && named.st_dev == claimed.st_dev &&
           named.st_ino == claimed.st_ino;
  };
  if (::fstat(static_cast<int>(handle_), &claimed) != 0)
    return Status::FromSystemError(path_, errno);
  if (!same(path_)) return Status::Untrusted(path_ + " is no longer the file claimed; not moved");
  // A target that exists makes this fail, with the file and the claim as they were.
  if (Status moved = native::RenameNoReplace(path_, target); !moved.ok())
    return Status::FromSystemError(path_ + " -> " + target, moved.systemError());
  if (!same(target))
    return Status::Untrusted(target +
                             " is not the file claimed: another process changed the "
                             "folder while it was moved");
  // The claim follows the file, so a second MoveTo starts from the new name.
  path_ = target;
  return Status::OK();
}

// Closing drops both locks; with nothing claimed this changes nothing.
void FileClaim::Release() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
  handle_ = -1;
  path_.clear();
}

// Compares the file's device and inode with those behind each descriptor listed in /proc. An empty
// answer can also mean that the file could not be examined or that the processes were not ours to
// read.
std::vector<long> ProcessesWithFileOpen(const std::string& path) {
  std::vector<long> out;
#ifdef __linux__
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return out;
  const long self = static_cast<long>(::getpid());
  DIR* proc = ::opendir("/proc");
  if (!proc) return out;
  while (dirent* p = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(p->d_name, &end, 10);
    // Only names that are numbers to the end are processes: "1234" passes, "meminfo" stops at its
    // first letter.
    if (!end || *end || pid <= 0 || pid == self) continue;
    const std::string fds = std::string("/proc/") + p->d_name + "/fd";
    DIR* d = ::opendir(fds.c_str());
    if (!d) continue;  // not ours to look into
    while (dirent* f = ::readdir(d)) {
      struct stat st {};
      // stat follows the entry to the open file itself, so a file renamed since it was opened
      // still matches. A descriptor closed meanwhile fails here and is passed over.
      if (f->d_name[0] == '.' || ::stat((fds + "/" + f->d_name).c_str(), &st) != 0) continue;
      if (st.st_dev == want.st_dev && st.st_ino == want.st_ino) {
        out.push_back(pid);
        // One match is enough; each process is listed once.
        break;
      }
    }
    ::closedir(d);
  }
  ::closedir(proc);
#else
  (void)path;
#endif
  return out;
}

}  // namespace engine
