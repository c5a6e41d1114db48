// Records of one size put in key order within a bounded memory, given one at a time and handed
// back in order, equal keys in the order they were given.
//
// What fits the budget is sorted in memory. Beyond it, an external merge sort: runs of whole
// records (each with its place in the input) are sorted in memory and written to temporary files
// in a folder, then merged as they are handed back, through a buffer of each run. On a machine of
// more than one processor each full run is sorted and written on a thread of its own while the
// next fills (a second buffer of the budget's size). The run files are removed when the sorter
// goes, whatever happened.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/status.h"
#include "engine/format/collation.h"
#include "engine/storage/fileio.h"
#include "engine/storage/fsys.h"

namespace engine {

class RecordSorter {
 public:
  // `key` must outlive the sorter. `folder` (with its trailing separator) takes the runs.
  RecordSorter(const KeyLayout& key, uint32_t recordSize, uint64_t memoryBudget,
               std::string folder);
  ~RecordSorter();
  RecordSorter(const RecordSorter&) = delete;
  RecordSorter& operator=(const RecordSorter&) = delete;

  // Room for the first `records` records (at most a run's), so that the run's buffer is not
  // grown by copies.
  void Reserve(uint64_t records);
  // Copies a record in (recordSize bytes); a full run is sorted and written first.
  Status Add(const uint8_t* record);
  // The records of `sizes.size()` stretches of the input given at once, on up to `workers`
  // threads: make(part, add) hands the `sizes[part]` records of a stretch to `add` in order, each
  // stretch on one thread, every worker filling and writing runs of its own (the memory of one
  // run shared among them). They come out in the order they would had each been given to Add in
  // turn, stretch after stretch. Only for a sorter given nothing yet; with one worker, or records
  // that fit one run, it is Add of each.
  using Adder = std::function<Status(const uint8_t*)>;
  Status AddParts(const std::vector<uint64_t>& sizes, unsigned workers,
                  const std::function<Status(size_t part, const Adder& add)>& make);
  // Records given so far, and how many make a run.
  uint64_t count() const { return count_; }
  size_t perRun() const { return perRun_; }
  // Hands every record to `each` in key order (once; the sorter is spent after it). The bytes
  // handed are valid until `each` returns.
  Status Drain(const std::function<Status(const uint8_t*)>& each);

 private:
  // The entries of `entries` by key (their places in it).
  std::vector<uint32_t> SortedOrder(const Bytes& entries) const;
  // The full buffer made a run: sorted and written on the thread, or here.
  Status WriteRun();
  // Sorts `entries` and writes them as the run file `path` through a buffer of `buffer` bytes;
  // `run` set to it once written whole.
  Status SortAndWrite(const Bytes& entries, const std::string& path, std::string& run,
                      size_t buffer = FileSystem::kAppendBuffer) const;
  // Until the run on the thread is written; how that went (its file is one of the runs then).
  Status Settle();
  struct Pending;
  const KeyLayout& key_;
  uint32_t recordSize_, entrySize_;
  uint64_t budget_;
  size_t perRun_;
  std::string folder_;
  Bytes buffer_;  // the run being filled: entries of the record and its place (LE32)
  uint64_t count_ = 0;
  // The first key part's bytes of the first record given, and how many of them every record
  // given since shares (for the merge's prefixes).
  Bytes firstPart_;
  uint32_t common_ = 0;
  std::vector<std::string> runs_;
  std::unique_ptr<Pending> pending_;  // the run being sorted and written on a thread
  Bytes spare_;                       // the buffer of the run written last, filled again
};

}  // namespace engine
