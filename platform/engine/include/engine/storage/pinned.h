// The one door to the file system: a folder held from the moment it is found, and the files in it
// opened, made, moved and removed relative to it, each held by the descriptor (or handle) it was
// checked with. The table's folder, RECOVERY/<table>/<stamp>/, an output's folder, a blob folder
// and a lock folder are usually ones that every user may write (docs/architecture.md, "A folder
// others can write"): anybody may plant, rename or remove names in them at any moment, so nothing
// is looked up by name twice.
//
// A folder is opened one name at a time below a folder the caller trusts (the path the user
// named), following no link, and kept open for as long as the object lives, so that everything
// done in it happens in that folder, whatever is renamed or linked in the names above it
// meanwhile. A file in it is
//   - opened relative to the folder's descriptor with O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, after
//     fstatat showed a regular file, and checked regular (and the same file) by fstat on that very
//     descriptor: a link, a pipe, a socket or a device is refused, never followed, opened or
//     waited for;
//   - read and written through that descriptor for as long as it is used (HeldFile), never closed
//     and opened again by name;
//   - made under a temporary name of its own with O_EXCL (MakeTemporary) and put in place with
//     renameat (PutInPlace), after which the name must be the file written;
//   - removed only after fstatat shows that the name is still the file that was checked.
//
// POSIX: openat and its kin below the folder's descriptor; folders must be ours or the table
// owner's; files in it can also be reached through /proc/self/fd/<n>/ (ioPath), which names the
// open folder itself. Windows: each folder is opened without sharing deletion, which keeps it (and
// the names above it) from being renamed or removed while it is held; a file is opened with its
// reparse point not followed and refused as a link, renamed and removed through the handle it was
// checked with.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/base/status.h"
#include "engine/storage/file_digest.h"
#include "engine/storage/fileio.h"
#include "engine/storage/fsys.h"

namespace engine {

// What stands at a name, looked at without following it (fstatat; on Windows the reparse point
// itself).
struct Entry {
  enum class Kind : uint8_t { kNone, kRegular, kFolder, kLink, kPipe, kOther };
  Kind kind = Kind::kNone;  // kOther: a socket or a device
  FileIdentity identity;
  uint32_t uid = 0, gid = 0, mode = 0;  // POSIX only; 0 on Windows
  uint64_t links = 1;                   // the file's names (hard links)
  bool regular() const { return kind == Kind::kRegular; }
  bool exists() const { return kind != Kind::kNone; }
};
// "a symbolic link", "a folder", "a pipe (FIFO)", "a socket or a device", ...
const char* EntryKindName(Entry::Kind kind);
// Whether two looks saw the same file (device and inode), whatever its size or times since.
inline bool SameFile(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode;
}
// Whether files or folders of this owner may be acted on for a table of `tableOwner`: root's,
// ours or the table owner's (every owner is 0 on Windows, which has no such owners).
bool TrustedOwner(uint32_t uid, uint32_t tableOwner);

// The name a file gets in its folder while it is written, before it is put in place:
// ".~<name>.<pid>.<n>.tmp", or, where that would pass the 255 bytes the file systems take for a
// name, ".~~<16 hexadecimal digits of the name's hash>.<pid>.<n>.tmp" (ShortStem).
std::string TemporaryFileName(const std::string& name);
// "~" and the 16 hexadecimal digits of the FNV-1a hash of `name`: what stands for a name too long
// to carry in a temporary or journal name of its own.
std::string ShortStem(const std::string& name);
// The longest file name the file systems take, in bytes.
inline constexpr size_t kMaxFileName = 255;

class PinnedFolder;

// A regular file held by the descriptor it was opened or made with, in a pinned folder: checked by
// fstat on that descriptor, read and written through it for as long as it is used. Moves only;
// the destructor closes it (without the file layer's close step: a file given up).
class HeldFile {
 public:
  HeldFile() = default;
  ~HeldFile();
  HeldFile(HeldFile&& o) noexcept;
  HeldFile& operator=(HeldFile&& o) noexcept;
  HeldFile(const HeldFile&) = delete;
  HeldFile& operator=(const HeldFile&) = delete;

  bool held() const { return fd_ >= 0; }
  // The descriptor, for the storage layer's own calls and for a stream over it (fdopen).
  int fd() const { return fd_; }
  const std::string& name() const { return name_; }  // its name in its folder, as last put there
  const std::string& path() const { return path_; }  // for messages
  // What fstat said of the descriptor when the file was opened or made.
  const Entry& entry() const { return entry_; }

  // Up to `n` bytes at `offset`, fewer only where the file ends (`got` says how many).
  Status ReadAt(uint64_t offset, size_t n, uint8_t* out, size_t& got) const;
  // The whole file, refused (Untrusted) when it is larger than `limit`.
  Status ReadAll(Bytes& out, uint64_t limit) const;
  // Every byte at `offset`, through the file layer's write step.
  Status WriteAt(uint64_t offset, ByteView bytes);
  Status Truncate(uint64_t size);
  // Flushed to the disk (the file layer's sync step).
  Status Sync();
  Status Size(uint64_t& size) const;
  // Its digest, read through the descriptor.
  Status Digest(FileDigest& out, DigestForm form = DigestForm::kPieceSums) const;
  // Closed through the file layer's close step; a close that fails (a write the system could not
  // finish) is the file's failure.
  Status Close();

