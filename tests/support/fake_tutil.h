// A recording double of the table utility library, linked in place of the real one: every call
// is recorded with its arguments and answered from a script.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tutil/tutil.h"

namespace faketutil {

struct Call {
  std::string name;
  std::vector<std::string> args;  // as text; pointers as "null" / "set", strings as themselves
  std::vector<uint8_t>
      desc;  // the descriptor's 682 bytes (fill: before the call; rebuild: as given)
  std::vector<uint64_t> blockSizes;  // sizes of the seven descriptor blocks (0 = null member)
};

struct Script {
  tutil::Result init = 0, exit = 0, verify = 0, count = 0, fill = 0, rebuild = 0, curProps = 0,
                summary = 0;
  // What TUGetRebuildSummary hands back (tutil.h): all zero is a rebuild that lost nothing.
  std::vector<uint8_t> summaryBytes = std::vector<uint8_t>(tutil::kRebuildSummarySize, 0);
  // A table's own summary, where it has one (by its path).
  std::map<std::string, std::vector<uint8_t>> summaryOf;
  uint16_t counts[7] = {5, 1, 0, 0, 0, 2, 3};
  uint32_t verifyStatus = 0;
  // When set, answers instead of the fixed results above (nothing: use them).
  std::function<std::optional<tutil::Result>(const std::string& call, const std::string& table)>
      answer;
  // Runs inside every call after it is recorded (e.g. to send progress reports).
  std::function<void(const std::string& call)> during;
};

extern std::vector<Call> calls;
extern Script script;
void Reset();
std::vector<std::string> CallNames();
// How many sessions are open in the double.
int OpenSessions();

}  // namespace faketutil
