/*
 * Sorts pointers to fixed-size records by key, stably, in memory when the records fit the budget
 * and through files when they do not. In the second case SortByKey copies the records into sorted
 * runs, each entry carrying its input place, and merges them through RunReaders and a heap into
 * one file mapped by `out`. The pointers in `records` then lead into that mapping, so `out` has to
 * outlive their use. Touch and ReleaseResident let a reader of the mapping give its pages back as
 * it goes.
 */
#include "engine/sort.h"


#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <queue>

#include "engine/storage/fsys.h"
#include "engine/storage/native.h"
#include "engine/storage/replace.h"

namespace engine {

namespace {

constexpr uintptr_t kPage = 4096;

// A run on disk: entries of the record's bytes followed by its place in the input (LE32), read
// forward through a buffer of whole entries.
class RunReader {
 public:
  RunReader(std::string path, uint32_t entrySize, size_t bufferEntries)
      : path_(std::move(path)), entrySize_(entrySize), buffer_(size_t{entrySize} * std::max<size_t>(bufferEntries, 1)) {}
  ~RunReader() {
    if (fd_ >= 0) native::Close(fd_);
  }
  // Loads the first buffer through Next, so entry() can be read at once unless done() holds.
  Status Open() {
    fd_ = native::Open(path_, native::kRead);
    return fd_ < 0 ? Status::IOError(path_ + ": " + std::strerror(errno)) : Next();
  }
  bool done() const { return at_ >= filled_; }
  const uint8_t* entry() const { return buffer_.data() + at_; }
  Status Next() {
    // With 20-byte entries and 60 bytes filled, at_ goes 0, 20, 40, and the next call refills. A
    // refill overwrites the buffer, so a pointer from entry() holds only until Next.
    if (at_ + entrySize_ < filled_) {
      at_ += entrySize_;
      return Status::OK();
    }
    at_ = filled_ = 0;
    const long n = ReadFully(fd_, buffer_.data(), buffer_.size());
    if (n < 0) return Status::IOError(path_ + ": " + std::strerror(errno));
    filled_ = static_cast<size_t>(n);
    if (filled_ % entrySize_ != 0) return Status::IOError(path_ + ": a run ends inside an entry");
    return Status::OK();
  }

