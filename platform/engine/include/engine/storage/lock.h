// The lock of a table family: one protocol for every process that reads or writes a family.
//
// What is locked: the table's .DB file, with an flock and an open-file-description POSIX record
// lock over the whole file, both shared or both exclusive, so that programs that use either kind
// of lock see ours and we see theirs.
//
// Who takes it, and for how long:
//   exclusive  the rebuild (TURebuildTable), from before it reads the table until the new family
//              stands and its journal is gone; a post (PostRecord), for its whole check-and-write;
//              the recovery of an interrupted replacement or in-place write;
//   shared     verification (TUVerifyTable), description, opening a table through the
//              data-access layer (while it reads), export; each for as long as it reads.
// A taker waits up to LockWaitMs() for a lock that another process holds, then gives up with
// Status::Locked. Nothing reads or writes a family member without the lock, apart from the
// quick look of recovery for work to do (see replace.h).
//
// Across the rename: a writer that puts a new .DB in place first locks the new file (Also), so
// that the path names a locked file at every moment. A taker that got its lock checks that the
// path still names the file it locked (device and inode); when a rename came between, it lets
// go and starts again on the file that now stands there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/base/status.h"

namespace engine {

class HeldFile;

// How long a taker waits for a lock held by another process (default 5000 ms).
int LockWaitMs();
void SetLockWaitMs(int ms);

class FamilyLock {
 public:
  enum class Mode { kShared, kExclusive };
  FamilyLock() = default;
  ~FamilyLock() { Release(); }
  FamilyLock(const FamilyLock&) = delete;
  FamilyLock& operator=(const FamilyLock&) = delete;

  // Takes the lock on the family of tablePath. NotFound when the table does not exist, Locked
  // when another process held it for the whole wait, IOError when the file cannot be opened
  // (an exclusive lock needs the file open for writing).
  Status Acquire(const std::string& tablePath, Mode mode, int waitMs = LockWaitMs());
  // Locks another file in the same mode until Release: the new .DB before it is renamed onto the
  // table. It is a file of our own, so it is never held by anyone else.
  Status Also(const std::string& path);
  // The same for a file held already (pinned.h): locked through a second descriptor of that very
  // file, never opened again by name.
  Status Also(const HeldFile& file);
  void Release();
  // Just before a new file is renamed onto the table: Windows cannot rename over a file that is
  // open, ours included, so there the lock lets go of the table's old file and is held by the
  // files taken with Also from then on. Nothing on POSIX, where the rename replaces the name only.
  void ReleaseOriginal();
  bool held() const { return !fds_.empty(); }
  Mode mode() const { return mode_; }
  const std::string& path() const { return path_; }

 private:
  std::vector<int> fds_;
  Mode mode_ = Mode::kShared;
  std::string path_;
};

// A file taken for this process alone, to be moved away: another process's lock on it (flock or
// POSIX; Windows: any open of it) makes Take fail with Locked, and none can be had while the claim
// stands. MoveTo renames it (never over a file that exists) while it is claimed.
class FileClaim {
 public:
  FileClaim() = default;
  ~FileClaim() { Release(); }
  FileClaim(const FileClaim&) = delete;
  FileClaim& operator=(const FileClaim&) = delete;
  Status Take(const std::string& path);
  Status MoveTo(const std::string& target);
  void Release();

 private:
  std::string path_;
  intptr_t handle_ = -1;  // a descriptor (POSIX) or a HANDLE (Windows)
};

// The other processes of this machine that have the file open, as far as the system tells
// (Linux: /proc/<pid>/fd, for the processes we may look into; elsewhere none).
std::vector<long> ProcessesWithFileOpen(const std::string& path);

// True when another process holds a lock (flock or POSIX) on the file that conflicts with an
// exclusive one. Call it before taking our own lock on the same file.
bool LockedByAnotherProcess(const std::string& path);
// Locked as above, or (on Windows) held open by another process: what another program's lock
// file shows while that program runs.
bool HeldByAnotherProcess(const std::string& path);

}  // namespace engine
