// Replacing a table family on disk crash-safely, and the locks that keep two writers apart.
//
// The new files are written as temporary files beside the table and flushed. Then a journal
// (".~<table>.replace" beside it) is written and flushed: one line "R <temp> <final>" per file to
// put in place and "D <file>" per old member that the new family no longer has. Only then are
// the renames done and the old members removed; the journal goes last. Until the journal exists
// the old family is untouched; once it exists the replacement can always be finished, because
// every new file is complete. RecoverReplacement finishes an interrupted one, or removes the
// temporary files of one that never got its journal.
#pragma once

#include <string>
#include <vector>

#include "engine/status.h"
#include "engine/writer.h"

namespace engine {

std::string JournalPath(const std::string& tablePath);

// Writes `image` in place of the family of `tablePath`; `obsolete` are old member file names
// (in the same folder) to remove once the new files stand.
Status ReplaceFamily(const std::string& tablePath, const FamilyImage& image, const std::vector<std::string>& obsolete);

// In-place changes of family files, all or nothing: a redo journal (".~<table>.redo") of every
// region to write is written and flushed first, then the regions, then the journal goes. A
// journal that is complete is applied again by recovery (writing the same bytes twice is
// harmless); one that is not was never started on.
struct RegionWrite {
  std::string file;  // name in the table's folder
  uint64_t offset = 0;
  Bytes bytes;
};
std::string RedoPath(const std::string& tablePath);
Status WriteRegions(const std::string& tablePath, const std::vector<RegionWrite>& writes);

// Finishes or cleans up an interrupted replacement or in-place write of the table's family. OK
// when there was nothing to do.
Status RecoverReplacement(const std::string& tablePath);

// An exclusive lock on the table's .DB for as long as the object lives: an advisory flock and a
// POSIX write lock, so that programs using either see it. Locked() is false when another
// process holds a lock on the file.
class TableLock {
 public:
  explicit TableLock(const std::string& tablePath);
  ~TableLock();
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
  bool Locked() const { return fd_ >= 0; }
  const std::string& why() const { return why_; }

 private:
  int fd_ = -1;
  std::string why_;
};

// True when another process holds a lock on the file (flock or a POSIX lock).
bool LockedByAnotherProcess(const std::string& path);

}  // namespace engine