 private:
  friend class PinnedFolder;
  // What the folder opened or made: the descriptor (over `handle` on Windows) and what it is.
  HeldFile(int fd, void* handle, std::string name, std::string path, const Entry& entry)
      : fd_(fd), name_(std::move(name)), path_(std::move(path)), entry_(entry), handle_(handle) {}
  int fd_ = -1;
  std::string name_, path_;
  Entry entry_;
  [[maybe_unused]] void* handle_ = nullptr;  // Windows: the system's handle under fd_
};

class PinnedFolder {
 public:
  ~PinnedFolder();
  PinnedFolder(const PinnedFolder&) = delete;
  PinnedFolder& operator=(const PinnedFolder&) = delete;

  // The folder at `path`, a path the caller trusts (the table's own folder, named by the user).
  static Status OpenPath(const std::string& path, std::unique_ptr<PinnedFolder>& out);
  // How Open takes a folder in its parent, named at the call, e.g.
  // {.create = true, .like = &like, .anyOwner = true}.
  struct OpenHow {
    // Made when it is missing (mode 0700, then `like`'s owner and group with `like`'s read bits
    // and no write bits for others).
    bool create = false;
    // With create: it must be new (InvalidArgument "exists" otherwise).
    bool exclusive = false;
    // The table the folder is for: whose it may be, and how one that is made is set.
    const FileAttributes* like = nullptr;
    // A folder that tables of several owners share: whoever's it is.
    bool anyOwner = false;
  };
  // The folder `name` (one name, no separator) in `parent`, taken as `how` says. Refused
  // (NotATable, saying why): a link, something that is not a folder, and, unless anyOwner, a
  // folder of another user than us and `like`'s owner.
  static Status Open(const PinnedFolder& parent, const std::string& name, const OpenHow& how,
                     std::unique_ptr<PinnedFolder>& out);

  // The folder's path for messages, with a trailing separator.
  const std::string& path() const { return path_; }
  // A path that names this folder for the file layer, with a trailing separator: the open folder
  // itself where the system has such names (/proc/self/fd/<n>/), path() elsewhere (Windows, where
  // the folder cannot be renamed while it is held).
  std::string ioPath() const;

  // A holder uses the folder: while any holds it, Unused() is false for everybody else.
  Status Hold();
  // Whether nobody holds the folder (a prune asks before it removes one). Where the system
  // allows it (POSIX), the answer stands while this object lives: it keeps the folder claimed,
  // so that a holder that comes later waits for it, and finds the folder gone if it was removed.
  bool Unused();

  bool List(std::vector<std::string>& names) const;
  // Removes `name` in this folder: a file, a link (itself, never what it leads to) or a folder with
  // everything in it, opened as above.
  Status Remove(const std::string& name) const;
  // Removes the folder `child` (opened as `name` in this one, and claimed with Unused), keeping
  // the claim for as long as the system lets a folder that is open be removed (POSIX: to the
  // end; Windows: a held folder cannot be removed, so it is let go first). `child` is gone after.
  Status RemoveClaimed(std::unique_ptr<PinnedFolder>& child, const std::string& name) const;

  // ---- Files in the folder -----------------------------------------------------------------
  // What stands at `name`, not followed (kind kNone when nothing does).
  Status Look(const std::string& name, Entry& out) const;
  enum class Access : uint8_t { kRead, kReadWrite };
  // The regular file `name`, held: NotFound when nothing stands there, NotATable (saying what it
  // is) for a link, a folder, a pipe, a socket or a device, Untrusted when the name changed while
  // it was opened.
  Status OpenFile(const std::string& name, Access access, HeldFile& out) const;
  // A new file `name`, created exclusively: Untrusted ("exists already") when any name stands
  // there, a link included. Without `like` it is made 0644 less the umask; with it 0600, taking
  // over `like`'s owner, group and mode (no set-id bits) before a byte is written.
  Status MakeFile(const std::string& name, const FileAttributes* like, HeldFile& out) const;
  // A new file under a temporary name of its own for the file `forName`
  // (".~<name>.<pid>.<n>.tmp", short where that would pass the system's limit on a name).
  Status MakeTemporary(const std::string& forName, const FileAttributes* like, HeldFile& out) const;
  // Puts `file`, made or opened in this folder, in place as `name` (renameat): over what stands
  // there with `replace` (a rename replaces the name, it never writes into what it names), else
  // only where nothing does (InvalidArgument "exists already"). Untrusted when the file's name is
  // no longer the file held (another process moved it), or when afterwards `name` is not.
  Status PutInPlace(HeldFile& file, const std::string& name, bool replace) const;
  // Removes `name` only while it is still the file `checked` describes (OK when it is gone);
  // Untrusted, and left as it is, when another file stands there now.
  Status RemoveFile(const std::string& name, const FileIdentity& checked) const;
  // Removes the held file's own name, while it is still the file.
  Status RemoveHeld(const HeldFile& file) const;
  // Moves the file `name` (still `checked`) into `to` as `toName`, never over a name there.
  Status MoveTo(const std::string& name, const FileIdentity& checked, const PinnedFolder& to,
                const std::string& toName) const;
  // A second name `toName` in `to` for the held file (a hard link of that very file); IOError with
  // the reason where the file system has none, for the caller to copy instead.
  Status LinkTo(const HeldFile& file, const PinnedFolder& to, const std::string& toName) const;
  // Flushes the folder's entries after renames (the file layer's folder-sync step).
  Status Sync() const;
  // The folder itself as fstat sees it (owner, identity).
  Status Self(Entry& out) const;

 private:
  PinnedFolder() = default;
  std::string path_;
  [[maybe_unused]] int fd_ = -1;             // POSIX: the open folder
  [[maybe_unused]] void* handle_ = nullptr;  // Windows: the folder's handle
  bool held_ = false;
};

}  // namespace engine
