#include "engine/format/record_sorter.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "engine/base/coding.h"
#include "engine/base/worker.h"
#include "engine/storage/fsys.h"
#include "engine/storage/native.h"
#include "engine/storage/replace.h"

namespace engine {

namespace {

// A run on disk: entries of the record's bytes followed by its place in the input (LE32), read
// forward through a buffer of whole entries.
class RunReader {
 public:
  RunReader(std::string path, uint32_t entrySize, size_t bufferEntries)
      : path_(std::move(path)),
        entrySize_(entrySize),
        buffer_(size_t{entrySize} * std::max<size_t>(bufferEntries, 1)) {}
  ~RunReader() {
    if (fd_ >= 0) (void)native::Close(fd_);
  }
  Status Open() {
    const Status s = native::Open(path_, native::kRead, fd_);
    return !s.ok() ? Status::FromSystemError(path_, s.systemError()) : Next();
  }
  bool done() const { return at_ >= filled_; }
  const uint8_t* entry() const { return buffer_.data() + at_; }
  Status Next() {
    if (at_ + entrySize_ < filled_) {
      at_ += entrySize_;
      return Status::OK();
    }
    at_ = filled_ = 0;
    const long n = ReadFully(fd_, buffer_.data(), buffer_.size());
    if (n < 0) return Status::FromSystemError(path_, errno);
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

}  // namespace

// The budget is raised to at least two records and a run holds at least one. For example, 96-byte
// records make 100-byte entries, so a budget of 1000 gives runs of 10. The SIZE_MAX bound keeps
// perRun_ * entrySize_ from overflowing.
RecordSorter::RecordSorter(const KeyLayout& key, uint32_t recordSize, uint64_t memoryBudget,
                           std::string folder)
    : key_(key),
      recordSize_(recordSize),
      entrySize_(recordSize + 4),
      budget_(std::max<uint64_t>(memoryBudget, uint64_t{recordSize} * 2)),
      perRun_(static_cast<size_t>(
          std::min<uint64_t>(std::max<uint64_t>(budget_ / entrySize_, 1), SIZE_MAX / entrySize_))),
      folder_(std::move(folder)) {}

// A run on its thread: the entries handed over, and what became of them.
struct RecordSorter::Pending {
  Bytes entries;
  std::string run;  // its file, once written whole
  Worker worker;    // sorting and writing them; its Status is the run's
};

RecordSorter::~RecordSorter() {
  (void)Settle();
  for (const auto& r : runs_) (void)Files().Remove(r);
}

void RecordSorter::Reserve(uint64_t records) {
  buffer_.reserve(static_cast<size_t>(std::min<uint64_t>(records, perRun_)) * entrySize_);
}

Status RecordSorter::Add(const uint8_t* record) {
  if (count_ == UINT32_MAX) return Status::InvalidArgument("too many records to sort");
  if (buffer_.size() / entrySize_ == perRun_)
    if (Status s = WriteRun(); !s.ok()) return s;
  if (!key_.parts.empty()) {
    const KeyLayout::Part& first = key_.parts.front();
    const uint8_t* part = record + first.offset;
    if (count_ == 0) {
      firstPart_.assign(part, part + first.size);
      common_ = first.size;
    }
    while (common_ > 0 && std::memcmp(part, firstPart_.data(), common_) != 0) --common_;
  }
  const size_t at = buffer_.size();
  buffer_.resize(at + entrySize_);
  std::memcpy(&buffer_[at], record, recordSize_);
  PutLE32(&buffer_[at + recordSize_], static_cast<uint32_t>(count_++));
  return Status::OK();
}

Status RecordSorter::AddParts(const std::vector<uint64_t>& sizes, unsigned workers,
                              const std::function<Status(size_t part, const Adder& add)>& make) {
  uint64_t total = 0;
  std::vector<uint64_t> first;  // the place of each stretch's first record
  for (uint64_t n : sizes) {
    first.push_back(total);
    total += n;
  }
  if (count_ + total > UINT32_MAX) return Status::InvalidArgument("too many records to sort");
  workers = static_cast<unsigned>(std::min<size_t>(workers, sizes.size()));
  if (count_ != 0 || workers < 2 || total <= perRun_) {
    for (size_t p = 0; p < sizes.size(); ++p)
      if (Status s = make(p, [this](const uint8_t* r) { return Add(r); }); !s.ok()) return s;
    return Status::OK();
  }
  // Each worker's runs: its share of the two runs' worth of memory Add takes (a run and the one
  // written beside it).
  const size_t perRun = std::max<size_t>(1, 2 * perRun_ / workers);
  std::mutex held;  // runs_ and `failed`
  Status failed;
  std::atomic<size_t> next{0};
  struct Seen {
    Bytes firstPart;  // of the first record it was given, and how much every one since shares
    uint32_t common = 0;
    bool any = false;
  };
  std::vector<Seen> seen(workers);
  auto work = [&](unsigned w) {
    Seen& mine = seen[w];
    Bytes buffer;
    auto written = [&]() -> Status {
      if (buffer.empty()) return Status::OK();
      std::string run;
      // Through a buffer of a quarter of the one a single filler writes with: the workers write
      // side by side.
      const Status s = SortAndWrite(buffer, TemporaryName(folder_, "SORT.RUN"), run,
                                    FileSystem::kAppendBuffer / 4);
      if (!run.empty()) {
        std::lock_guard<std::mutex> hold(held);
        runs_.push_back(run);
      }
      buffer.clear();
      return s;
    };
    Status s;
    try {
      buffer.reserve(perRun * entrySize_);
      while (s.ok()) {
        const size_t p = next.fetch_add(1);
        if (p >= sizes.size()) break;
        uint64_t place = first[p];
        s = make(p, [&](const uint8_t* record) -> Status {
          if (buffer.size() / entrySize_ == perRun)
            if (Status f = written(); !f.ok()) return f;
          if (!key_.parts.empty()) {
            const KeyLayout::Part& part = key_.parts.front();
            const uint8_t* at = record + part.offset;
            if (!mine.any) {
              mine.firstPart.assign(at, at + part.size);
              mine.common = part.size;
              mine.any = true;
            }
            while (mine.common > 0 && std::memcmp(at, mine.firstPart.data(), mine.common) != 0)
              --mine.common;
          }
          const size_t to = buffer.size();
          buffer.resize(to + entrySize_);
          std::memcpy(&buffer[to], record, recordSize_);
          PutLE32(&buffer[to + recordSize_], static_cast<uint32_t>(place++));
          return Status::OK();
        });
        std::lock_guard<std::mutex> hold(held);
        if (!failed.ok()) break;  // another stopped: so does this one
      }
      if (s.ok()) s = written();
    } catch (const std::bad_alloc&) {
      s = Status::IOError("there was not enough memory to sort the records");
    }
    if (!s.ok()) {
      std::lock_guard<std::mutex> hold(held);
      if (failed.ok()) failed = s;
      next = sizes.size();
    }
  };
  std::vector<std::thread> threads;
  for (unsigned w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(work, w);
    } catch (const std::system_error&) {
      break;  // as many as the system gives
    }
  }
  work(0);
  for (auto& t : threads) t.join();
  if (!failed.ok()) return failed;
  count_ = total;
  // What every record shares of the first key part: the least any worker saw, against one of
  // their first records.
  for (const Seen& w : seen) {
    if (!w.any) continue;
    if (firstPart_.empty()) {
      firstPart_ = w.firstPart;
      common_ = w.common;
      continue;
    }
    uint32_t k = 0;
    while (k < common_ && k < w.common && firstPart_[k] == w.firstPart[k]) ++k;
    common_ = k;
  }
  return Status::OK();
}

namespace {

// Where the key's first part compares by its bytes (a number, a date, text in byte order) or is
// text in a dictionary order over a code page of one byte a character: the first byte at which
// the run's values of that part differ, and an 8-byte number made from the part there that
// sorts as the part does where it differs (its bytes, or its characters' first-level weights).
// Most comparisons of a sort are then of two numbers side by side in one array, not of two
// records at random places in the run; only equal numbers compare the records. Values that share
// a long beginning ("customer 1", "customer 2") are told apart by what follows it.
struct SortPrefix {
  bool usable = false;
  bool letters = false;  // the characters' first-level weights, not the bytes
  uint32_t offset = 0;   // the part's place in the record
  uint32_t size = 0;     // and its size
  uint32_t from = 0;     // the first byte in the part at which the run's values differ
  bool descending = false;
};

// The prefix over values of the first part that share their first `common` bytes.
SortPrefix PrefixFrom(const KeyLayout& key, uint32_t common) {
  SortPrefix p;
  if (key.parts.empty()) return p;
  const KeyLayout::Part& first = key.parts.front();
  const bool byBytes = !first.text || key.collation.kind() == Collation::Kind::kBytes ||
                       key.collation.kind() == Collation::Kind::kUnknown;
  const bool letters = first.text && key.collation.lettersByByte();
  if ((!byBytes && !letters) || first.size == 0) return p;
  if (common >= first.size) return p;  // one value throughout: the other parts decide
  p.usable = true;
  p.letters = letters;
  p.offset = first.offset;
  p.size = first.size;
  p.from = common;
  p.descending = first.descending;
  return p;
}

SortPrefix PrefixFor(const KeyLayout& key, const uint8_t* entries, size_t n, uint32_t entrySize) {
  if (key.parts.empty() || n < 2) return {};
  const KeyLayout::Part& first = key.parts.front();
  const uint8_t* a = entries + first.offset;
  uint32_t common = first.size;
  for (size_t i = 1; i < n && common > 0; ++i) {
    const uint8_t* b = entries + i * entrySize + first.offset;
    uint32_t k = 0;
    while (k < common && a[k] == b[k]) ++k;
    common = k;
  }
  return PrefixFrom(key, common);
}

uint64_t PrefixOf(const KeyLayout& key, const SortPrefix& p, const uint8_t* record) {
  uint64_t v = 0;
  if (p.letters) {
    v = key.collation.LetterPrefix(record + p.offset, p.size, p.from);
  } else {
    for (uint32_t i = p.from; i < p.from + 8; ++i)
      v = v << 8 | (i < p.size ? record[p.offset + i] : 0);
  }
  return p.descending ? ~v : v;
}

}  // namespace

std::vector<uint32_t> RecordSorter::SortedOrder(const Bytes& entries) const {
  const size_t n = entries.size() / entrySize_;
  std::vector<uint32_t> order(n);
  const SortPrefix prefix = PrefixFor(key_, entries.data(), n, entrySize_);
  if (prefix.usable) {
    // Equal keys keep the order they were given in: their places decide last.
    struct Keyed {
      uint64_t prefix;
      uint32_t at;
    };
    std::vector<Keyed> keyed(n);
    for (uint32_t i = 0; i < n; ++i)
      keyed[i] = {PrefixOf(key_, prefix, &entries[size_t{i} * entrySize_]), i};
    // By the prefixes a byte at a time (stable: equal prefixes in the order given), then each run
    // of equal prefixes by the records.
    StableSortByNumber(keyed, 8, [](const Keyed& k) { return k.prefix; });
    for (size_t i = 0; i < n;) {
      size_t j = i + 1;
      while (j < n && keyed[j].prefix == keyed[i].prefix) ++j;
      if (j - i > 1)
        std::stable_sort(keyed.begin() + static_cast<std::ptrdiff_t>(i),
                         keyed.begin() + static_cast<std::ptrdiff_t>(j),
                         [&](const Keyed& a, const Keyed& b) {
                           return CompareKeys(key_, &entries[size_t{a.at} * entrySize_],
                                              &entries[size_t{b.at} * entrySize_]) < 0;
                         });
      i = j;
    }
    for (size_t i = 0; i < n; ++i) order[i] = keyed[i].at;
    return order;
  }
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  // The buffer's entries are in input order already: a stable sort keeps equal keys so.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return CompareKeys(key_, &entries[size_t{a} * entrySize_], &entries[size_t{b} * entrySize_]) <
           0;
  });
  return order;
}

