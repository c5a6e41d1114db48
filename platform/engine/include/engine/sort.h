// Records put in key order within a bounded memory: the rebuild's sort of what it salvaged when
// the records do not come in key order already (blocks off the chain, a chain out of order).
//
// Records whose bytes fit the budget are sorted where they lie. Beyond it, an external merge sort:
// runs of whole records (each with its place in the input, so that equal keys keep their order)
// are sorted in memory and written to temporary files in a folder, then merged into one file of
// the records in key order. That file is mapped and its name removed at once, so nothing stays on
// disk once it is closed; the records then point into it, and a walk over them in order reads it
// forward.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/format/collation.h"
#include "engine/base/status.h"
#include "engine/storage/fileio.h"

namespace engine {

struct SortOptions {
  uint64_t memoryBudget = 16u << 20;  // bytes of records sorted in memory at a time
  std::string folder;                 // where the runs go (with its trailing separator)
  // Called with each record before its bytes are read (a mapped table's resident budget).
  std::function<void(const uint8_t*)> touch;
  // Called before each run is copied from the input: what was read before is not read again (a
  // mapped table may give its pages back), so the input holds about a run's worth at a time.
  std::function<void()> release;
};

// The file a sort beyond memory leaves its records in (empty after a sort in memory).
class SortedRecordFile {
 public:
  bool Holds(const uint8_t* p) const;
  // Counts a record read from the file: its pages are given back once `budget` bytes of it were
  // read since the last time, so walks over it in order hold about that much.
  void Touch(const uint8_t* p) const;
  void ReleaseResident() const;

 private:
  friend Status SortByKey(std::vector<const uint8_t*>&, const KeyLayout&, uint32_t,
                          const SortOptions&, SortedRecordFile&);
  FileBytes bytes_;
  uint64_t budget_ = 0;
  mutable uintptr_t lastPage_ = 0;
  mutable uint64_t seen_ = 0;
};

// Puts `records` (images of recordSize bytes) in key order, stable. Beyond the budget they end up
// pointing into `out`, which must outlive their use. The run files are removed whatever happens;
// on failure `records` may be empty.
Status SortByKey(std::vector<const uint8_t*>& records, const KeyLayout& key, uint32_t recordSize,
                 const SortOptions& options, SortedRecordFile& out);

}  // namespace engine
