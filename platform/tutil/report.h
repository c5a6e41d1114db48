// What a utility session did to a table, for front ends that show more than the result code
// (the command-line tool). The window does not use it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/table.h"
#include "tutil/tutil.h"
#include "tutil/verify.h"

namespace tutil {

struct RebuildCounts {
  uint64_t onChain = 0;          // live records on the chain
  uint64_t inOrphans = 0;        // live records in blocks neither on the chain nor free
  uint64_t recovered = 0;        // put back into the table
  uint64_t keyViolations = 0;    // set aside in KEYVIOL.DB
  uint64_t problems = 0;         // set aside in PROBLEM.DB (invalid values, images from unreadable blocks)
  uint64_t unreadableImages = 0; // of those, record images salvaged from unreadable blocks
  uint64_t deleted = 0;          // deleted remnants kept in DELETED.DB
  uint64_t unreadableBlocks = 0;
  uint64_t lostBlobs = 0;        // blobs that could not be read (the record keeps its leader)
};

struct SessionReport {
  std::string recoveryFolder;
  bool verified = false;
  Verification verification;
  bool rebuilt = false;
  RebuildCounts counts;
  std::string message;  // why a rebuild failed, or ""
};

// A table whose structure the session's verifications and rebuilds may borrow for a table whose
// header is damaged (after the table's own backups); "" for none. False for a handle that is not open.
bool SetStructureDonor(SessionHandle hSession, const std::string& donorPath);
// Options that open a table with its structure reconstructed where its header is damaged,
// borrowing first from its backups (RECOVERY/<file name>/*/Backup.Db, newest first), then from
// `donor` ("" for none).
engine::OpenOptions ReconstructingOptions(const std::string& tablePath, const std::string& donor);

// The report of a session for a table (false when the session has none).
bool GetSessionReport(SessionHandle hSession, const std::string& tablePath, SessionReport& out);

}  // namespace tutil
