// Reading whole family files.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/coding.h"
#include "engine/base/status.h"

namespace engine {

// Which file a path named when it was read: another inode, size or modification time means
// that the file was replaced or written since.
struct FileIdentity {
  uint64_t device = 0, inode = 0, size = 0;
  int64_t mtimeSec = 0, mtimeNsec = 0;
  bool operator==(const FileIdentity&) const = default;
};

// Whether `path` names a regular file itself, looked at without opening it: NotFound when there is
// nothing, NotATable (saying what it is, a link with where it leads) for a symbolic link, a
// folder, a pipe, a socket or a device. Nothing in a table's folder is followed or opened that
// is not a regular file: a link or a pipe there may be anybody's (docs/architecture.md).
Status CheckRegularFile(const std::string& path);

// The whole file; NotFound when it does not exist, IOError when it cannot be read, NotATable as
// CheckRegularFile says for anything but a regular file (which is not followed or waited for).
Status ReadWholeFile(const std::string& path, Bytes& out, FileIdentity* identity = nullptr);

// Reads up to `n` bytes from `fd` at its position, fewer only where the file ends; -1 on an error
// (errno tells which).
long ReadFully(int fd, uint8_t* buffer, size_t n);
// The same at `offset`, the file's position left alone.
long ReadFullyAt(int fd, uint8_t* buffer, size_t n, uint64_t offset);

// The first `limit` bytes of a file (all of it when shorter) and its size, without reading the
// rest.
Status ReadFileHead(const std::string& path, size_t limit, Bytes& head, uint64_t& size);

// Whether two files hold the same bytes, read side by side in chunks (a copy checked against
// its original without holding either); NotFound or IOError when one cannot be read.
Status SameBytes(const std::string& a, const std::string& b, bool& same);
// Whether the file at `path` holds exactly `bytes`, read in chunks beside them (never whole), and
// its identity as it was opened.
Status FileHolds(const std::string& path, ByteView bytes, FileIdentity& identity, bool& same);

// A file read at offsets, a bounded piece at a time into the caller's buffer (pread; ReadFile at an
// offset on Windows): it is never mapped or held whole, so a file of any size is read in any
// address space and from a memory the caller bounds. Or bytes in memory (FromBytes), read the
// same way. Copies share the open file, which closes with the last of them.
class FileReader {
 public:
  FileReader() = default;
  // Opened as ReadWholeFile opens (nothing but a regular file, no link followed), and the system
  // told that the file is read in sequence.
  static Status Open(const std::string& path, FileReader& out);
  static FileReader FromBytes(Bytes bytes);

  uint64_t size() const { return size_; }
  // Up to `n` bytes at `offset` into `out`, fewer only where the file ends (`got` says how many);
  // IOError when the system fails the read.
  Status ReadAt(uint64_t offset, size_t n, uint8_t* out, size_t& got) const;
  // Exactly `n` bytes; Corruption when the file ends before them.
  Status ReadExactly(uint64_t offset, size_t n, uint8_t* out) const;

