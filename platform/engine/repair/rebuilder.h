// The rebuild of one table family, phase by phase. TURebuildTable (the library's call, which the
// window makes) unpacks its descriptor into a request and runs this; the command-line tool and the
// tests run it directly and read the whole report.
//
//   preconditions  the family is there, writable, not another process's; the exclusive lock is
//                  taken (and held to the end), an interrupted replacement finished; the table is
//                  opened (its structure reconstructed where the header is damaged) and the
//                  structure to write settled
//   backup         every file of the family copied byte for byte into the recovery folder
//   salvage        every record image found: the chain, blocks off the chain, free blocks, slack
//   classify       valid records kept (in key order, repeated keys set aside), the rest set aside
//   build          the new family made and read back before anything changes
//   side tables    key violations, problem records and deleted remnants written
//   report         the error table (Rebuild.DB) written
//   install        the new family put in place of the old, crash-safely (engine/replace.h)
//
// Nothing changes in the table's folder before install but for the new .DB, which the build writes
// beside the table as a temporary file as it lays its blocks (and removes on failure); a failure in
// install leaves the old family or the new one whole.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/base/progress.h"
#include "engine/base/status.h"
#include "engine/format/writer.h"
#include "engine/repair/recovery.h"
#include "engine/runtime/errors.h"
#include "engine/salvage/salvage.h"
#include "engine/storage/lock.h"
#include "engine/storage/pinned.h"
#include "engine/table.h"
#include "engine/table/rewrite.h"
#include "engine/table/sort.h"

namespace engine {

// The structure a caller asks a rebuild to write (the library reads it from its table
// descriptor, tutil/descriptor.h).
struct DescribedStructure {
  std::vector<engine::FieldDesc> fields;
  uint16_t keyFields = 0;
  struct Index {
    uint8_t kind = 0, fileType = 0, flags = 0;
    bool maintained = false, composite = false;
    std::vector<uint16_t> fields;
    std::vector<bool> descending;
    std::string name, dataFile, treeFile;
  };
  std::vector<Index> indexes;
  std::map<std::string, std::pair<uint32_t, std::string>> options;  // name -> (value, text)
};
// The structure a rebuild is asked to write, or why it could not be read (the library's
// tutil::FromDescriptor). The rebuild tells that only once the table passed its refusals (a table
// that is missing, locked or read-only is reported first, whatever the descriptor holds).
struct StructureToWrite {
  engine::Status read;
  DescribedStructure structure;
};

struct RebuildCounts {
  uint64_t onChain = 0;        // live records on the chain
  uint64_t inOrphans = 0;      // live records in blocks neither on the chain nor free
  uint64_t recovered = 0;      // put back into the table
  uint64_t keyViolations = 0;  // set aside in KEYVIOL.DB
  uint64_t problems = 0;  // set aside in PROBLEM.DB (invalid values, images from unreadable blocks)
  uint64_t unreadableImages = 0;  // of those, record images salvaged from unreadable blocks
  uint64_t deleted = 0;           // deleted remnants kept in DELETED.DB
  uint64_t unreadableBlocks = 0;
  uint64_t lostBlobs = 0;  // blobs that could not be read (the record keeps its leader)
  uint64_t blank = 0;      // of the records put back, those whose bytes are all zero (as written)
};

struct RebuildRequest {
  std::string table;
  // The recovery folder where the backup and side tables go; empty for a new one
  // (NewRecoveryFolder).
  RecoveryFolder recovery;
  std::string backupName = "Backup.Db";
  std::string keyViolName = "KEYVIOL.DB";
  std::string problemName = "PROBLEM.DB";
  std::string reportName = "Rebuild.DB";
  // The structure to write (FromDescriptor), which must agree with the table's. None: the table's
  // own structure.
  std::optional<StructureToWrite> structure;
  // How the table is opened (ReconstructingOptions for a table whose header may be damaged).
  engine::OpenOptions open;
  // Bytes of records sorted in memory at a time when they do not come in key order; beyond it the
  // sort goes through files in the recovery folder (engine/sort.h).
  uint64_t sortMemory = engine::SortOptions{}.memoryBudget;
  // Where the rebuild's progress goes (Phase::kRebuild); null for the runtime's registered
  // callback.
  engine::Progress* progress = nullptr;
};

enum class RebuildPhase : uint8_t {
  kPreconditions,
  kBackup,
  kSalvage,
  kClassify,
  kBuild,
  kSideTables,
  kReport,
  kInstall,
  kDone
};
const char* RebuildPhaseName(RebuildPhase p);

struct RebuildReport {
  engine::Status status;                              // OK when the new family is in place
  engine::Result code = 0;                            // the library's result for it
  RebuildPhase phase = RebuildPhase::kPreconditions;  // the phase that failed; kDone after success
  std::string recoveryFolder;       // its path, "" when none was made or it was removed again
  RecoveryFolder recovery;          // the folder itself, held
  std::vector<std::string> backup;  // the files of the original as kept there (paths)
  RebuildCounts counts;
  uint64_t headerRecords = 0;  // what the table's header counted
  // Whether the chain is whole: it ends where a chain ends, every block of the file is on it, free
  // or empty, each readable, and the file ends with its last block. Its records are then all the
  // table held (`counts.onChain`), whatever the header counted.
  bool wholeChain = false;
  // The header counted other than the whole chain holds: its count was wrong.
  bool countContradicted() const { return wholeChain && counts.onChain != headerRecords; }
  std::optional<engine::Reconstruction> structure;  // how a damaged header was reconstructed
  std::vector<std::string> notes;  // what the salvage found, as the report table gives it
  // The side tables of set-aside records written into the recovery folder, each beside its
  // companion (KEYVIOL.DB, KEYVIOLWHY.DB, ...), by name; none of a table that set nothing aside.
  std::vector<std::pair<std::string, std::string>> sideTables;
  std::vector<std::string>
      droppedIndexes;  // X files of the family that could not be rebuilt (kept in the backup)
  // The keys the old indexes name that did not come back into the table, as text (KeyText), in
  // key order; at most 100,000 of them listed, all of them counted.
  std::vector<std::string> lostKeys;
  uint64_t lostKeyCount = 0;
  // Not rebuilt, but the replacement had begun: part of the new family may stand, and the next
  // repair or opening of the table finishes it (its journal says how).
  bool changed = false;
  bool rebuilt() const { return phase == RebuildPhase::kDone; }
};

struct SalvagedRecords;  // rebuilder.cpp
struct SetAside;         // rebuilder.cpp

class Rebuilder {
 public:
  explicit Rebuilder(RebuildRequest request);
  ~Rebuilder();
  // The phases in order, up to the first that fails. Once per Rebuilder.
  RebuildReport Run();

