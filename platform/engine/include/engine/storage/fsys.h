// The engine's file layer: every byte the engine writes goes through here, so that tests can
// make any primitive step fail (a full disk, an I/O error, a write cut short) through one seam,
// Inject, and see what the callers make of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/status.h"
#include "engine/storage/file_digest.h"

namespace engine {

class HeldFile;

// The primitive steps of the layer, in the order a new file meets them.
enum class IoPoint : uint8_t { kWrite, kSync, kClose, kRename, kSyncFolder, kLink };
const char* IoPointName(IoPoint p);

// Owner, group, permission bits and times of a file, as a file that replaces it (or a copy of
// it) takes them over.
struct FileAttributes {
  bool valid = false;
  uint32_t uid = 0, gid = 0;
  uint32_t mode = 0;  // permission bits (07777)
  int64_t atimeSec = 0, atimeNsec = 0, mtimeSec = 0, mtimeNsec = 0;
  // Of an existing file; valid is false when it cannot be read.
  static FileAttributes Of(const std::string& path);
};

// Gives an open file (or folder) of ours `like`'s owner and group, and the permission bits `mode`
// (with `ownerBits` added). Not being root, we may not give it away: then the group bits go where
// the group could not be kept, so it is never open to more people than `like`.
void TakeOverAttributes(int fd, const FileAttributes& like, uint32_t mode, uint32_t ownerBits = 0);

class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Writes a new file (created exclusively), flushed to disk before it returns. Without `like`
  // the file is created with mode 0644 less the umask. With it, the file is created 0600 and
  // takes over the owner, group and mode of `like` before a byte is written: where the owner or
  // group cannot be kept (a process that is not root), the group and other bits that would open
  // it to more people than `like` are dropped. With `keepTimes` the file also takes `like`'s
  // access and modification times (copies, such as backups). On failure the file is removed.
  Status WriteNewFile(const std::string& path, ByteView bytes, const FileAttributes* like = nullptr,
                      bool keepTimes = false);
  // A new file with the bytes of `from` (as WriteNewFile), copied in the kernel where the file
  // systems allow it (copy_file_range: a reflink clone, or no trip through our memory), in
  // chunks otherwise; the chunks are the steps a test can make fail. IOError when `from` changes
  // size while it is copied. With `durable` false, where the system writes behind on request
  // (native::kStartsWriteback), the copy is not flushed before it returns: the system is asked
  // to start writing it, and SyncFile makes it durable later (a backup written to the disk while
  // the work it guards goes on).
  Status CopyNewFile(const std::string& from, const std::string& path,
                     const FileAttributes* like = nullptr, bool keepTimes = false,
                     bool durable = true);
  // Flushes a file written earlier to the disk (a regular file only: no link is followed, no pipe
  // waited for). Bytes are written into files that exist only through the door's held files
  // (pinned.h), never by a name.
  Status SyncFile(const std::string& path);
  // A new file (as WriteNewFile) whose bytes `produce` hands, in order, to the Appender: they go
  // to the file through one buffer of `bufferSize` bytes, so that a file of any size is written
  // from a bounded memory. A failure of `produce` or of a write removes the file.
  // With `digest`, the file's FileDigest is taken as it is written: each buffer, once written, is
  // hashed on a second thread while the next one fills (a second buffer of `bufferSize`), and a
  // piece written again after it went to the file is read back and hashed again at the end.
  static constexpr size_t kAppendBuffer = size_t{2} << 20;
  // How a new file is left: flushed to the disk before the call returns, or, scratch, left to the
  // system to write when it will (a file this process reads back and removes, such as a sort's
  // runs, which a crash makes worthless with the work it served).
  enum class Keep : uint8_t { kFlushed, kScratch };
  class Appender {
   public:
    Status Append(ByteView bytes);
    // Bytes appended earlier written again: where they are still in the buffer there, else in
    // the file (a block whose contents are known only after what follows it was appended).
    Status Overwrite(uint64_t offset, ByteView bytes);
    uint64_t size() const { return written_ + buffer_.size(); }
    ~Appender();

