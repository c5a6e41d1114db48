// Replacing a table family on disk crash-safely, under the family lock (engine/lock.h).
//
// The new files are written as temporary files beside the table (".~<name>.<pid>.<n>.tmp"),
// each with the owner, group and mode of the file it replaces (of the .DB for a new member), and
// flushed. Then a journal (".~<table>.replace" beside it) is written and flushed: one line
// "R <temp> <final> <size> <digest>" per file to put in place (FileDigest) and "D <file>" per old
// member that the new family no longer has. Only then is the new .DB locked beside the old one and
// are the renames done and the old members removed; the journal goes last. Until the journal exists
// the old family is untouched; once it exists the replacement can always be finished, because
// every new file is complete, and a final that stands where its temporary file is gone is
// checked to be the new file (its size and digest) before it counts as renamed.
//
// The lock protocol, as this file takes part in it: ReplaceFamily and WriteRegions are called
// with the exclusive lock held. RecoverReplacement first looks, without a lock, for work (a
// journal, a redo journal, temporary files); when it finds some it takes the exclusive lock
// (or uses the caller's); when that cannot be had, the work belongs to a process that still runs
// and is left alone. A temporary file is removed only when the process its name gives no longer
// runs.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/base/status.h"
#include "engine/storage/fsys.h"
#include "engine/storage/lock.h"

namespace engine {

// A family's files to write: in memory, or written already as temporary files.
struct FamilyImage {
  std::vector<std::pair<std::string, Bytes>>
      files;  // file name -> bytes; the .DB first unless staged
  // Files written already (StreamFamilyFromImages): file name -> a complete, flushed temporary
  // file beside its target (TemporaryName), which ReplaceFamily renames into place.
  std::vector<std::pair<std::string, std::string>> staged;
  // Digests of staged files that their writer took as it wrote them, by temporary path; a staged
  // file without one is read again for its digest.
  std::map<std::string, FileDigest> digests;
  const Bytes* Find(const std::string& name) const;
};

// The temporary name a file gets beside its target while it is written
// (".~<name>.<pid>.<n>.tmp").
std::string TemporaryName(const std::string& folder, const std::string& name);

// Writes an image into a folder: each file to a temporary file beside its target, flushed, then
// renamed into place without replacing anything (RenameNoReplace), the .DB last; staged files
// (written already beside their targets) are renamed with them. Refuses (InvalidArgument) when a
// target exists, also one that appears while the files are written. On failure no target appears
// and no temporary file stays, the staged ones included.
// With `like`, every file takes over its owner, group and mode (FileSystem::WriteNewFile).
Status WriteNewFamily(const std::string& folder, const FamilyImage& image,
                      const FileAttributes* like = nullptr);

std::string JournalPath(const std::string& tablePath);

// Writes `image` in place of the family of `tablePath` (its staged files, written already beside
// the table, are renamed with the rest, or removed when the replacement fails before its journal);
// `obsolete` are old member file names (in the same folder) to remove once the new files stand.
// `lock` is the exclusive family lock the caller holds; the new .DB joins it before the renames.
// `committed` (when given) says whether the journal stood, after which a failure leaves work that
// recovery finishes (the family is then the new one once it has), and before which nothing
// changed.
Status ReplaceFamily(const std::string& tablePath, const FamilyImage& image,
                     const std::vector<std::string>& obsolete, FamilyLock& lock,
                     bool* committed = nullptr);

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
// when there was nothing to do, or when the work belongs to a process that holds the lock.
// `held`: the exclusive lock the caller holds already.
Status RecoverReplacement(const std::string& tablePath, FamilyLock* held = nullptr);

// Whether the journals beside a table (if any) are ones recovery may act on: OK, or Untrusted
// saying why not (replace.cpp: what a journal may name). Acts on nothing; takes no lock.
Status InspectJournals(const std::string& tablePath);

// The process id a temporary file name carries (".~<name>.<pid>.<n>.tmp"), or 0.
long TemporaryFileOwner(const std::string& fileName);

}  // namespace engine
