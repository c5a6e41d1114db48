// The repair sequence of the window (restart the session, verify, count, describe, rebuild) as
// one call for the library's tests, through the library's calls, with the whole outcome of the
// repair they make (engine/repair/repair.h) as the session kept it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/check/verify.h"
#include "engine/repair/rebuilder.h"
#include "engine/repair/repair.h"
#include "tutil/tutil.h"

namespace pxtest {

struct RepairReport {
  std::string recoveryFolder;
  engine::Verification verification;  // what the verification found, before the rebuild
  engine::RebuildCounts counts;
  std::string message;                // why the rebuild failed, or ""
  std::vector<std::string> notes;     // the rebuild report's notes
  std::vector<std::string> lostKeys;  // the keys the old indexes name that did not come back
  uint64_t lostKeyCount = 0;
  engine::RebuildPhase phase =
      engine::RebuildPhase::kPreconditions;  // where it failed, kDone when through
  bool changed = false;                      // failed after the replacement had begun
  engine::RepairOutcome outcome;             // all of it
};

struct RepairRun {
  tutil::Result verify = 0, count = 0, fill = 0,
                rebuild = 0xFFFF;  // rebuild stays 0xFFFF when not reached
  uint32_t status = 0;
  RepairReport report;
  bool rebuilt() const { return rebuild == 0; }
};

// Starts the engine when needed. verifyOnly stops after the verification. A sortMemory other than
// 0 is the rebuild's budget for its sort.
RepairRun RunRepair(const std::string& table, bool verifyOnly = false, uint64_t sortMemory = 0);

// Every file of a directory (recursively, but not RECOVERY) with its bytes.
std::map<std::string, std::vector<uint8_t>> Snapshot(const std::string& dir);

}  // namespace pxtest
