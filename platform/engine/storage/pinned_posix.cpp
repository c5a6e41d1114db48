// Pinned folders over POSIX (pinned.h): openat and its kin below the folder's descriptor, with
// O_NOFOLLOW; held with flock.
#include "engine/storage/pinned.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/storage/native.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace engine {

namespace {
// Reaches folders through open descriptors instead of paths, so that renaming a folder or swapping
// in a link cannot redirect later steps. OpenPath starts from a path; Open then makes or opens one
// child relative to its parent's descriptor, and each object owns the descriptor it gets. Hold and
// Unused put a shared or an exclusive flock on that descriptor, which lasts until the object goes.
// Remove empties a folder through Empty, which goes down with the same no-follow calls. path_
// serves for messages and as ioPath's fallback.
Status Errno(const std::string& what, int e) { return Status::FromSystemError(what, e); }

void Fill(const struct stat& st, Entry& out) {
  out.kind = S_ISREG(st.st_mode)    ? Entry::Kind::kRegular
             : S_ISDIR(st.st_mode)  ? Entry::Kind::kFolder
             : S_ISLNK(st.st_mode)  ? Entry::Kind::kLink
             : S_ISFIFO(st.st_mode) ? Entry::Kind::kPipe
                                    : Entry::Kind::kOther;
  out.identity = {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                  static_cast<uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  out.mode = st.st_mode & 07777;
  out.links = static_cast<uint64_t>(st.st_nlink);
}

bool PlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

// A name refused for what it is, not opened.
Status NotRegular(const std::string& path, const Entry& e) {
  if (e.kind == Entry::Kind::kLink)
    return Status::NotATable(path + " is a symbolic link, and links are not followed");
  if (e.kind == Entry::Kind::kFolder) return Status::NotATable(path + " is a folder, not a file");
  return Status::NotATable(path + " is not a regular file (" + EntryKindName(e.kind) + ")");
}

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

Status PinnedFolder::Open(const PinnedFolder& parent, const std::string& name, const OpenHow& how,
                          std::unique_ptr<PinnedFolder>& out) {
  const FileAttributes* const like = how.like;
  const std::string path = parent.path_ + name;
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return Status::InvalidArgument(path + ": not a folder name");
  bool made = false;
  if (how.create) {
    if (::mkdirat(parent.fd_, name.c_str(), 0700) == 0)
      made = true;
    else if (errno != EEXIST)
      return Errno(path, errno);
    else if (how.exclusive)
      return Status::InvalidArgument(path + " exists");
  }
  const int fd =
      ::openat(parent.fd_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return Status::NotFound(path + ": no such folder");
    if (e == ELOOP || e == ENOTDIR) {
      const Status why = Refusal(parent.fd_, name, path);
      return why.ok() ? Errno(path, e) : why;
    }
    return Errno(path, e);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Status::NotATable(path + " is not a folder");
  }
  // Somebody else's folder in our place is not used: what it holds could be anybody's. Root's,
  // ours and the table owner's are trusted.
  if (!how.anyOwner && !TrustedOwner(st.st_uid, like && like->valid ? like->uid : ::geteuid())) {
    ::close(fd);
    return Status::NotATable(path + " belongs to another user (uid " + std::to_string(st.st_uid) +
                             ") than the table");
  }
  if (made && like && like->valid) {
    // The table's owner and group, its read bits (with search), and no write bits for others.
    const mode_t read = like->mode & 0444;
    const mode_t mode = (0700 | read | (read >> 2)) & ~mode_t{022};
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

Status PinnedFolder::Self(Entry& out) const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Errno(path_, errno);
  Fill(st, out);
  return Status::OK();
}

Status PinnedFolder::Look(const std::string& name, Entry& out) const {
  out = Entry{};
  if (!PlainName(name)) return Status::InvalidArgument(path_ + name + ": not a file name");
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Status::OK() : Errno(path_ + name, errno);
  Fill(st, out);
  return Status::OK();
}

Status PinnedFolder::OpenFile(const std::string& name, Access access, HeldFile& out) const {
  out = HeldFile{};
  const std::string path = path_ + name;
  // Looked at first, so that a device or a pipe is never opened at all.
  Entry looked;
  if (Status s = Look(name, looked); !s.ok()) return s;
  if (!looked.exists()) return Status::NotFound(path + ": no such file");
  if (!looked.regular()) return NotRegular(path, looked);
  const int flags = (access == Access::kReadWrite ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_NONBLOCK |
                    O_CLOEXEC | O_NOCTTY;
  int fd;
  do {
    fd = ::openat(fd_, name.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return Status::NotFound(path + ": no such file");
    if (e == ELOOP || e == ENXIO || e == EISDIR)
      return Status::Untrusted(path + " was replaced by something else while it was opened");
    return Errno(path, e);
  }
  struct stat st {};
  Entry held;
  if (::fstat(fd, &st) == 0) Fill(st, held);
  if (!held.regular() || !SameFile(held.identity, looked.identity)) {
    ::close(fd);
    return Status::Untrusted(path + " was replaced by another file while it was opened");
  }
  // A regular file: O_NONBLOCK has done its part (no pipe was waited for), and goes, so that a
  // stream over the descriptor reads and writes as over any file.
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  out = HeldFile(fd, nullptr, name, path, held);
  return Status::OK();
}

Status PinnedFolder::MakeFile(const std::string& name, const FileAttributes* like,
                              HeldFile& out) const {
  out = HeldFile{};
  const std::string path = path_ + name;
  if (!PlainName(name)) return Status::InvalidArgument(path + ": not a file name");
  const bool take = like && like->valid;
  int fd;
  do {
    fd = ::openat(fd_, name.c_str(),
                  O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                  take ? 0600 : 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // Somebody else's file (or link) in the place of ours: not ours to write, nor to remove.
    if (errno == EEXIST)
      return Status::Untrusted(
          path +
          " exists already: a file this program did not make stands where it writes a "
          "new one");
    return Errno(path, errno);
  }
  (void)::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  if (take) TakeOverAttributes(fd, *like, like->mode & 07777 & ~uint32_t{06000});  // no set-id
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    (void)::unlinkat(fd_, name.c_str(), 0);
    return Errno(path, e);
  }
  Entry made;
  Fill(st, made);
  out = HeldFile(fd, nullptr, name, path, made);
  return Status::OK();
}

Status PinnedFolder::PutInPlace(HeldFile& file, const std::string& name, bool replace) const {
  const std::string path = path_ + name;
  if (!PlainName(name)) return Status::InvalidArgument(path + ": not a file name");
  Entry now;
  if (Status s = Look(file.name_, now); !s.ok()) return s;
  if (!now.exists() || !SameFile(now.identity, file.entry_.identity))
    return Status::Untrusted(file.path_ +
                             " was moved or replaced by another process before it "
                             "was put in place; " +
                             path + " was not changed");
  if (Status s = Files().Step(IoPoint::kRename, file.path_); !s.ok()) return s;
  int r;
  if (replace) {
    r = ::renameat(fd_, file.name_.c_str(), fd_, name.c_str());
  } else {
#ifdef SYS_renameat2
    r = static_cast<int>(
        ::syscall(SYS_renameat2, fd_, file.name_.c_str(), fd_, name.c_str(), RENAME_NOREPLACE));
    if (r != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP))
#endif
    {
      // A file system without the flag: a hard link cannot replace either.
      r = ::linkat(fd_, file.name_.c_str(), fd_, name.c_str(), 0);
      if (r == 0) (void)::unlinkat(fd_, file.name_.c_str(), 0);
    }
  }
  if (r != 0) {
    if (errno == EEXIST) return Status::InvalidArgument(path + " exists already");
    return Errno(file.path_ + " -> " + path, errno);
  }
  file.name_ = name;
  file.path_ = path;
  if (Status s = Look(name, now); !s.ok()) return s;
  if (!now.exists() || !SameFile(now.identity, file.entry_.identity))
    return Status::Untrusted(path + " is not the file that was written: another process changed " +
                             path_ + " while it was put in place");
  return Status::OK();
}

Status PinnedFolder::RemoveFile(const std::string& name, const FileIdentity& checked) const {
  Entry now;
  if (Status s = Look(name, now); !s.ok()) return s;
  if (!now.exists()) return Status::OK();
  if (now.kind == Entry::Kind::kFolder || !SameFile(now.identity, checked))
    return Status::Untrusted(path_ + name +
                             " is no longer the file that was looked at; it was left as it is");
  if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) return Errno(path_ + name, errno);
  return Status::OK();
}

Status PinnedFolder::MoveTo(const std::string& name, const FileIdentity& checked,
                            const PinnedFolder& to, const std::string& toName) const {
  const std::string from = path_ + name, target = to.path_ + toName;
  if (!PlainName(toName)) return Status::InvalidArgument(target + ": not a file name");
  Entry now;
  if (Status s = Look(name, now); !s.ok()) return s;
  if (!now.exists()) return Status::NotFound(from + ": no such file");
  if (!SameFile(now.identity, checked))
    return Status::Untrusted(from + " is no longer the file that was looked at; not moved");
  if (Status s = Files().Step(IoPoint::kRename, from); !s.ok()) return s;
#ifdef SYS_renameat2
  int r = static_cast<int>(
      ::syscall(SYS_renameat2, fd_, name.c_str(), to.fd_, toName.c_str(), RENAME_NOREPLACE));
  if (r != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP))
#else
  int r = -1;
#endif
  {
    r = ::linkat(fd_, name.c_str(), to.fd_, toName.c_str(), 0);
    if (r == 0) (void)::unlinkat(fd_, name.c_str(), 0);
  }
  if (r != 0) {
    if (errno == EEXIST) return Status::InvalidArgument(target + " exists already");
    return Errno(from + " -> " + target, errno);
  }
  if (Status s = to.Look(toName, now); !s.ok()) return s;
  if (!SameFile(now.identity, checked))
    return Status::Untrusted(target + " is not the file that was moved: another process changed " +
                             path_ + " meanwhile");
  return Status::OK();
}

Status PinnedFolder::LinkTo(const HeldFile& file, const PinnedFolder& to,
                            const std::string& toName) const {
  const std::string target = to.path_ + toName;
  if (!PlainName(toName)) return Status::InvalidArgument(target + ": not a file name");
  if (Status s = Files().Step(IoPoint::kLink, target); !s.ok()) return s;
  int r;
  if (HaveProcFd()) {
    // The open file itself, whatever its name now is.
    const std::string self = "/proc/self/fd/" + std::to_string(file.fd_);
    r = ::linkat(AT_FDCWD, self.c_str(), to.fd_, toName.c_str(), AT_SYMLINK_FOLLOW);
  } else {
    r = ::linkat(fd_, file.name_.c_str(), to.fd_, toName.c_str(), 0);
  }
  if (r != 0) return Errno(file.path_ + " -> " + target, errno);
  Entry now;
  if (Status s = to.Look(toName, now); !s.ok()) return s;
  if (!SameFile(now.identity, file.entry_.identity)) {
    (void)::unlinkat(to.fd_, toName.c_str(), 0);
    return Status::Untrusted(file.path_ + " was replaced by another process while it was linked");
  }
  return Status::OK();
}

Status PinnedFolder::Sync() const {
  if (Status s = Files().Step(IoPoint::kSyncFolder, path_); !s.ok()) return s;
  // Not every file system flushes folders; where it refuses (EINVAL) the renames stand anyway.
  if (::fsync(fd_) != 0 && errno != EINVAL && errno != ENOTSUP) return Errno(path_, errno);
  return Status::OK();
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