Status RecordSorter::SortAndWrite(const Bytes& entries, const std::string& path, std::string& run,
                                  size_t buffer) const {
  const std::vector<uint32_t> order = SortedOrder(entries);
  // Read back and removed before the sort returns: not flushed to the disk.
  const Status s = Files().WriteNewFileBy(
      path,
      [&](FileSystem::Appender& file) {
        for (uint32_t i : order)
          if (Status a = file.Append(ByteView(&entries[size_t{i} * entrySize_], entrySize_));
              !a.ok())
            return a;
        return Status::OK();
      },
      nullptr, buffer, nullptr, FileSystem::Keep::kScratch);
  // Only a run written whole is ours to remove: a file that stood under its name is somebody
  // else's.
  if (s.ok()) run = path;
  return s;
}

Status RecordSorter::Settle() {
  if (!pending_) return Status::OK();
  const Status s = pending_->worker.Wait();
  if (!pending_->run.empty()) runs_.push_back(pending_->run);
  spare_ = std::move(pending_->entries);
  pending_.reset();
  return s;
}

Status RecordSorter::WriteRun() {
  // The run before this one first: runs are merged in the order they were given.
  if (Status s = Settle(); !s.ok()) return s;
  // Named here, in turn with what the caller names.
  const std::string path = TemporaryName(folder_, "SORT.RUN");
  if (MoreThanOneProcessor()) {
    auto pending = std::make_unique<Pending>();
    pending->entries.swap(buffer_);
    Pending* p = pending.get();
    if (p->worker.Start(
            [this, p, path](const WalkStop&) { return SortAndWrite(p->entries, path, p->run); })) {
      pending_ = std::move(pending);
      buffer_.swap(spare_);
      buffer_.clear();
      buffer_.reserve(p->entries.size());
      return Status::OK();
    }
    buffer_.swap(pending->entries);  // no thread: written here
  }
  std::string run;
  const Status s = SortAndWrite(buffer_, path, run);
  if (!run.empty()) runs_.push_back(run);
  buffer_.clear();
  return s;
}