 private:
  std::string path_;
  uint32_t entrySize_;
  Bytes buffer_;
  int fd_ = -1;
  size_t at_ = 0, filled_ = 0;
};

uint32_t PlaceOf(const uint8_t* entry, uint32_t recordSize) { return GetLE32(entry + recordSize); }

}  // namespace

bool SortedRecordFile::Holds(const uint8_t* p) const {
  const ByteView v = bytes_.view();
  return !v.empty() && p >= v.data() && p < v.data() + v.size();
}

void SortedRecordFile::Touch(const uint8_t* p) const {
  if (!bytes_.mapped()) return;
  const uintptr_t page = reinterpret_cast<uintptr_t>(p) & ~(kPage - 1);
  if (page == lastPage_) return;
  // What is counted is page changes, not distinct pages: going back and forth between two pages
  // adds kPage each time.
  lastPage_ = page;
  seen_ += kPage;
  if (seen_ > budget_) ReleaseResident();
}

void SortedRecordFile::ReleaseResident() const {
  bytes_.ReleaseResident();
  seen_ = 0;
}

Status SortByKey(std::vector<const uint8_t*>& records, const KeyLayout& key, uint32_t rs, const SortOptions& options,
                 SortedRecordFile& out) {
  out = SortedRecordFile{};
  auto touch = [&](const uint8_t* r) {
    if (options.touch) options.touch(r);
  };
  const uint64_t budget = std::max<uint64_t>(options.memoryBudget, uint64_t{rs} * 2);
  if (uint64_t{rs} * records.size() <= budget) {
    std::stable_sort(records.begin(), records.end(),
                     [&](const uint8_t* a, const uint8_t* b) { return CompareKeys(key, a, b) < 0; });
    return Status::OK();
  }
  if (records.size() > UINT32_MAX) return Status::InvalidArgument("too many records to sort");

  // The runs, each sorted in memory and written whole.
  const uint32_t entrySize = rs + 4;
  // An rs of 96 and a budget of 1,000,000 give 100-byte entries and runs of 10,000, so 25,000
  // records make runs of 10,000, 10,000 and 5,000.
  const size_t perRun = static_cast<size_t>(std::max<uint64_t>(budget / entrySize, 1));
  std::vector<std::string> runs;
  // Removes the runs on every return, failures included; a name is listed before its file is
  // written, so a half-written run goes too.
  struct Cleanup {
    std::vector<std::string>& runs;
    ~Cleanup() {
      for (const auto& r : runs) (void)Files().Remove(r);
    }
  } cleanup{runs};
  {
    // This scope frees the run buffer before the merge allocates its own.
    Bytes buffer;
    std::vector<uint32_t> order;
    for (size_t first = 0; first < records.size(); first += perRun) {
      const size_t count = std::min(perRun, records.size() - first);
      if (options.release) options.release();
      buffer.resize(count * entrySize);
      order.resize(count);
      for (size_t i = 0; i < count; ++i) {
        touch(records[first + i]);
        std::memcpy(&buffer[i * entrySize], records[first + i], rs);
        // The place counts over the whole input, not within the run, so the merge can order equal
        // keys from different runs.
        PutLE32(&buffer[i * entrySize + rs], static_cast<uint32_t>(first + i));
        order[i] = static_cast<uint32_t>(i);
      }

      // Within a run the entries are in input order already: a stable sort keeps equal keys so.
      std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return CompareKeys(key, &buffer[size_t{a} * entrySize], &buffer[size_t{b} * entrySize]) < 0;
      });
      runs.push_back(TemporaryName(options.folder, "SORT.RUN"));
      const Status s = Files().WriteNewFileBy(runs.back(), [&](FileSystem::Appender& file) {
        for (uint32_t i : order)
          if (Status a = file.Append(ByteView(&buffer[size_t{i} * entrySize], entrySize)); !a.ok()) return a;
        return Status::OK();
      });
      if (!s.ok()) return s;
    }
  }
  const size_t total = records.size();
  records.clear();
  records.shrink_to_fit();  // the runs hold the records now

  // The merge, into one file of the records in key order.
  std::vector<std::unique_ptr<RunReader>> readers;
  // Half the budget is shared among the readers, with at least 64 entries each: 1,000,000 bytes,
  // three runs and 100-byte entries give 1,666.
  const size_t bufferEntries = std::max<size_t>(budget / 2 / runs.size() / entrySize, 64);
  for (const auto& r : runs) {
    readers.push_back(std::make_unique<RunReader>(r, entrySize, bufferEntries));
    if (Status s = readers.back()->Open(); !s.ok()) return s;
  }
  // The heap's order: the smallest head on top, of equal keys the one that came first.
  auto later = [&](size_t a, size_t b) {
    const uint8_t* x = readers[a]->entry();
    const uint8_t* y = readers[b]->entry();
    const int c = CompareKeys(key, x, y);
    return c != 0 ? c > 0 : PlaceOf(x, rs) > PlaceOf(y, rs);
  };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heads(later);
  for (size_t i = 0; i < readers.size(); ++i)
    if (!readers[i]->done()) heads.push(i);
  const std::string sorted = TemporaryName(options.folder, "SORTED");
  size_t written = 0;
  Status merged = Files().WriteNewFileBy(sorted, [&](FileSystem::Appender& file) {
    while (!heads.empty()) {
      const size_t i = heads.top();
      // The heap compares readers by their current entry, so a reader must be out of the heap
      // before Next changes it; pushing it again finds its new position.
      heads.pop();
      if (Status s = file.Append(ByteView(readers[i]->entry(), rs)); !s.ok()) return s;
      ++written;
      if (Status s = readers[i]->Next(); !s.ok()) return s;
      if (!readers[i]->done()) heads.push(i);
    }
    return Status::OK();
  });
  readers.clear();
  if (merged.ok() && written != total) merged = Status::IOError(sorted + ": the merge lost records");
  if (merged.ok()) merged = FileBytes::Map(sorted, out.bytes_);
  (void)Files().Remove(sorted);  // a mapping keeps its file; nothing stays on disk after it
  if (!merged.ok()) return merged;
  // The pointers made below reach up to rs * total, so a shorter mapping has to be refused first.
  if (out.bytes_.view().size() != uint64_t{rs} * total) return Status::IOError(sorted + ": the merged file is cut short");
  out.budget_ = budget;
  records.reserve(total);
  for (size_t i = 0; i < total; ++i) records.push_back(out.bytes_.view().data() + i * rs);
  return Status::OK();
}

}  // namespace engine