 private:
  struct RecordClasses;
  engine::Status Preconditions();
  engine::Status Backup();
  engine::Status Salvage();
  engine::Status Classify();
  engine::Status BuildAndCheck();
  engine::Status SideTables();
  engine::Status Report();
  // The backup made whole and flushed to the disk, the first step of the install: with `link`, each
  // member the replacement renames over or removes becomes its own backup (a hard link in the
  // recovery folder; the original file is what stays there once the new one has its name),
  // copied where the file system refuses links; without, copied.
  engine::Status SecureBackup(bool link);
  // After a replacement that changed nothing: the links become copies, so that no later write
  // to the table reaches its backup.
  void UnlinkBackup();
  engine::Status Install();
  // A kept record's bytes to read now (valid until two more records were read): a record of the
  // table or of the sort's file by positioned reads (TableFile::Reread, SortedRecordFile::Reread).
  const uint8_t* ReadRecord(const uint8_t* r) const;
  void NoteLockFiles();
  // Blobs that could not be read, counted and named in the report.
  void NoteLostBlobs(const std::vector<std::string>& lost, const uint8_t* record);
  // Where a record image of the table lies (`record`, as it was named), with why it is set aside,
  // and its key (of `bytes`, the record read now).
  SetAside Origin(const uint8_t* record, const uint8_t* bytes, std::string why) const;
  // A side table of records set aside, and its companion (SideTables).
  engine::Status WriteSetAside(const std::string& name, std::vector<const uint8_t*> records,
                               bool rawRefs,
                               const std::function<std::string(size_t, const uint8_t*)>& why);
  void NoteLostKeys();
  // Whether the records kept are the chain's own, every one, in chain order.
  bool KeptAreTheChain() const;
  // Under a sort order the engine does not know: the indexes over text that stay as they were
  // (FindIndexesAsFound), and those of them that cannot after all (the records changed).
  void FindIndexesAsFound();
  void DropIndexesAsFound(const std::string& why);
  // The members a rebuild replaces or removes: the family's, but the indexes left as they were.
  std::vector<std::string> Rewritten() const;

