// Shared pieces of the library's sources.
#pragma once

#include <string>

#include "engine/status.h"
#include "tutil/tutil.h"

namespace tutil {

bool IsOpenSession(SessionHandle h);
// Records an engine error for a failed status: NotFound -> table not found, NotATable -> not a
// table, Corruption -> structure damaged, IOError -> I/O error, else the fallback.
Result FailFromStatus(Result fallback, const engine::Status& s, const std::string& table);

}  // namespace tutil
