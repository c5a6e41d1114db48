/*
 * Writes, patches, renames and removes files through POSIX calls, turning a failure into a Status
 * that names the path. Callers reach the layer through Files(), which gives the real one unless
 * SetFileSystem has filled the slot. The fault-injecting layer checks its counters first and then
 * hands the work to the real implementation, so what succeeds under it really happens on disk.
 * Writes flush their data before reporting success; a rename does not, so SyncFolder is called
 * after it.
 */
#include "engine/fsys.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "rtl/path.h"

namespace engine {

namespace {
Status Errno(const std::string& what, int e) {
  if (e == ENOSPC || e == EDQUOT) return Status::IOError(what + ": no space left on the device");
  return Status::IOError(what + ": " + std::strerror(e));
}
std::shared_ptr<FileSystem>& Slot() {
  static std::shared_ptr<FileSystem> fs;
  return fs;
}
}  // namespace

Status FileSystem::WriteNewFile(const std::string& path, ByteView bytes) {
  // O_EXCL makes an existing file an error, and that path returns without unlinking, so a file
  // that was already there survives.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Errno(path, errno);
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write that takes nothing sets no errno, so it is reported as a full disk. The code is
      // saved before close and unlink can overwrite it.
      const int e = n < 0 ? errno : ENOSPC;
      ::close(fd);
      ::unlink(path.c_str());
      return Errno(path, e);
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return Errno(path, e);
  }
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return Errno(path, e);
  }
  return Status::OK();
}

Status FileSystem::WriteAt(const std::string& path, uint64_t offset, ByteView bytes) {
  return WriteAtMany(path, {{offset, bytes}});
}

Status FileSystem::WriteAtMany(const std::string& path, const std::vector<std::pair<uint64_t, ByteView>>& regions) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return Errno(path, errno);
  for (const auto& [offset, bytes] : regions) {
    size_t done = 0;
    while (done < bytes.size()) {
      // A short write resumes where it stopped: if 600 of 1000 bytes go in at offset 4096, the
      // next call writes 400 at 4696. Regions written before a failure stay written.
      const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        const int e = n < 0 ? errno : ENOSPC;
        ::close(fd);
        return Errno(path, e);
      }
      done += static_cast<size_t>(n);
    }
  }
  const int synced = ::fsync(fd);
  const int e = errno;
  ::close(fd);
  if (synced != 0) return Errno(path, e);
  return Status::OK();
}

Status FileSystem::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Errno(from + " -> " + to, errno);
  return Status::OK();
}

Status FileSystem::Remove(const std::string& path) {
  // A file that is already gone counts as removed, so cleanup can be repeated.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errno(path, errno);
  return Status::OK();
}

Status FileSystem::SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Errno(folder, errno);
  ::fsync(fd);  // not every file system supports it on folders; the renames stand either way
  ::close(fd);
  return Status::OK();
}

FileSystem& Files() {
  static FileSystem real;
  auto& s = Slot();
  // The reference to an installed layer lasts only while something owns it; replacing the slot may
  // destroy it.
  return s ? *s : real;
}

void SetFileSystem(std::shared_ptr<FileSystem> fs) { Slot() = std::move(fs); }

bool FaultyFileSystem::Tick() {
  ++ops;
  // With opsBeforeFailure at 2, calls 1 and 2 pass and every later one fails.
  return opsBeforeFailure < 0 || ops <= opsBeforeFailure;
}

Status FaultyFileSystem::WriteNewFile(const std::string& path, ByteView bytes) {
  if (!Tick()) return Status::IOError(path + ": injected failure");
  // With a budget of 100, a 250-byte file leaves its first 100 bytes on disk and the budget at 0.
  if (byteBudget >= 0 && static_cast<int64_t>(bytes.size()) > byteBudget) {
    // Leave the partial file behind as a full disk would, then fail: callers must clean up.
    (void)FileSystem::WriteNewFile(path, bytes.first(static_cast<size_t>(byteBudget)));
    byteBudget = 0;
    return Status::IOError(path + ": no space left on the device");
  }
  if (byteBudget >= 0) byteBudget -= static_cast<int64_t>(bytes.size());
  return FileSystem::WriteNewFile(path, bytes);
}

Status FaultyFileSystem::WriteAt(const std::string& path, uint64_t offset, ByteView bytes) {
  // Leaves the counting to WriteAtMany, so one write costs one tick.
  return WriteAtMany(path, {{offset, bytes}});
}

Status FaultyFileSystem::WriteAtMany(const std::string& path, const std::vector<std::pair<uint64_t, ByteView>>& regions) {
  if (!Tick()) return Status::IOError(path + ": injected failure");
  return FileSystem::WriteAtMany(path, regions);
}

Status FaultyFileSystem::Rename(const std::string& from, const std::string& to) {
  if (!Tick()) return Status::IOError(from + ": injected failure");
  return FileSystem::Rename(from, to);
}

Status FaultyFileSystem::Remove(const std::string& path) {
  return FileSystem::Remove(path);  // a full disk still lets files go
}

}  // namespace engine