 private:
  struct Open_;
  std::shared_ptr<const Open_> file_;
  std::shared_ptr<const Bytes> bytes_;
  uint64_t size_ = 0;
  std::string path_;
};

// A file's bytes for reading. Mapped read-only where the system allows it: nothing is copied, the
// pages come from the page cache as they are read, and the pages resident in this process can be
// given back (ReleaseResident) without losing anything, since they come back from the file when
// read again; that keeps a reader that walks a file of any size within a bounded memory. Bytes in
// memory otherwise (bytes that came from elsewhere, a file that cannot be mapped).
//
// A mapping shows the file as it is, not as it was: it is for readers that hold the family's
// lock for as long as they read (verify, describe, rebuild, export). Should the file shrink under
// a mapping all the same (a program that knows nothing of our locks), the pages past its new end
// read as zeros instead of faulting, and truncated() says so.
//
// A file too big for one stretch of the address space (a table near the format's 2 GiB limit in a
// 32-bit process) can be mapped in pieces instead (Map's `inPieces`): stretches of the file, each
// mapped where the system finds room, every piece overlapping the next by kPieceOverlap bytes so
// that any kPieceOverlap bytes of the file lie whole in one piece (At). Its bytes keep their
// addresses for as long as it is mapped, as a whole mapping's do; only view() cannot show them as
// one span.
class FileBytes {
 public:
  FileBytes() = default;
  explicit FileBytes(Bytes bytes);
  // Bytes held elsewhere, which must outlive this object and its copies.
  static FileBytes Borrowed(ByteView bytes);
  // NotFound when the file does not exist, IOError when it cannot be read. Where the whole file
  // cannot be mapped at once, it is mapped in pieces when `inPieces` says so, else read whole.
  static Status Map(const std::string& path, FileBytes& out, FileIdentity* identity = nullptr,
                    bool inPieces = false);
  // The file open for positioned reads (ReadAt) only, nothing mapped: view() holds its first
  // kPieceOverlap bytes (its header), and At() nothing past them. For a walk that reads every
  // block by ReadAt, on a file the address space has no room for.
  static Status OpenForReads(const std::string& path, FileBytes& out,
                             FileIdentity* identity = nullptr);
  static constexpr size_t kPieceOverlap = 64u << 10;  // at least a block of any family file
  // The largest mapping made from now on, whole or piece (tests make it small; 0: no limit).
  static void SetLargestMapping(uint64_t bytes);

  // The whole file, unless it is mapped in pieces: then its first piece only (at least its
  // header), and whole() says so.
  ByteView view() const { return view_; }
  bool whole() const { return pieces_.empty() && view_.size() == size_; }
  // Its bytes have addresses (At) beyond the first ones: not a file open for reads only.
  bool addressable() const { return !readsOnly_; }
  uint64_t size() const { return size_; }
  // The `n` bytes at `offset` (n <= kPieceOverlap unless the file is whole), always at the same
  // address; nullptr where they do not lie within the file.
  const uint8_t* At(uint64_t offset, size_t n) const {
    if (pieces_.empty())
      return offset <= view_.size() && n <= view_.size() - offset ? view_.data() + offset : nullptr;
    if (offset > size_ || n > size_ - offset) return nullptr;
    return PieceAt(offset, n);
  }
  // Where in the file the byte at `p` lies, or -1 when `p` is no byte of it.
  int64_t OffsetOf(const uint8_t* p) const {
    if (pieces_.empty())
      return p >= view_.data() && p < view_.data() + view_.size()
                 ? static_cast<int64_t>(p - view_.data())
                 : -1;
    return PieceOffsetOf(p);
  }
  bool mapped() const { return map_ != nullptr; }
  // Gives back the resident pages of a mapping (nothing for bytes in memory).
  void ReleaseResident() const;
  // The file shrank while mapped: what lay past its new end reads as zeros.
  bool truncated() const;
  // A copy of `n` bytes at `offset` into `out`, by a positioned read of the file for a mapping
  // (no page of it mapped in): what lies past the end reads as zeros. False when the file gave
  // fewer bytes than view() holds there (it shrank, or the system failed the read).
  bool ReadAt(uint64_t offset, size_t n, uint8_t* out) const;

 private:
  struct Mapping;
  struct Piece {
    uint64_t offset = 0;  // where in the file it starts
    ByteView bytes;
  };
  const uint8_t* PieceAt(uint64_t offset, size_t n) const;
  int64_t PieceOffsetOf(const uint8_t* p) const;

  std::shared_ptr<const Mapping> map_;
  std::shared_ptr<const Bytes> owned_;
  ByteView view_;
  uint64_t size_ = 0;
  std::vector<Piece> pieces_;  // in file order; empty for a file held whole
  bool readsOnly_ = false;
};

}  // namespace engine
