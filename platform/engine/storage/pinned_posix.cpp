// Pinned folders over POSIX (pinned.h): openat with O_NOFOLLOW, held with flock.
#include "engine/storage/pinned.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace engine {

namespace {
// Reaches folders through open descriptors instead of paths, so that renaming a folder or swapping
// in a link cannot redirect later steps. OpenPath starts from a path; Open then makes or opens one
// child relative to its parent's descriptor, and each object owns the descriptor it gets. Hold and
// Unused put a shared or an exclusive flock on that descriptor, which lasts until the object goes.
// Remove empties a folder through Empty, which goes down with the same no-follow calls. path_
// serves for messages and as ioPath's fallback.
Status Errno(const std::string& what, int e) { return Status::FromSystemError(what, e); }

bool HaveProcFd() {
  // Looked up once per process; later calls reuse the answer.
  static const bool have = ::access("/proc/self/fd", X_OK) == 0;
  return have;
}

// What `name` in the folder `dirfd` is, when it is not a folder we may use.
Status Refusal(int dirfd, const std::string& name, const std::string& path) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Errno(path, errno);
  if (S_ISLNK(st.st_mode))
    return Status::NotATable(path + " is a symbolic link, and links are not followed");
  if (!S_ISDIR(st.st_mode)) return Status::NotATable(path + " is not a folder");
  // The entry may have become a folder since the failed open; Open then reports its first errno
  // instead.
  return Status::OK();
}

// Removes everything in the open folder `fd`, following no link.
Status Empty(int fd, const std::string& path) {
  // closedir closes the descriptor it was given, so it gets a copy and `fd` stays usable below.
  // Both share one read position: pass a freshly opened `fd`, or entries already read are missed.
  const int dup = ::dup(fd);
  if (dup < 0) return Errno(path, errno);
  DIR* d = ::fdopendir(dup);
  if (!d) {
    // Kept because close may change errno.
    const int e = errno;
    ::close(dup);
    return Errno(path, e);
  }
  // Names are gathered before anything is removed, since deleting during readdir can make it skip
  // entries.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : names) {
    struct stat st {};
    // Usually gone already. If it is still there, removing the folder around it fails and tells
    // the caller.
    if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // Should a link take the entry's place after the check above, this open fails rather than
      // emptying the folder it leads to.
      const int sub = ::openat(fd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) return Errno(path + n, errno);
      const Status s = Empty(sub, path + n + "/");
      ::close(sub);
      if (!s.ok()) return s;
      if (::unlinkat(fd, n.c_str(), AT_REMOVEDIR) != 0) return Errno(path + n, errno);
    } else if (::unlinkat(fd, n.c_str(), 0) != 0) {
      return Errno(path + n, errno);
    }
  }
  return Status::OK();
}
}  // namespace

PinnedFolder::~PinnedFolder() {
  if (fd_ >= 0) ::close(fd_);  // closing lets go of the hold
}

Status PinnedFolder::OpenPath(const std::string& path, std::unique_ptr<PinnedFolder>& out) {
  // No O_NOFOLLOW here: links in the caller's path are followed, unlike in Open.
  const int fd = ::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT ? Status::NotFound(path + ": no such folder") : Errno(path, errno);
  out.reset(new PinnedFolder);
  out->fd_ = fd;
  // Ends in a slash so that names can be appended directly. An empty path stays empty, keeping "T"
  // relative to the current folder.
  out->path_ = path.empty() || path.back() == '/' ? path : path + "/";
  return Status::OK();
}

