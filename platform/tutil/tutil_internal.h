// Shared pieces of the library's sources.
#pragma once

#include <string>
#include <vector>

#include "engine/base/status.h"
#include "engine/repair/recovery.h"
#include "engine/repair/repair.h"
#include "engine/table.h"
#include "tutil/tutil.h"

namespace tutil {

// The repair's pieces the library's calls are adapters over.
using engine::Rebuilder;
using engine::RebuildReport;
using engine::RebuildRequest;
using engine::ReconstructingOptions;
using engine::RecoveryFolder;

// A file name's extension (after its last dot, "" for none) and the rest before it.
inline std::string Ext(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? "" : name.substr(dot + 1);
}
inline std::string Stem(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(0, dot);
}

bool IsOpenSession(SessionHandle h);
// Records an engine error for a failed status (engine::ResultOf, with `fallback`).
Result FailFromStatus(Result fallback, const engine::Status& s, const std::string& table);

// The recovery folder a session made for a table (empty for none yet), and keeping one it made
// (held until the session ends). A session's verification and rebuild of a table write into the
// same folder.
RecoveryFolder SessionRecoveryFolder(SessionHandle h, const std::string& tablePath);
bool KeepSessionRecoveryFolder(SessionHandle h, const std::string& tablePath,
                               const RecoveryFolder& folder);
// The repair of a table a session's calls make, as far as they came: TUVerifyTable keeps the first
// stage's outcome (engine/repair/repair.h), TURebuildTable continues it.
bool KeepSessionRepair(SessionHandle h, const std::string& tablePath,
                       const engine::RepairOutcome& outcome);
bool SessionRepair(SessionHandle h, const std::string& tablePath, engine::RepairOutcome& outcome);
// The bytes of records a rebuild sorts in memory at a time (0: the engine's budget): for tests of a
// sort beyond memory through the library's calls.
void SetRebuildSortMemory(uint64_t bytes);
uint64_t RebuildSortMemory();
// The summary of the session's last rebuild of a table (TUGetRebuildSummary).
bool KeepSessionRebuildSummary(SessionHandle h, const std::string& tablePath,
                               const std::vector<uint8_t>& summary);
bool SessionRebuildSummary(SessionHandle h, const std::string& tablePath,
                           std::vector<uint8_t>& summary);

// A plain file name (no folder part), as the side-table names must be.
bool IsPlainSideTableName(const char* name);

}  // namespace tutil
