#include "engine/storage/fsys.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rtl/path.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace engine {

namespace {
Status Errno(const std::string& what, int e) {
  if (e == ENOSPC || e == EDQUOT) return Status::NoSpace(what + ": no space left on the device");
  return Status::IOError(what + ": " + std::strerror(e));
}
std::shared_ptr<FileSystem>& Slot() {
  static std::shared_ptr<FileSystem> fs;
  return fs;
}

}  // namespace

void TakeOverAttributes(int fd, const FileAttributes& like, uint32_t mode, uint32_t ownerBits) {
  struct stat st {};
  if (::fchown(fd, like.uid, like.gid) != 0) {
    (void)!::fchown(fd, static_cast<uid_t>(-1), like.gid);  // the group alone, where we are in it
    if (::fstat(fd, &st) == 0 && st.st_gid != like.gid) mode &= ~uint32_t{S_IRWXG};  // our group is not theirs
  }
  (void)::fchmod(fd, mode | ownerBits);
}

const char* IoPointName(IoPoint p) {
  switch (p) {
    case IoPoint::kWrite: return "write";
    case IoPoint::kSync: return "fsync";
    case IoPoint::kClose: return "close";
    case IoPoint::kRename: return "rename";
    case IoPoint::kSyncFolder: return "folder fsync";
  }
  return "?";
}

FileAttributes FileAttributes::Of(const std::string& path) {
  FileAttributes a;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return a;
  a.valid = true;
  a.uid = st.st_uid;
  a.gid = st.st_gid;
  a.mode = st.st_mode & 07777;
  a.atimeSec = st.st_atim.tv_sec;
  a.atimeNsec = st.st_atim.tv_nsec;
  a.mtimeSec = st.st_mtim.tv_sec;
  a.mtimeNsec = st.st_mtim.tv_nsec;
  return a;
}

Status FileSystem::Inject(IoPoint, const std::string&, size_t*) { return Status::OK(); }

Status FileSystem::WriteAll(int fd, const std::string& path, const uint8_t* data, size_t size, uint64_t offset,
                            bool positioned) {
  size_t done = 0;
  while (done < size) {
    size_t want = size - done;
    if (Status s = Inject(IoPoint::kWrite, path, &want); !s.ok()) return s;
    if (want == 0) return Status::NoSpace(path + ": no space left on the device");
    const ssize_t n = positioned ? ::pwrite(fd, data + done, want, static_cast<off_t>(offset + done))
                                 : ::write(fd, data + done, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Errno(path, n < 0 ? errno : ENOSPC);
    done += static_cast<size_t>(n);
  }
  return Status::OK();
}

Status FileSystem::CopyAll(int in, int out, const std::string& path, uint64_t size) {
  constexpr size_t kChunk = 8u << 20;
  bool inKernel = true;
  std::vector<uint8_t> buffer;
  uint64_t done = 0;
  while (done < size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(size - done, kChunk));
    ssize_t n = 0;
    if (inKernel) {
      if (Status s = Inject(IoPoint::kWrite, path, &want); !s.ok()) return s;
      if (want == 0) return Status::NoSpace(path + ": no space left on the device");
      off_t from = static_cast<off_t>(done), to = static_cast<off_t>(done);
      n = ::copy_file_range(in, &from, out, &to, want, 0);
      if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)) {
        inKernel = false;  // not between these files: through our memory
        continue;
      }
    } else {
      buffer.resize(std::min(want, size_t{1} << 20));
      n = ::pread(in, buffer.data(), buffer.size(), static_cast<off_t>(done));
      if (n > 0)
        if (Status s = WriteAll(out, path, buffer.data(), static_cast<size_t>(n), done, true); !s.ok()) return s;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errno(path, errno);
    if (n == 0) return Status::IOError(path + ": the file being copied became shorter");
    done += static_cast<uint64_t>(n);
  }
  return Status::OK();
}

template <class Fill>
Status FileSystem::NewFile(const std::string& path, const FileAttributes* like, bool keepTimes, Fill fill) {
  const bool take = like && like->valid;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, take ? 0600 : 0644);
  if (fd < 0) return Errno(path, errno);
  auto fail = [&](Status s) {
    ::close(fd);
    ::unlink(path.c_str());
    return s;
  };
  if (take) TakeOverAttributes(fd, *like, like->mode & 07777 & ~uint32_t{S_ISUID | S_ISGID});
  if (Status s = fill(fd); !s.ok()) return fail(s);
  if (take && keepTimes) {
    const struct timespec times[2] = {{like->atimeSec, like->atimeNsec}, {like->mtimeSec, like->mtimeNsec}};
    (void)::futimens(fd, times);
  }
  if (Status s = Inject(IoPoint::kSync, path, nullptr); !s.ok()) return fail(s);
  if (::fsync(fd) != 0) return fail(Errno(path, errno));
  if (Status s = Inject(IoPoint::kClose, path, nullptr); !s.ok()) return fail(s);
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return Errno(path, e);
  }
  return Status::OK();
}

Status FileSystem::WriteNewFile(const std::string& path, ByteView bytes, const FileAttributes* like, bool keepTimes) {
  return NewFile(path, like, keepTimes, [&](int fd) { return WriteAll(fd, path, bytes.data(), bytes.size(), 0, false); });
}

FileSystem::Appender::Appender(FileSystem& fs, int fd, const std::string& path, size_t bufferSize)
    : fs_(fs), fd_(fd), path_(path), capacity_(std::max<size_t>(bufferSize, 1)) {
  buffer_.reserve(capacity_);
}

