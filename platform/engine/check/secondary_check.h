// The check of a secondary index against its table: one X record per table record, each naming
// the block (and, unkeyed, the place) that holds the record with the same values. A cross-file
// check, above the table.
#pragma once

#include "engine/base/findings.h"
#include "engine/format/index.h"
#include "engine/format/secondary.h"
#include "engine/table.h"

namespace engine {

// Returns true when the index agrees with the table; what disagrees is reported at `severity`.
// `leaves`, when given, is set to the leaf entries the X file's chain calls for in its tree
// (ExpectedLeafList, each X record's fields but the last its key), taken on the check's own walk
// of the chain; it stays empty where the index's fields do not fit the table and there is no walk.
bool CheckSecondaryAgainstTable(const Table& table, const TableFile& x, const SecondaryDef& def,
                                Severity severity, Reporter& rep,
                                std::optional<EntryList>* leaves = nullptr);
// The most bytes a keyed table's keys are copied into for the check's look-ups (32 MiB; beyond it
// they are read from the table's blocks): tests make it small.
void SetSecondaryKeyBudget(uint64_t bytes);

}  // namespace engine
