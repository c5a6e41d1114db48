// Writing one record of an existing table: the edit a data-access post makes.
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/status.h"
#include "engine/table.h"

namespace engine {

// How many posts were written in place and how many by rewriting the family (since start).
struct PostCounts {
  uint64_t inPlace = 0, rewritten = 0;
};
PostCounts PostCounters();

// Replaces record `index` of t.records() with `bytes` (or adds it when index < 0), keeping the
// table's order, its primary index and every maintained secondary index in step. A keyed
// record whose key another record has is refused (KeyViolation) and nothing changes. Runs under
// the family's exclusive lock (Locked when another process holds it for the whole wait); when the
// table on disk is no longer the one `t` was read from, nothing is written (Conflict: read the
// table again and repeat). All or nothing on disk: an interrupted write is finished or undone the
// next time the table is opened (RecoverReplacement).
Status PostRecord(const Table& t, int64_t index, const Bytes& bytes);
// An interrupted write of the table (a post or a rebuild cut off) finished or undone, so that the
// family reads whole before a table object reads it (engine/storage/replace.h: RecoverReplacement).
Status FinishInterruptedWrite(const std::string& tablePath);

}  // namespace engine