   private:
    friend class FileSystem;
    struct Behind;
    // `writeBehind`: each piece written is handed to the disk at once (native::StartWriteback), so
    // that the flush at the end waits for the last pieces only.
    Appender(FileSystem& fs, int fd, const std::string& path, size_t bufferSize, bool digest,
             bool writeBehind);
    void Written(uint64_t offset, size_t n);
    Status Flush();
    Status Finish(FileDigest* digest);
    FileSystem& fs_;
    int fd_;
    const std::string& path_;
    Bytes buffer_;
    size_t capacity_;
    uint64_t written_ = 0;
    bool writeBehind_;
    std::unique_ptr<Behind> behind_;   // writes (and hashes) the full buffers
    std::vector<uint64_t> rewritten_;  // pieces written again once in the file
  };
  Status WriteNewFileBy(const std::string& path, const std::function<Status(Appender&)>& produce,
                        const FileAttributes* like = nullptr, size_t bufferSize = kAppendBuffer,
                        FileDigest* digest = nullptr, Keep keep = Keep::kFlushed);
  // Renames over an existing target.
  Status Rename(const std::string& from, const std::string& to);
  // Renames only when `to` does not exist (InvalidArgument "exists already" otherwise), in one
  // step: renameat2(RENAME_NOREPLACE), or link and unlink where the file system refuses it.
  Status RenameNoReplace(const std::string& from, const std::string& to);
  Status Remove(const std::string& path);
  // A hard link `to` of the file `from`: NotSupported-like failures (EXDEV, EPERM, ENOTSUP, EMLINK)
  // come back as IOError with the reason, for the caller to copy instead.
  Status Link(const std::string& from, const std::string& to);
  // Flushes a folder's entries (after renames).
  Status SyncFolder(const std::string& folder);
  // One primitive step of the storage layer's door (pinned.h), announced to the layer before it is
  // taken: what Inject makes of it.
  Status Step(IoPoint point, const std::string& path, size_t* length = nullptr) {
    return Inject(point, path, length);
  }

 protected:
  // Called before each primitive step; a status other than OK fails the step with it. For
  // kWrite, *length may be lowered: the write is then cut short, as on a disk that filled up,
  // and the next write of the file fails.
  virtual Status Inject(IoPoint point, const std::string& path, size_t* length);

 private:
  friend class HeldFile;  // writes through the same steps
  Status WriteAll(int fd, const std::string& path, const uint8_t* data, size_t size,
                  uint64_t offset, bool positioned);
  Status CopyAll(int in, int out, const std::string& path, uint64_t size);
  // How NewFile leaves the file: flushed, written back from now on (where the system does that on
  // request), or neither.
  enum class Flush : uint8_t { kNow, kStartWriteback, kNone };
  // Creates `path` exclusively, lets `fill` write it, then flushes it (or as `flush` says) and
  // closes it (removed on failure): the steps WriteNewFile, WriteNewFileBy and CopyNewFile share.
  template <class Fill>
  Status NewFile(const std::string& path, const FileAttributes* like, bool keepTimes, Fill fill,
                 Flush flush = Flush::kNow);
};

FileSystem& Files();
// Installs another layer (tests); nullptr restores the real one.
void SetFileSystem(std::shared_ptr<FileSystem> fs);

// A layer that fails once `budget` bytes have been written (ENOSPC, after a short write), or at
// the `failAt`-th primitive step (0-based) with the given kind of failure. Removing always
// works, as on a full disk. Steps are counted one at a time (appenders write on threads of their
// own); the fields are read once the work is done.
class FaultyFileSystem : public FileSystem {
 public:
  enum class Kind : uint8_t { kNoSpace, kIOError, kShortWrite };
  int64_t byteBudget = -1;  // -1: unlimited
  int64_t failAt = -1;      // -1: never
  Kind kind = Kind::kNoSpace;
  int64_t steps = 0;  // primitive steps seen so far
  IoPoint lastPoint = IoPoint::kWrite;

 protected:
  Status Inject(IoPoint point, const std::string& path, size_t* length) override;

 private:
  std::mutex stepping_;
};

}  // namespace engine
