// The repair of one table as one call: an interrupted replacement finished (or undone), the
// family verified, the findings written as VERIFY.DB into a new recovery folder, and the table
// rebuilt when it is damaged (engine/repair/rebuilder.h), with what came back and what did not in
// one outcome. The command line, the library's calls and the tests read that outcome; none of them
// decides it again.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/base/progress.h"
#include "engine/base/status.h"
#include "engine/check/verify.h"
#include "engine/repair/rebuilder.h"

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

struct RepairOutcome {
  // How far the repair came.
  enum class Stage : uint8_t {
    kRecovery,  // the interrupted replacement could not be finished: nothing verified
    kVerify,    // the table could not be verified
    kVerified,  // verified clean and left untouched
    kRebuild,   // the rebuild ran (report.rebuilt() says whether it went through)
  };
  Stage stage = Stage::kRecovery;
  Status status;              // OK unless it failed; the rebuild's status once it ran
  Verification verification;  // what verify found, before any rebuild
  RebuildReport report;       // the rebuild's, once it ran
  bool failed() const { return !status.ok(); }
};

// Repairs the table at `path`. Progress goes to `progress`: verify's phases (0 header, 1 indexes,
// 2 data), then the rebuild's (8).
RepairOutcome RepairTable(const std::string& path, RepairOptions options, Progress& progress);

}  // namespace engine
