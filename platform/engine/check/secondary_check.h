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
// The most bytes a keyed table's keys are copied into for the check's look-ups (32 MiB; beyond it
// they are read from the table's blocks): tests make it small.
void SetSecondaryKeyBudget(uint64_t bytes);

}  // namespace engine
