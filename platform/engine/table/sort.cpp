#include "engine/table/sort.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include "engine/format/record_sorter.h"
#include "engine/storage/fsys.h"
#include "engine/storage/native.h"
#include "engine/storage/replace.h"

namespace engine {

bool SortedRecordFile::Holds(const uint8_t* p) const { return bytes_.OffsetOf(p) >= 0; }

const uint8_t* SortedRecordFile::Reread(const uint8_t* p) const {
  const int64_t at = bytes_.OffsetOf(p);
  if (at < 0 || recordSize_ == 0) return p;
  const uint64_t offset = static_cast<uint64_t>(at);
  for (int k : {latest_, 1 - latest_}) {
    const Stretch& s = stretches_[k];
    if (offset >= s.from && offset + recordSize_ <= s.to) {
      latest_ = k;
      return s.bytes.data() + (offset - s.from);
    }
  }
  // The record and those after it, into the stretch not read from last.
  Stretch& s = stretches_[1 - latest_];
  const uint64_t n =
      std::min<uint64_t>(std::max<uint64_t>(stretch_, recordSize_), bytes_.size() - offset);
  s.bytes.resize(static_cast<size_t>(n));
  if (n < recordSize_ || !bytes_.ReadAt(offset, s.bytes.size(), s.bytes.data())) {
    s.from = s.to = 0;
    return p;
  }
  s.from = offset;
  s.to = offset + n;
  latest_ = 1 - latest_;
  return s.bytes.data();
}

void SortedRecordFile::ReleaseResident() const { bytes_.ReleaseResident(); }

Status SortByKey(std::vector<const uint8_t*>& records, const KeyLayout& key, uint32_t rs,
                 const SortOptions& options, SortedRecordFile& out) {
  out = SortedRecordFile{};
  auto touch = [&](const uint8_t* r) {
    if (options.touch) options.touch(r);
  };
  const uint64_t budget = std::max<uint64_t>(options.memoryBudget, uint64_t{rs} * 2);
  if (uint64_t{rs} * records.size() <= budget) {
    std::stable_sort(records.begin(), records.end(), [&](const uint8_t* a, const uint8_t* b) {
      return CompareKeys(key, a, b) < 0;
    });
    return Status::OK();
  }
  if (records.size() > UINT32_MAX) return Status::InvalidArgument("too many records to sort");

  // The runs, then their merge into one file of the records in key order.
  RecordSorter sorter(key, rs, budget, options.folder);
  sorter.Reserve(records.size());
  for (size_t i = 0; i < records.size(); ++i) {
    if (i % sorter.perRun() == 0 && options.release) options.release();
    touch(records[i]);
    if (Status s = sorter.Add(options.read ? options.read(records[i]) : records[i]); !s.ok())
      return s;
  }
  const size_t total = records.size();
  records.clear();
  records.shrink_to_fit();  // the runs hold the records now
  const std::string sorted = TemporaryName(options.folder, "SORTED");
  size_t written = 0;
  // Mapped and removed at once (the mapping keeps it): not flushed to the disk.
  Status merged = Files().WriteNewFileBy(
      sorted,
      [&](FileSystem::Appender& file) {
        return sorter.Drain([&](const uint8_t* r) {
          ++written;
          return file.Append(ByteView(r, rs));
        });
      },
      nullptr, FileSystem::kAppendBuffer, nullptr, FileSystem::Keep::kScratch);
  if (!merged.ok()) return merged;  // a file that stood under its name is not ours to remove
  if (written != total) merged = Status::IOError(sorted + ": the merge lost records");
  // The list's room first, then the mapping, in pieces where the address space has no room for
  // it whole (a 32-bit process): a record lies whole in one of them, at an address that stays.
  if (merged.ok()) records.reserve(total);
  if (merged.ok()) merged = FileBytes::Map(sorted, out.bytes_, nullptr, /*inPieces=*/true);
  (void)Files().Remove(sorted);  // a mapping keeps its file; nothing stays on disk after it
  if (!merged.ok())
    return merged.Reworded(
        "the " + std::to_string(total) + " records in key order (" +
        std::to_string(uint64_t{rs} * total) +
        " bytes) found no room in this program's memory beside the table: " + merged.message());
  if (out.bytes_.size() != uint64_t{rs} * total)
    return Status::IOError(sorted + ": the merged file is cut short");
  out.recordSize_ = rs;
  out.stretch_ = std::min<uint64_t>(budget / 8, 256u << 10);  // at most 256 KiB a read
  for (size_t i = 0; i < total; ++i) {
    const uint8_t* r = out.bytes_.At(uint64_t{i} * rs, rs);
    if (!r) return Status::IOError(sorted + ": the merged file is cut short");
    records.push_back(r);
  }
  return Status::OK();
}

}  // namespace engine