Status PinnedFolder::Open(const PinnedFolder& parent, const std::string& name, bool create,
                          bool exclusive, const FileAttributes* like,
                          std::unique_ptr<PinnedFolder>& out, bool anyOwner) {
  const std::string path = parent.path_ + name;
  // Exactly one path component: a slash or ".." would lead openat out of the parent.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return Status::InvalidArgument(path + ": not a folder name");
  bool made = false;
  if (create) {
    // Starts as 0700, so nobody else gets in before the owner and mode are set below. EEXIST may
    // also mean a file or a link, which the open that follows refuses.
    if (::mkdirat(parent.fd_, name.c_str(), 0700) == 0)
      made = true;
    else if (errno != EEXIST)
      return Errno(path, errno);
    else if (exclusive)
      return Status::InvalidArgument(path + " exists");
  }
  const int fd =
      ::openat(parent.fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return Status::NotFound(path + ": no such folder");
    // Either code can stand for a link or for a plain file, so Refusal looks again to name the
    // reason.
    if (e == ELOOP || e == ENOTDIR) {
      const Status why = Refusal(parent.fd_, name, path);
      return why.ok() ? Errno(path, e) : why;
    }
    return Errno(path, e);
  }
  struct stat st {};
  // Asked of the open descriptor, so the checks on type and owner hold for the very folder that is
  // used.
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Status::NotATable(path + " is not a folder");
  }
  // Somebody else's folder in our place is not used: what it holds could be anybody's.
  if (!anyOwner && st.st_uid != ::geteuid() && !(like && like->valid && st.st_uid == like->uid)) {
    ::close(fd);
    return Status::NotATable(path + " belongs to another user (uid " + std::to_string(st.st_uid) +
                             ") than the table");
  }
  if (made && like && like->valid) {
    // The table's owner and group, its read bits (with search), and no write bits for others.
    const mode_t read = like->mode & 0444;
    // Search follows read: a table of mode 0640 gives read 0440, search 0110 and a folder of 0750.
    const mode_t mode = (0700 | read | (read >> 2)) & ~mode_t{022};
    // Giving a folder to another owner takes privilege; without it at least the group is tried.
    if (::fchown(fd, like->uid, like->gid) != 0)
      (void)::fchown(fd, static_cast<uid_t>(-1), like->gid);
    (void)::fchmod(fd, mode);
  } else if ((st.st_mode & 022) && st.st_uid == ::geteuid()) {
    // A folder of ours that others may write (made so by an earlier version): no more.
    (void)::fchmod(fd, st.st_mode & 07755);
  }
  out.reset(new PinnedFolder);
  out->fd_ = fd;
  out->path_ = path + "/";
  return Status::OK();
}

std::string PinnedFolder::ioPath() const {
  // A path such as "/proc/self/fd/7/" still reaches this folder after a rename, but only in this
  // process and while the object lives.
  return HaveProcFd() ? "/proc/self/fd/" + std::to_string(fd_) + "/" : path_;
}

Status PinnedFolder::Hold() {
  if (held_) return Status::OK();
  // Shared, so several holders can coexist. The call waits while another object has the exclusive
  // claim that Unused takes.
  if (::flock(fd_, LOCK_SH) != 0) return Errno(path_, errno);
  held_ = true;
  return Status::OK();
}

// True leaves an exclusive lock in place, so Hold calls elsewhere wait until this object is
// destroyed.
bool PinnedFolder::Unused() {
  if (held_) return false;  // our own hold
  // The claim is this object's until it goes (its descriptor closes).
  if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) return false;
  return true;
}

bool PinnedFolder::List(std::vector<std::string>& names) const {
  // The copy shares its read position with fd_, hence the rewind below: without it a second List
  // would find nothing.
  const int dup = ::dup(fd_);
  if (dup < 0) return false;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return false;
  }
  ::rewinddir(d);
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return true;
}

Status PinnedFolder::RemoveClaimed(std::unique_ptr<PinnedFolder>& child,
                                   const std::string& name) const {
  // Removed while `child` still has its claim, so that no other process can hold the folder in
  // between; only then is the claim dropped.
  const Status s = Remove(name);
  child.reset();
  return s;
}

Status PinnedFolder::Remove(const std::string& name) const {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return Status::InvalidArgument(path_ + name + ": not a name");
  struct stat st {};
  // A name that is not there counts as removed, so a repeated call succeeds.
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Status::OK() : Errno(path_ + name, errno);
  if (!S_ISDIR(st.st_mode))
    return ::unlinkat(fd_, name.c_str(), 0) == 0 ? Status::OK() : Errno(path_ + name, errno);
  const int sub = ::openat(fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return Errno(path_ + name, errno);
  const Status s = Empty(sub, path_ + name + "/");
  ::close(sub);
  if (!s.ok()) return s;
  return ::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) == 0 ? Status::OK()
                                                          : Errno(path_ + name, errno);
}

}  // namespace engine
