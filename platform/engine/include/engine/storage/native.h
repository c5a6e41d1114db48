// The operating system's files, folders and processes, as the engine and the layers above it use
// them: one set of calls over the POSIX one (native_posix.cpp) and the Windows one
// (native_win.cpp). Paths are UTF-8 on both; on Windows they become UTF-16 at the system's calls,
// so that folders and files with Korean names work. A file is an int descriptor on both (on
// Windows a C runtime descriptor over the system's handle). A call that acts returns a Status: a
// failed one carries the system's error number (systemError()), in POSIX's terms on both systems
// (ENOENT, EEXIST, EACCES, ENOSPC, EBUSY for a file that another program holds open against us,
// ...), and its kind (NoSpace for a full device), in the words of Status::FromSystemError for the
// path it acted on; a descriptor or a count comes in an out-parameter. Yes/no queries (Exists,
// MayWrite, ProcessRuns, IsFolderOwnedByUs) return bool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/status.h"

namespace engine::native {

// How Open opens a file. On Windows every file is opened sharing reading, writing and deleting
// with others (as a POSIX file is), so that a reader never stops our own renames; a program that
// opened the file denying what we ask makes Open fail with EBUSY.
enum OpenFlags : int {
  kRead = 1,
  kWrite = 2,
  kCreate = 4,     // create it when missing
  kExclusive = 8,  // with kCreate: fail with EEXIST when it exists
  kNoFollow = 16,  // do not follow a symbolic link in the last component
  kFolder = 32,    // a folder (for SyncFolder)
  kNoBlock = 64,   // never wait in the open itself (a FIFO that nobody writes); reads of regular
                   // files are as ever
  kSequential =
      128,  // read mostly in sequence: the system reads ahead and need not keep what was read
};

// The descriptor in `fd`; -1 there on failure.
Status Open(const std::string& path, int flags, int& fd, uint32_t mode = 0644);
Status Close(int fd);
// A second descriptor of the same open file in `copy` (dup; on Windows a duplicate of its
// handle); -1 there on failure.
Status Duplicate(int fd, int& copy);
// At the file's position, the bytes moved in `done` (0 on failure); fewer than `n` only where the
// file ends (Read) or the device takes no more (Write).
Status Read(int fd, void* buffer, size_t n, size_t& done);
Status Write(int fd, const void* data, size_t n, size_t& done);
// At an offset, leaving the position alone.
Status ReadAt(int fd, void* buffer, size_t n, uint64_t offset, size_t& done);
Status WriteAt(int fd, const void* data, size_t n, uint64_t offset, size_t& done);
// Flushes the file's data and size to the disk.
Status Sync(int fd);
// Cuts the file to `size` bytes (or extends it with zeros).
Status Truncate(int fd, uint64_t size);
// Asks the system to start writing the file's changed bytes from `offset` (`length` 0: to the
// end) to the disk, without waiting for them: a Sync later has less left to wait for. Nothing
// where the system has no such request (kStartsWriteback false).
void StartWriteback(int fd, uint64_t offset, uint64_t length);
#ifdef __linux__
inline constexpr bool kStartsWriteback = true;
#else
inline constexpr bool kStartsWriteback = false;
#endif

struct Stat {
  bool regular = false, folder = false, link = false;
  bool writable = true;  // the permission bits (POSIX) or the read-only attribute (Windows)
  uint64_t device = 0, inode = 0, size = 0;
  uint64_t links = 1;                   // the file's names (hard links)
  uint32_t mode = 0, uid = 0, gid = 0;  // POSIX only; 0 on Windows
  int64_t atimeSec = 0, atimeNsec = 0, mtimeSec = 0, mtimeNsec = 0;
};
Status StatOf(int fd, Stat& out);
// follow = false: of a symbolic link itself.
Status StatOf(const std::string& path, Stat& out, bool follow = true);

// Where a symbolic link leads: the path it resolves to, else the link's own text; "" when it is
// none or cannot be read.
std::string LinkTarget(const std::string& path);

bool Exists(const std::string& path);
// Whether this process may write the file (access(W_OK); on Windows: not read-only).
bool MayWrite(const std::string& path);
Status Remove(const std::string& path);
// Renames over an existing target (on Windows: MoveFileEx, replacing, written through).
Status Rename(const std::string& from, const std::string& to);
// Renames only when `to` does not exist (EEXIST otherwise), in one step.
Status RenameNoReplace(const std::string& from, const std::string& to);
// A second name for the file `from` (a hard link; `from` itself when it is a symbolic link); EXDEV,
// EPERM, ENOTSUP or the like where the file system has no hard links.
Status Link(const std::string& from, const std::string& to);
Status MakeFolder(const std::string& path, uint32_t mode);
// A new folder of our own under `base`, named `prefix` and six characters, in `folder` ("" on
// failure).
Status MakeUniqueFolder(const std::string& base, const std::string& prefix, std::string& folder);
// The folder and everything in it; OK when nothing of it is left.
Status RemoveTree(const std::string& path);
// The names in a folder (without "." and ".."), in the order the system gives them.
Status ListFolder(const std::string& path, std::vector<std::string>& names);
// Flushes a folder's entries after renames (nothing on Windows, where renames are written through).
Status SyncFolder(const std::string& path);

// Owner, group, permission bits and times (POSIX; Windows keeps the read-only attribute only).
void TakeOver(int fd, uint32_t uid, uint32_t gid, uint32_t mode);
void SetTimes(int fd, int64_t atimeSec, int64_t atimeNsec, int64_t mtimeSec, int64_t mtimeNsec);

// In-kernel copy between two files (copy_file_range), the bytes copied in `done`; EXDEV, EINVAL
// or ENOSYS where the system cannot, and the caller copies through its memory. kCopiesInKernel:
// whether to try.
Status CopyRange(int in, int out, size_t n, uint64_t offset, size_t& done);
#ifdef _WIN32
inline constexpr bool kCopiesInKernel = false;
#else
inline constexpr bool kCopiesInKernel = true;
#endif

int ProcessId();
// The user this process acts as (POSIX: the effective user id; 0 on Windows, where Stat's uid is
// 0).
uint32_t UserId();
// False only when no process with that id runs (a process of another user counts as running).
bool ProcessRuns(long pid);
// The folder for temporary files: TMPDIR, or /tmp; on Windows the system's temporary folder.
std::string TemporaryFolderBase();
bool IsFolderOwnedByUs(const Stat& st);

// A read-only mapping of a file, or of `length` bytes of it from `offset` (a multiple of
// MappingGranularity()). Where the file shrinks under it (POSIX), the pages past the new end read
// as zeros instead of faulting, and Truncated says so; Windows refuses to shrink a mapped file.
class Mapping {
 public:
  Mapping() = default;
  ~Mapping();
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  // False when the file cannot be mapped (the caller reads it instead), or not that much of it
  // in one piece of the address space.
  bool Map(int fd, size_t length, uint64_t offset = 0);
  const uint8_t* data() const { return static_cast<const uint8_t*>(base_); }
  size_t size() const { return length_; }
  // Gives back the pages resident in this process; they come back from the file when read.
  void Release() const;
  bool Truncated() const;

 private:
  void* base_ = nullptr;
  size_t length_ = 0;
  int slot_ = -1;
  void* section_ = nullptr;  // Windows: the mapping object
};
// What a mapping's offset must be a multiple of: the page size (POSIX), the allocation
// granularity (Windows, 64 KiB).
size_t MappingGranularity();

}  // namespace engine::native