  RebuildRequest req_;
  RebuildReport out_;
  engine::Family family_;
  std::string folder_;
  engine::FamilyLock lock_;
  std::unique_ptr<engine::Table> table_;
  engine::TableDesign design_;
  // What the workers that read the table ahead of the open's walk made of its chain blocks
  // (verify's own judgement, engine::RecordJudge), for Classify to take a block they found
  // nothing in as it stands.
  struct ChainJudged;
  std::unique_ptr<ChainJudged> judged_;
  std::unique_ptr<SalvagedRecords> salvaged_;
  std::unique_ptr<RecordClasses> classified_;
  // The table's sort order is not one the engine knows: its keys keep the order the chain holds,
  // and its indexes over text the order their files hold (asFound_: their X and Y files).
  bool unknownOrder_ = false;
  std::vector<engine::Family::Secondary> asFound_;
  // The sum of the kept records' keys' fingerprints, where Classify kept them as they came, each
  // key once (NoteLostKeys holds an index's keys against it).
  std::optional<uint64_t> keptKeySum_;
  // The walks along the maintained X files' chains that NoteLostKeys takes their keys' sums from,
  // taken on a thread of their own while Classify reads the table.
  struct XKeyWalks;
  std::unique_ptr<XKeyWalks> xKeyWalks_;
  // The SHA-256s of the backup's files for its record, taken from the members while the rebuild
  // goes on (backup_record.h).
  std::unique_ptr<class BackupDigests> digests_;
  engine::SortedRecordFile sorted_;  // where records sorted beyond memory lie
  engine::FamilyImage image_;
  std::vector<std::string> backupNames_;  // the backup's files, by name in the recovery folder
  // Members whose backup is made at install (member name, name in the recovery folder), and those
  // of them that are hard links to the live member until the replacement commits.
  std::vector<std::pair<std::string, std::string>> deferred_, linked_;
  // The new .DB and .MB, written beside the table as temporary files until install takes them
  // over ("" for none); the destructor removes what install did not take.
  std::string staged_, stagedMb_;
};

// The companion of a side table of records (KEYVIOL.DB, PROBLEM.DB, DELETED.DB): KEYVIOLWHY.DB,
// ..., one row for each of its records, in its order: Row, Block and Slot (where the record was
// found in the table's file; blank when it was read from elsewhere), Why, and Key (keyed tables).
std::string WhyTableName(const std::string& sideTable);

// How a side table of `records` records of `recordSize` bytes is laid out, however many they are:
// in blocks of `blockKiB` (the table's) where 65,535 of them hold every record, else of the
// smallest larger size the level allows that does (4 KiB; 16 and 32 KiB at level 7, `version`
// 12); where not even 65,535 blocks of the largest do, in parts of `perFile` records each, the
// first under the side table's name and each further one under its stem and number
// (KEYVIOL2.DB, KEYVIOL3.DB, ...), each with its own companion. A companion is laid out by the same
// rule (its parts KEYVIOLWHY2.DB, ...), its rows numbered on across its parts.
struct SideLayout {
  uint8_t blockKiB = 0;
  uint64_t perFile = 0;
};
SideLayout LayOutSideTable(uint64_t records, uint32_t recordSize, uint8_t blockKiB,
                           uint8_t version);
// The most blocks a side table's file takes from now on: the format's 65,535 unless a test sets
// fewer.
void SetSideTableBlockLimit(uint32_t blocks);
// The name of part `part` (from 1) of a side table called `name`.
std::string SidePartName(const std::string& name, uint64_t part);

// A backup of a family into a recovery folder, begun: the marker kBackupIncomplete
// (engine/repair/recovery.h), then every member copied byte for byte (keeping owner, group, mode
// and times) as <stem of backupName>.<its extension>, the .DB as backupName; `names` are the
// copies. Members named in `later` are not copied: they go to `deferred` (member, backup name) for
// the caller to link or copy. On failure no copy stays (the marker does). FinishBackup flushes
// them, writes the folder's record of the table's backup (each file with its SHA-256:
// MANIFEST.txt, which a restore checks) and removes the marker: from then on the backup is whole.
engine::Status StartBackup(const engine::Family& family, const RecoveryFolder& folder,
                           const std::string& backupName, std::vector<std::string>& names,
                           const std::vector<std::string>* later = nullptr,
                           std::vector<std::pair<std::string, std::string>>* deferred = nullptr);
engine::Status FinishBackup(
    const RecoveryFolder& folder, const std::vector<std::string>& names, const std::string& table,
    const FileAttributes* like,
    const std::map<std::string, std::pair<uint64_t, std::string>>* digests = nullptr);
// The name a member of `family` has in a backup whose .DB is `backupName`.
std::string BackupNameOf(const engine::Family& family, const std::string& backupName,
                         const std::string& member);

}  // namespace engine
