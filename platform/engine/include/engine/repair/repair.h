// The repair of one table as one call: an interrupted replacement finished (or undone), the
// family verified, the findings written as VERIFY.DB into a recovery folder, and the table rebuilt
// when it is damaged (engine/repair/rebuilder.h), with what came back and what did not in one
// outcome. The command line, the library's calls, the window and the tests read that outcome; none
// of them decides it again.
//
// A caller that makes its calls one at a time (the library: TUVerifyTable, then TURebuildTable)
// runs the two stages itself, each continuing the outcome the one before left: VerifyForRepair,
// then RebuildForRepair. RepairTable is the two in turn.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "engine/base/progress.h"
#include "engine/base/status.h"
#include "engine/check/verify.h"
#include "engine/repair/rebuilder.h"
#include "engine/storage/fsys.h"

namespace engine {

struct RepairOptions {
  // A table whose structure may be borrowed for a table whose header is damaged, when no backup of
  // its own fits ("" for none).
  std::string donor;
  // Rebuild a table that verifies clean as well (else it is left untouched: no folder, no backup).
  bool force = false;
  // The recovery folder to write into; empty for a new one, made once the table is verified.
  RecoveryFolder recovery;
  // The structure to write (the library's descriptor); none: the table's own.
  std::optional<StructureToWrite> structure;
  // The side tables' names in the recovery folder.
  std::string verifyName = "VERIFY.DB";
  std::string backupName = "Backup.Db";
  std::string keyViolName = "KEYVIOL.DB";
  std::string problemName = "PROBLEM.DB";
  std::string reportName = "Rebuild.DB";
  // Bytes of records sorted in memory at a time (engine/sort.h).
  uint64_t sortMemory = SortOptions{}.memoryBudget;
};

// What a rebuild did not bring back as it was. Decided once, from the rebuild's report and the
// verification before it, when the rebuild goes through (RepairOutcome::lossless reads it).
struct RepairLosses {
  // The records the table should have given back: what its header counted, or, where the whole
  // chain contradicts that count (a wrong count, not a loss), the records the file held.
  uint64_t expected = 0;
  bool wrongCount = false;  // the header's count is contradicted by a whole chain
  uint64_t missing = 0;     // of `expected`, those that did not come back into the table
  uint64_t setAside = 0;    // key violations and problem records (in their side tables)
  uint64_t lostBlobs = 0;
  uint64_t droppedIndexes = 0;
  bool structureGuessed = false;
  // Records put back that may not be what the table held: wholly blank where the table has none
  // such (zeroed on disk), or holding other values than the old index files name.
  uint64_t suspect = 0;
  bool records() const { return missing || setAside; }
  bool none() const {
    return !records() && !lostBlobs && !droppedIndexes && !structureGuessed && !suspect;
  }
};

struct RepairOutcome {
  enum class Result : uint8_t {
    kFailed,       // not repaired: the table is as it was (`status` says why)
    kClean,        // verified clean and left untouched
    kVerified,     // verified, to be rebuilt (between the two stages)
    kRebuilt,      // rebuilt (`losses` says what did not come back)
    kInterrupted,  // the replacement had begun and failed: the next repair or opening finishes it
  };
  Result result = Result::kFailed;
  Status status;  // why it failed; OK otherwise
  // What finishing an interrupted replacement gave before the verification (a journal that this
  // program did not write is left where it is: the verification says so, and no rebuild runs).
  Status recovery;
  bool verified = false;
  Verification verification;  // what verify found, before any rebuild
  bool rebuildRan = false;
  RebuildReport report;  // the rebuild's, once it ran
  RepairLosses losses;   // once rebuilt

  bool failed() const { return result == Result::kFailed || result == Result::kInterrupted; }
  // Nothing the table held was lost: clean and left alone, or rebuilt with everything back under
  // its own structure. The one place the answer is made is repair.cpp (DecideLosses).
  bool lossless() const {
    return result == Result::kClean || (result == Result::kRebuilt && losses.none());
  }
};

// The records a rebuild takes back from the table as it stands, block by block (export reads
// them so): the chain's, and with `offChain` those it finds off the chain too (the records of
// blocks neither on the chain nor free, every record image of a block whose header was wiped, the
// whole records of a last block the file ends inside), never deleted remnants nor the images of
// unreadable blocks. `visit` is handed each in turn, with its bytes at hand until the next; it
// returns false to stop. What lies off the chain is counted whether it is visited or not.
struct OffChainRecords {
  uint64_t blocks = 0, records = 0;
};
OffChainRecords EachSalvagedRecord(const Table& t, bool offChain,
                                   const std::function<bool(const RecordPos&)>& visit);

// The findings as the side table VERIFY.DB (code, severity, file, block, offset, message) at
// `path`, in the table's code page, its files taking `like`'s owner, group and mode (verify
// --report-dir, and the repair's first stage).
Status WriteVerificationTable(const std::string& path, const Verification& v,
                              const FileAttributes* like);

// The whole repair of the table at `path`. Progress goes to `progress`: verify's phases (header,
// indexes, data), then the rebuild's (engine::Phase, engine/base/progress.h).
RepairOutcome RepairTable(const std::string& path, RepairOptions options, Progress& progress);

// Its first stage: an interrupted replacement finished, the table verified and, where it is to be
// rebuilt (damaged, or with options.force) or `keepVerification`, the findings written into the
// recovery folder (options.recovery, else a new one, handed back in `folder`). With
// `keepVerification` a file that is no table is verified (status 3), not failed.
void VerifyForRepair(const std::string& path, const RepairOptions& options, Progress& progress,
                     RepairOutcome& out, RecoveryFolder& folder, bool keepVerification = false);
// Its second stage: the table rebuilt into the recovery folder (options.recovery), and what came
// back decided. Continues `out` where VerifyForRepair left it (or a new outcome: the rebuild then
// runs without a verification of its own).
void RebuildForRepair(const std::string& path, RepairOptions options, Progress& progress,
                      RepairOutcome& out);

}  // namespace engine
