// The repair sequence of the window (restart the session, verify, count, describe, rebuild) as
// one call for the library's tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tutil/report.h"
#include "tutil/tutil.h"

namespace pxtest {

struct RepairRun {
  tutil::Result verify = 0, count = 0, fill = 0, rebuild = 0xFFFF;  // rebuild stays 0xFFFF when not reached
  uint32_t status = 0;
  tutil::SessionReport report;
  bool rebuilt() const { return rebuild == 0; }
};

// Starts the engine when needed. verifyOnly stops after the verification.
RepairRun RunRepair(const std::string& table, bool verifyOnly = false);

// Every file of a directory (recursively, but not RECOVERY) with its bytes.
std::map<std::string, std::vector<uint8_t>> Snapshot(const std::string& dir);

}  // namespace pxtest
