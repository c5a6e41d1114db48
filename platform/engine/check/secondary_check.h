// The check of a secondary index against its table: one X record per table record, each naming
// the block (and, unkeyed, the place) that holds the record with the same values. A cross-file
// check, above the table.
#pragma once

#include "engine/base/findings.h"
#include "engine/format/secondary.h"
#include "engine/table.h"

namespace engine {

// Returns true when the index agrees with the table; what disagrees is reported at `severity`.
bool CheckSecondaryAgainstTable(const Table& table, const TableFile& x, const SecondaryDef& def,
                                Severity severity, Reporter& rep);

}  // namespace engine
