// A folder held from the moment it is found: opened one name at a time below a folder the caller
// trusts, following no link, and kept open for as long as the object lives, so that everything
// done in it happens in that folder, whatever is renamed or linked in the names above it
// meanwhile. The recovery folders (RECOVERY/<table>/<stamp>/) are reached this way: the table's
// folder is usually one that every user may write (docs/architecture.md, "A folder others can
// write").
//
// POSIX: each name is opened with openat(O_NOFOLLOW | O_DIRECTORY) below the one before; the
// folder must be ours or the table owner's; files in it are reached through /proc/self/fd/<n>/,
// which names the open folder itself. Windows: each folder is opened without sharing deletion,
// which keeps it (and the names above it) from being renamed or removed while it is held, and a
// reparse point (a junction or a link) is refused.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/base/status.h"
#include "engine/storage/fsys.h"

namespace engine {

class PinnedFolder {
 public:
  ~PinnedFolder();
  PinnedFolder(const PinnedFolder&) = delete;
  PinnedFolder& operator=(const PinnedFolder&) = delete;

  // The folder at `path`, a path the caller trusts (the table's own folder, named by the user).
  static Status OpenPath(const std::string& path, std::unique_ptr<PinnedFolder>& out);
  // The folder `name` (one name, no separator) in `parent`. With `create` it is made when it is
  // missing (mode 0700, then `like`'s owner and group with `like`'s read bits and no write bits
  // for others); with `exclusive` it must be new (InvalidArgument "exists" otherwise). Refused
  // (NotATable, saying why): a link, something that is not a folder, and, unless `anyOwner` (a
  // folder that tables of several owners share), a folder of another user than us and `like`'s
  // owner.
  static Status Open(const PinnedFolder& parent, const std::string& name, bool create,
                     bool exclusive, const FileAttributes* like, std::unique_ptr<PinnedFolder>& out,
                     bool anyOwner = false);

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

 private:
  PinnedFolder() = default;
  std::string path_;
  [[maybe_unused]] int fd_ = -1;             // POSIX: the open folder
  [[maybe_unused]] void* handle_ = nullptr;  // Windows: the folder's handle
  bool held_ = false;
};

}  // namespace engine