Status RecordSorter::Drain(const std::function<Status(const uint8_t*)>& each) {
  if (runs_.empty() && !pending_) {
    for (uint32_t i : SortedOrder(buffer_))
      if (Status s = each(&buffer_[size_t{i} * entrySize_]); !s.ok()) return s;
    Bytes().swap(buffer_);
    return Status::OK();
  }
  if (!buffer_.empty())
    if (Status s = WriteRun(); !s.ok()) return s;
  if (Status s = Settle(); !s.ok()) return s;
  Bytes().swap(buffer_);  // the runs hold the records now
  Bytes().swap(spare_);

  std::vector<std::unique_ptr<RunReader>> readers;
  const size_t bufferEntries = std::max<size_t>(budget_ / 2 / runs_.size() / entrySize_, 64);
  for (const auto& r : runs_) {
    readers.push_back(std::make_unique<RunReader>(r, entrySize_, bufferEntries));
    if (Status s = readers.back()->Open(); !s.ok()) return s;
  }
  // The runs' heads in a tree of winners: each node the smaller head of its two below it (of
  // equal keys the one that came first), the root the next record; the winner's next record
  // plays its way up again, one comparison a level. Each head's prefix (over what every record
  // shares of the first key part) is taken once, and most comparisons are of two numbers.
  const SortPrefix prefix = PrefixFrom(key_, common_);
  const size_t k = readers.size();
  std::vector<uint64_t> headPrefix(k, 0);
  auto takePrefix = [&](size_t i) {
    if (prefix.usable && !readers[i]->done())
      headPrefix[i] = PrefixOf(key_, prefix, readers[i]->entry());
  };
  constexpr size_t kNone = SIZE_MAX;
  auto better = [&](size_t a, size_t b) {
    if (a == kNone) return b;
    if (b == kNone) return a;
    if (headPrefix[a] != headPrefix[b]) return headPrefix[a] < headPrefix[b] ? a : b;
    const uint8_t* x = readers[a]->entry();
    const uint8_t* y = readers[b]->entry();
    const int c = CompareKeys(key_, x, y);
    if (c != 0) return c < 0 ? a : b;
    return GetLE32(x + recordSize_) <= GetLE32(y + recordSize_) ? a : b;
  };
  size_t leaves = 1;
  while (leaves < k) leaves *= 2;
  std::vector<size_t> tree(2 * leaves, kNone);
  for (size_t i = 0; i < k; ++i) {
    takePrefix(i);
    if (!readers[i]->done()) tree[leaves + i] = i;
  }
  for (size_t n = leaves; n-- > 1;) tree[n] = better(tree[2 * n], tree[2 * n + 1]);
  uint64_t handed = 0;
  while (tree[1] != kNone) {
    const size_t i = tree[1];
    if (Status s = each(readers[i]->entry()); !s.ok()) return s;
    ++handed;
    if (Status s = readers[i]->Next(); !s.ok()) return s;
    takePrefix(i);
    if (readers[i]->done()) tree[leaves + i] = kNone;
    for (size_t n = (leaves + i) / 2; n >= 1; n /= 2)
      tree[n] = better(tree[2 * n], tree[2 * n + 1]);
  }
  if (handed != count_) return Status::IOError(folder_ + ": the merge of sorted runs lost records");
  return Status::OK();
}

}  // namespace engine