Status FileSystem::Appender::Append(ByteView bytes) {
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    if (buffer_.empty() && left >= capacity_) {
      // A piece as large as the buffer goes straight to the file.
      if (Status s = fs_.WriteAll(fd_, path_, p, left, 0, false); !s.ok()) return s;
      written_ += left;
      return Status::OK();
    }
    const size_t take = std::min(left, capacity_ - buffer_.size());
    buffer_.insert(buffer_.end(), p, p + take);
    p += take;
    left -= take;
    if (buffer_.size() == capacity_)
      if (Status s = Flush(); !s.ok()) return s;
  }
  return Status::OK();
}

Status FileSystem::Appender::Flush() {
  if (buffer_.empty()) return Status::OK();
  if (Status s = fs_.WriteAll(fd_, path_, buffer_.data(), buffer_.size(), 0, false); !s.ok()) return s;
  written_ += buffer_.size();
  buffer_.clear();
  return Status::OK();
}

Status FileSystem::WriteNewFileBy(const std::string& path, const std::function<Status(Appender&)>& produce,
                                  const FileAttributes* like, size_t bufferSize) {
  return NewFile(path, like, false, [&](int fd) {
    Appender out(*this, fd, path, bufferSize);
    if (Status s = produce(out); !s.ok()) return s;
    return out.Flush();
  });
}

Status FileSystem::CopyNewFile(const std::string& from, const std::string& path, const FileAttributes* like, bool keepTimes) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno == ENOENT ? Status::NotFound(from + ": no such file") : Errno(from, errno);
  struct stat st {};
  if (::fstat(in, &st) != 0) {
    const int e = errno;
    ::close(in);
    return Errno(from, e);
  }
  const Status s = NewFile(path, like, keepTimes, [&](int fd) {
    if (Status c = CopyAll(in, fd, path, static_cast<uint64_t>(st.st_size)); !c.ok()) return c;
    struct stat now {};
    if (::fstat(in, &now) == 0 && now.st_size != st.st_size)
      return Status::IOError(from + ": the file changed size while it was copied");
    return Status::OK();
  });
  ::close(in);
  return s;
}

Status FileSystem::WriteAt(const std::string& path, uint64_t offset, ByteView bytes) {
  return WriteAtMany(path, {{offset, bytes}});
}

Status FileSystem::WriteAtMany(const std::string& path, const std::vector<std::pair<uint64_t, ByteView>>& regions) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Errno(path, errno);
  for (const auto& [offset, bytes] : regions) {
    if (Status s = WriteAll(fd, path, bytes.data(), bytes.size(), offset, true); !s.ok()) {
      ::close(fd);
      return s;
    }
  }
  Status s = Inject(IoPoint::kSync, path, nullptr);
  if (s.ok() && ::fsync(fd) != 0) s = Errno(path, errno);
  if (s.ok()) s = Inject(IoPoint::kClose, path, nullptr);
  if (::close(fd) != 0 && s.ok()) s = Errno(path, errno);
  return s;
}

Status FileSystem::Rename(const std::string& from, const std::string& to) {
  if (Status s = Inject(IoPoint::kRename, from, nullptr); !s.ok()) return s;
  if (::rename(from.c_str(), to.c_str()) != 0) return Errno(from + " -> " + to, errno);
  return Status::OK();
}

Status FileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  if (Status s = Inject(IoPoint::kRename, from, nullptr); !s.ok()) return s;
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Status::OK();
  const int e = errno;
  if (e == EEXIST) return Status::InvalidArgument(to + " exists already");
  if (e != EINVAL && e != ENOSYS && e != ENOTSUP) return Errno(from + " -> " + to, e);
#endif
  // A file system without the flag: a hard link cannot replace either.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return Status::InvalidArgument(to + " exists already");
    return Errno(from + " -> " + to, errno);
  }
  if (::unlink(from.c_str()) != 0) return Errno(from, errno);
  return Status::OK();
}

Status FileSystem::Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errno(path, errno);
  return Status::OK();
}

Status FileSystem::SyncFolder(const std::string& folder) {
  const std::string f = folder.empty() ? "." : folder;
  if (Status s = Inject(IoPoint::kSyncFolder, f, nullptr); !s.ok()) return s;
  const int fd = ::open(f.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno(f, errno);
  // Not every file system flushes folders; where it refuses (EINVAL) the renames stand anyway.
  const int r = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (r != 0 && e != EINVAL && e != ENOTSUP) return Errno(f, e);
  return Status::OK();
}

FileSystem& Files() {
  static FileSystem real;
  auto& s = Slot();
  return s ? *s : real;
}

void SetFileSystem(std::shared_ptr<FileSystem> fs) { Slot() = std::move(fs); }

Status FaultyFileSystem::Inject(IoPoint point, const std::string& path, size_t* length) {
  const int64_t step = steps++;
  lastPoint = point;
  if (point == IoPoint::kWrite && byteBudget >= 0) {
    if (byteBudget == 0) return Status::NoSpace(path + ": no space left on the device");
    if (static_cast<int64_t>(*length) > byteBudget) *length = static_cast<size_t>(byteBudget);
    byteBudget -= static_cast<int64_t>(*length);
  }
  if (step != failAt) return Status::OK();
  switch (kind) {
    case Kind::kNoSpace: return Status::NoSpace(path + ": no space left on the device (injected)");
    case Kind::kIOError: return Status::IOError(path + ": input/output error (injected)");
    case Kind::kShortWrite:
      if (point == IoPoint::kWrite && *length > 1) {
        *length /= 2;      // this write goes half way,
        failAt = steps;    // and the next step of the layer fails
        kind = Kind::kNoSpace;
        return Status::OK();
      }
      return Status::NoSpace(path + ": no space left on the device (injected)");
  }
  return Status::OK();
}

}  // namespace engine
