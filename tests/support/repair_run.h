// The repair sequence of the window (restart the session, verify, count, describe, rebuild) as
// one call for the library's tests: the first three through the library's calls, the rebuild
// through the core they end in (tutil/rebuilder.h), whose whole report the tests read.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "engine/repair/rebuilder.h"
#include "tutil/tutil.h"
#include "engine/check/verify.h"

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
};

struct RepairRun {
  tutil::Result verify = 0, count = 0, fill = 0,
                rebuild = 0xFFFF;  // rebuild stays 0xFFFF when not reached
  uint32_t status = 0;
  RepairReport report;
  bool rebuilt() const { return rebuild == 0; }
};

// Starts the engine when needed. verifyOnly stops after the verification; without findings the
// verification is not run a second time for report.verification (for a test of what the calls
// report while they run). A sortMemory other than 0 is the rebuild's budget for its sort.
RepairRun RunRepair(const std::string& table, bool verifyOnly = false, bool findings = true,
                    uint64_t sortMemory = 0);

// Every file of a directory (recursively, but not RECOVERY) with its bytes.
std::map<std::string, std::vector<uint8_t>> Snapshot(const std::string& dir);

}  // namespace pxtest
