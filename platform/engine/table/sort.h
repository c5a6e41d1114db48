// Records put in key order within a bounded memory: the rebuild's sort of what it salvaged when
// the records do not come in key order already (blocks off the chain, a chain out of order).
//
// Records whose bytes fit the budget are sorted where they lie. Beyond it, an external merge sort:
// runs of whole records (each with its place in the input, so that equal keys keep their order)
// are sorted in memory and written to temporary files in a folder, then merged into one file of
// the records in key order. That file is mapped (in pieces where the address space has no room for
// it whole) and its name removed at once, so nothing stays on disk once it is closed; the records
// then point into it, and their bytes are read by positioned reads (Reread), so that a walk over
// them in order reads it forward and no page of the mapping is held.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/base/status.h"
#include "engine/format/collation.h"
#include "engine/storage/fileio.h"

namespace engine {

struct SortOptions {
  uint64_t memoryBudget = 16u << 20;  // bytes of records sorted in memory at a time
  std::string folder;                 // where the runs go (with its trailing separator)
  // Called with each record before its bytes are read (a mapped table's resident budget).
  std::function<void(const uint8_t*)> touch;
  // Where a record's bytes are read for a run (the record itself without it): a mapped table's
  // by positioned reads (TableFile::Reread), so that the sort holds none of its pages.
  std::function<const uint8_t*(const uint8_t*)> read;
  // Called before each run is copied from the input: what was read before is not read again (a
  // mapped table may give its pages back), so the input holds about a run's worth at a time.
  std::function<void()> release;
};

// The file a sort beyond memory leaves its records in (empty after a sort in memory).
class SortedRecordFile {
 public:
  bool Holds(const uint8_t* p) const;
  // The bytes of the record `p` names (Holds), read now by a positioned read of the file and
  // the records after it: valid until two more records were read (p itself where the file gave
  // fewer bytes than it holds).
  const uint8_t* Reread(const uint8_t* p) const;
  // Gives back the pages of the mapping a reader by pointer made resident (Reread makes none).
  void ReleaseResident() const;

 private:
  friend Status SortByKey(std::vector<const uint8_t*>&, const KeyLayout&, uint32_t,
                          const SortOptions&, SortedRecordFile&);
  FileBytes bytes_;
  uint32_t recordSize_ = 0;
  // Two stretches of the file read last (at offsets `from`, `to` past the end), the one read
  // from last named by `latest`: a record read stays while the next one is read into the other.
  struct Stretch {
    uint64_t from = 0, to = 0;
    Bytes bytes;
  };
  uint64_t stretch_ = 0;  // the bytes read at a time (at least a record)
  mutable Stretch stretches_[2];
  mutable int latest_ = 0;
};

// Puts `records` (images of recordSize bytes) in key order, stable. Beyond the budget they end up
// pointing into `out`, which must outlive their use. The run files are removed whatever happens;
// on failure `records` may be empty.
Status SortByKey(std::vector<const uint8_t*>& records, const KeyLayout& key, uint32_t recordSize,
                 const SortOptions& options, SortedRecordFile& out);

}  // namespace engine
