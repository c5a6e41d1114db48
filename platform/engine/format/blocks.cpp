/*
 * Treats a table file as numbered fixed-size blocks and works out which are linked, which hold
 * live records and which are damaged. Take installs the bytes and header, and CountBlocks derives
 * from them the block bound that later lookups and walks check against. block() hands out the
 * file's own bytes and charges mapped ones to a shared budget, while peek() copies runs of blocks
 * into a few reused buffers. ScanAllBlocks joins the chain and free-list walks with per-block
 * examinations to class the blocks. Const methods change these caches without a lock, so threads
 * must not share one TableFile for block or peek.
 */
#include "engine/format/blocks.h"

#include <algorithm>
#include <atomic>

#include "engine/storage/fileio.h"
#include "rtl/path.h"

namespace engine {

// The value is the offset of the last record, so the count is offset / rs + 1. With rs 100 and
// capacity 20, 300 gives 4 and -100 gives 0, while 250 (no multiple) and 2000 (21 records, past
// the capacity) give nothing.
std::optional<uint32_t> RecordsInBlock(int16_t ads, uint32_t rs, uint32_t capacity) {
  if (rs == 0) return std::nullopt;
  // Widened to signed 32 bits so the tests below keep the sign; compared directly with the
  // unsigned rs, a negative value would become a huge positive one.
  const int32_t a = ads;
  // Has to come before the sign test, which turns away every other negative value.
  if (a == -static_cast<int32_t>(rs)) return 0;
  if (a < 0 || a % static_cast<int32_t>(rs) != 0) return std::nullopt;
  const uint32_t n = static_cast<uint32_t>(a) / rs + 1;
  if (n > capacity) return std::nullopt;
  return n;
}

const char* BlockClassName(BlockClass c) {
  switch (c) {
    case BlockClass::Chain: return "chain";
    case BlockClass::Free: return "free";
    case BlockClass::Orphan: return "orphan";
    case BlockClass::Empty: return "empty";
    case BlockClass::Unreadable: return "unreadable";
  }
  return "?";
}

namespace {
// One budget for all TableFile objects, atomic so that it can be set while other threads read.
// Account loads it for each newly counted block, so a change also reaches files already open.
std::atomic<uint64_t> gResidentBudget{TableFile::kDefaultResidentBudget};
}  // namespace

void TableFile::SetResidentBudget(uint64_t bytes) { gResidentBudget.store(bytes); }

// The open and from-bytes functions all end here. Residency flags, the touched range and the peek
// buffers are dropped before the new header is decoded, because they hold addresses and block
// numbers of the former bytes.
Status TableFile::Take(FileBytes bytes, std::string name, FileIdentity identity) {
  bytes_ = std::move(bytes);
  name_ = std::move(name);
  identity_ = identity;
  resident_.clear();
  residentBytes_ = 0;
  touchedFrom_ = touchedTo_ = nullptr;
  peeks_.Reset();
  // The accessor needs this-> because the parameter of the same name hides it, and that parameter
  // has been moved from by now.
  const Status s = TableHeader::Decode(this->bytes(), this->size(), header_);
  // Runs even when decoding failed, so that the block count follows the header now held and not
  // the former file's.
  CountBlocks();
  return s;
}

Status TableFile::Open(const std::string& path, TableFile& out, bool mapped) {
  FileIdentity id;
  FileBytes bytes;
  if (mapped) {
    if (Status s = FileBytes::Map(path, bytes, &id, /*inPieces=*/true); !s.ok()) return s;
  } else {
    Bytes read;
    if (Status s = ReadWholeFile(path, read, &id); !s.ok()) return s;
    bytes = FileBytes(std::move(read));
  }
  return out.Take(std::move(bytes), rtl::ExtractFileName(path), id);
}

Status TableFile::OpenForPeeks(const std::string& path, TableFile& out) {
  FileIdentity id;
  FileBytes bytes;
  if (Status s = FileBytes::OpenForReads(path, bytes, &id); !s.ok()) return s;
  return out.Take(std::move(bytes), rtl::ExtractFileName(path), id);
}

Status TableFile::Over(ByteView bytes, std::string name, TableFile& out) {
  return out.Take(FileBytes::Borrowed(bytes), std::move(name), {});
}

Status TableFile::FromBytes(Bytes bytes, std::string name, TableFile& out) {
  return out.Take(FileBytes(std::move(bytes)), std::move(name), {});
}

// The division drops a partial block at the end: with a header of 2048 bytes and blocks of 4096, a
// file of 10340 bytes has 2 blocks and 100 bytes left over. A file no longer than its header gives
// 0, which also keeps the unsigned subtraction from wrapping.
void TableFile::CountBlocks() {
  const uint64_t bs = header_.blockSize();
  const uint64_t size = bytes_.size();
  physicalBlocks_ =
      bs == 0 || size <= header_.headerSize
          ? 0
          : static_cast<uint32_t>(std::min<uint64_t>((size - header_.headerSize) / bs, kMaxBlocks));
  touchedFrom_ = touchedTo_ = nullptr;
  peeks_.Forget();  // a header of another block size (UseHeader) cuts the blocks elsewhere
}

// Charges a block once between two releases. Pages are given back before block n is marked, so n
// becomes the first block of the new count. With a budget of 24 MiB and blocks of 32 KiB, 768
// distinct blocks fit and the 769th triggers the release.
void TableFile::Account(uint32_t n) const {
  if (!bytes_.mapped()) return;
  if (resident_.size() <= n) resident_.resize(physicalBlocks() + 1);
  if (resident_[n]) return;
  if (residentBytes_ + header_.blockSize() > gResidentBudget.load(std::memory_order_relaxed))
    ReleaseResident();
  resident_[n] = true;
  residentBytes_ += header_.blockSize();
}

ByteView TableFile::block(uint32_t n) const {
  if (n == 0 || n > physicalBlocks()) return {};
  const uint8_t* at = bytes_.At(blockOffset(n), header_.blockSize());
  if (!at) return {};
  Account(n);
  return ByteView(at, header_.blockSize());
}

// Tries the cheapest source first: the mapping while a direct spell lasts, then the run that
// served last, then the other buffers, and at last a positioned read into a new or reused buffer.
ByteView TableFile::peek(uint32_t n) const {
  if (n == 0 || n > physicalBlocks()) return {};
  if (!bytes_.mapped()) return block(n);
  PeekRuns& p = peeks_;
  // Counts down a spell begun below, during which the mapping serves; when it reaches 0, runs are
  // tried again.
  if (p.directUntil > 0) {
    --p.directUntil;
    return block(n);
  }
  const uint32_t bs = header_.blockSize();
  // A walk asks for the blocks of one run many times running (a record at a time).
  if (PeekRuns::Run* last = p.last; last && n >= last->first && n - last->first < last->count) {
    ++p.served;
    last->used = ++p.clock;
    return ByteView(last->bytes).subspan(uint64_t{n - last->first} * bs, bs);
  }
  const uint32_t perRun = static_cast<uint32_t>(std::max<size_t>(1, kPeekRunBytes / bs));
  // Runs start at fixed places, so two buffers never overlap. With 64 blocks to a run, block 100
  // gives 99 / 64 * 64 + 1 = 65, and the run covers 65 to 128. The first block is at least 1, so
  // an unfilled buffer (first 0) cannot match.
  const uint32_t first = (n - 1) / perRun * perRun + 1;
  PeekRuns::Run* run = nullptr;
  for (auto& r : p.runs)
    if (r.first == first) run = &r;
  if (!run) {
    if (p.runs.size() < kPeekRuns) {
      p.runs.reserve(kPeekRuns);
      run = &p.runs.emplace_back();
    } else {
      // All buffers are in use, so the one with the oldest clock stamp is read over. Its `first`
      // changes with that, which is how Reread notices that bytes it remembered are gone.
      run = &p.runs.front();
      for (auto& r : p.runs)
        if (r.used < run->used) run = &r;
    }
    // The last run may be short: in a file of 70 blocks, the run from 65 holds 6.
    const uint32_t count = std::min(perRun, physicalBlocks() - first + 1);
    run->bytes.resize(uint64_t{count} * bs);
    run->first = first;
    run->count = count;
    if (!bytes_.ReadAt(blockOffset(first), run->bytes.size(), run->bytes.data()))
      p.shortRead = true;
    // Runs read for one block each, again and again (a chain that jumps about the file): the
    // mapping serves such a walk with less copying, for a while.
    if (++p.loads == 64) {
      // Judged after 64 loads: fewer than 128 peeks served means under two per load, so the next
      // 4096 peeks go to the mapping if it is addressable. Both counters restart either way, so
      // each judgement covers only recent behaviour.
      if (p.served < 2 * p.loads && bytes_.addressable()) p.directUntil = 4096;
      p.loads = p.served = 0;
    }
  }
  ++p.served;
  run->used = ++p.clock;
  p.last = run;
  return ByteView(run->bytes).subspan(uint64_t{n - first} * bs, bs);
}

// Example: with a header of 2048 bytes and blocks of 4096, offset 7000 lies in block 4952 / 4096 +
// 1 = 2. The comparison with the header size is signed, so the -1 for a foreign pointer gives 0 as
// an offset inside the header does. Bytes of a partial last block also give 0.
uint32_t TableFile::MappedBlockOf(const uint8_t* at) const {
  if (!bytes_.mapped() || header_.blockSize() == 0) return 0;
  const int64_t offset = bytes_.OffsetOf(at);
  if (offset < static_cast<int64_t>(header_.headerSize)) return 0;
  const uint64_t n = (static_cast<uint64_t>(offset) - header_.headerSize) / header_.blockSize() + 1;
  return n <= physicalBlocks() ? static_cast<uint32_t>(n) : 0;
}

// Translates a mapping address into the same position within peeked bytes, and remembers the block
// so that Reread can answer for its neighbours without coming here. Getting `at` back unchanged
// means the bytes are to be read in place.
const uint8_t* TableFile::RereadBlock(const uint8_t* at) const {
  PeekRuns& p = peeks_;
  const uint32_t n = MappedBlockOf(at);
  if (n == 0) return at;
  const ByteView block = peek(n);
  if (block.size() != header_.blockSize()) return at;
  const uint8_t* from = bytes_.At(blockOffset(n), block.size());
  p.rereadFrom = from;
  p.rereadTo = from + block.size();
  p.rereadBytes = block.data();
  // Served from a run (the one peek took it from last), or from the mapping itself.
  const bool inRun = p.last && block.data() >= p.last->bytes.data() &&
                     block.data() < p.last->bytes.data() + p.last->bytes.size();
  // peek may have answered from the mapping while `last` still names an older run, so the address
  // decides which it was. The run's first block is noted too, to tell later whether the buffer has
  // been refilled.
  p.rereadRun = inRun ? p.last : nullptr;
  p.rereadRunFirst = inRun ? p.last->first : 0;
  return block.data() + (at - from);
}

void TableFile::ReleaseResident() const {
  // Without this, Touch would take its shortcut for the block counted last and never charge it
  // again after the release.
  touchedFrom_ = touchedTo_ = nullptr;
  bytes_.ReleaseResident();
  std::fill(resident_.begin(), resident_.end(), false);
  residentBytes_ = 0;
}

void TableFile::Touch(const uint8_t* at) const {
  if (at >= touchedFrom_ && at < touchedTo_) return;
  const uint32_t n = MappedBlockOf(at);
  if (n == 0) return;
  Account(n);
  // Set after Account, which may release everything and clear this range.
  touchedFrom_ = bytes_.At(blockOffset(n), header_.blockSize());
  touchedTo_ = touchedFrom_ + header_.blockSize();
}

Place BlockPlace(const TableFile& f, int64_t block) {
  return {f.name(), block,
          block > 0 ? static_cast<int64_t>(f.blockOffset(static_cast<uint32_t>(block))) : -1};
}

namespace {
ChainWalk FollowChain(const TableFile& f, Reporter& rep,
                      const std::function<void(uint16_t block)>& visit,
                      const std::function<BlockHeader(uint16_t block)>& header,
                      const WalkStop* stop) {
  ChainWalk w;
  const auto& h = f.header();
  const uint32_t nblocks = f.physicalBlocks();
  // An empty chain counts as complete even when the header's record count or last block
  // contradicts it; the contradiction is only reported.
  if (h.firstBlock == 0) {
    w.complete = true;
    if (h.numRecords != 0 || h.lastBlock != 0)
      rep.Report(Found(FindingKind::kChainEmpty, BlockPlace(f, -1),
                       engine::Count(h.numRecords, "record", "records")));
    return w;
  }
  std::vector<bool> visited(nblocks + 1, false);
  uint32_t cur = h.firstBlock, prev = 0;
  for (;;) {
    if (Stopped(stop)) {
      w.stopped = true;
      return w;
    }
    // Checked before `visited` is indexed, which has room for nblocks + 1 entries. A `prev` of 0
    // means the bad number came from the file header and not from a block's link.
    if (cur > nblocks) {
      const std::string blocks = engine::Count(nblocks, "block", "blocks");
      Finding x =
          prev ? Found(FindingKind::kChainNextPastEnd, BlockPlace(f, prev), prev, cur, blocks)
               : Found(FindingKind::kChainFirstPastEnd, BlockPlace(f, -1), cur, blocks);
      rep.Report(x.Expected("<= " + std::to_string(nblocks), std::to_string(cur)));
      return w;
    }
    // With links 3, 5, 3 the walk keeps blocks 3 and 5, reports the link from 5 back to 3, and
    // leaves `complete` false.
    if (visited[cur]) {
      rep.Report(Found(FindingKind::kChainLoop, BlockPlace(f, prev), prev, cur));
      return w;
    }
    visited[cur] = true;
    const BlockHeader bh =
        header ? header(static_cast<uint16_t>(cur)) : BlockHeader::Decode(f.peek(cur).data());
    // A wrong back link is reported but does not end the walk, as only `next` steers it. The first
    // block is expected to hold 0.
    if (bh.prev != prev)
      rep.Report(Found(FindingKind::kChainPrevWrong, BlockPlace(f, cur), cur, bh.prev)
                     .Expected(std::to_string(prev), std::to_string(bh.prev)));
    w.blocks.push_back(static_cast<uint16_t>(cur));
    if (visit) visit(static_cast<uint16_t>(cur));
    if (bh.next == 0) {
      w.complete = true;
      return w;
    }
    prev = cur;
    cur = bh.next;
  }
}
}  // namespace

ChainWalk WalkChain(const TableFile& f, Reporter& rep,
                    const std::function<void(uint16_t block)>& visit,
                    const std::function<BlockHeader(uint16_t block)>& header) {
  return FollowChain(f, rep, visit, header, nullptr);
}

ChainWalk WalkChain(const TableFile& f, Reporter& rep, const WalkStop* stop,
                    const std::function<void(uint16_t block)>& visit) {
  return FollowChain(f, rep, visit, nullptr, stop);
}

std::vector<uint16_t> WalkFreeList(const TableFile& f, Reporter& rep,
                                   const std::vector<ScannedBlock>* examined) {
  std::vector<uint16_t> out;
  const uint32_t nblocks = f.physicalBlocks();
  std::vector<bool> visited(nblocks + 1, false);
  uint32_t cur = f.header().firstFreeBlock, prev = 0;
  while (cur != 0) {
    if (cur > nblocks) {
      rep.Report(Found(FindingKind::kFreePastEnd, BlockPlace(f, prev ? prev : -1), cur));
      break;
    }
    if (visited[cur]) {
      rep.Report(Found(FindingKind::kFreeLoop, BlockPlace(f, prev), cur));
      break;
    }
    visited[cur] = true;
    out.push_back(static_cast<uint16_t>(cur));
    prev = cur;
    // The entry's number must match, since a block not examined leaves 0 there; such a block is
    // peeked for its link, the first two bytes.
    const ScannedBlock* known =
        examined && cur <= examined->size() && (*examined)[cur - 1].number == cur
            ? &(*examined)[cur - 1]
            : nullptr;
    cur = known ? known->hdr.next : GetLE16(f.peek(cur).data());
  }
  return out;
}

bool ZeroedBlockHoldsBlankRecord(const TableFile& f, uint32_t block) {
  const TableHeader& h = f.header();
  return h.firstBlock == block && h.lastBlock == block && h.nextBlock == 1 && h.numRecords == 1;
}

namespace {
bool HeaderWiped(const TableFile& f, uint32_t block, ByteView b) {
  if (b.size() <= kBlockHeaderSize || !IsBlank(b.data(), kBlockHeaderSize) ||
      IsBlank(b.data(), b.size()))
    return false;
  // The one block of a table of one record has six zero bytes for its header, rightly: no links,
  // and addDataSize 0 for one record. Its header is taken as wiped only where the header counts
  // more records and the block holds more record images than the one.
  const TableHeader& h = f.header();
  if (h.firstBlock != block || h.lastBlock != block) return true;
  if (h.numRecords <= 1) return false;
  const uint32_t rs = h.recordSize;
  const uint32_t cap = BlockCapacity(f.blockSize(), rs);
  // Slot 0 is the one record that a zero addDataSize accounts for, so the search for further
  // images starts at slot 1.
  for (uint32_t i = 1; i < cap; ++i)
    if (!IsBlank(b.data() + kBlockHeaderSize + uint64_t{i} * rs, rs)) return true;
  return false;
}
}  // namespace

bool BlockHeaderWiped(const TableFile& f, uint32_t block) {
  return HeaderWiped(f, block, f.peek(block));
}

namespace {
// The live records of a block, given its bytes.
uint32_t LiveRecords(const TableFile& f, uint16_t block, ByteView b) {
  // A zeroed block holds nothing, unless it is the one block of a table of one blank record.
  if (b.empty() || (IsBlank(b.data(), b.size()) && !ZeroedBlockHoldsBlankRecord(f, block)))
    return 0;
  // Reached only after the zero-block test: addDataSize 0 stands for one record, so a zeroed block
  // would otherwise count as holding one. An impossible value gives 0 here, and callers cannot
  // tell it from an empty block.
  const uint32_t rs = f.header().recordSize;
  return RecordsInBlock(BlockHeader::Decode(b.data()).addDataSize, rs,
                        BlockCapacity(f.blockSize(), rs))
      .value_or(0);
}
}  // namespace

BlockRecordRange BlockRecords(const TableFile& f, uint16_t block) {
  const ByteView b = f.block(block);
  const uint32_t n = LiveRecords(f, block, b);
  return {block, n ? b.data() + kBlockHeaderSize : nullptr, n, f.header().recordSize};
}

BlockRecordRange PeekRecords(const TableFile& f, uint16_t block) {
  const ByteView b = f.peek(block);
  const uint32_t n = LiveRecords(f, block, b);
  // The positions point into whatever peek handed out, possibly a run buffer that later peeks read
  // over, so they are not for keeping.
  return {block, n ? b.data() + kBlockHeaderSize : nullptr, n, f.header().recordSize};
}

uint32_t BlockRecordCount(const TableFile& f, uint16_t block) {
  return LiveRecords(f, block, f.peek(block));
}

namespace {
// Where block n starts in the file's bytes, not read.
const uint8_t* PlaceOfBlock(const TableFile& f, uint16_t block) {
  return f.At(f.blockOffset(block), f.blockSize());
}
}  // namespace

std::vector<RecordPos> BlockSlack(const TableFile& f, uint16_t block) {
  std::vector<RecordPos> out;
  ByteView b = f.peek(block);
  if (b.empty()) return out;
  const uint32_t rs = f.header().recordSize;
  const uint32_t cap = BlockCapacity(f.blockSize(), rs);
  const auto n = RecordsInBlock(BlockHeader::Decode(b.data()).addDataSize, rs, cap);
  // Starts after the live records, or at slot 0 when the count is impossible, so that each
  // non-blank image is then listed. Blankness is tested in the peeked bytes, but the position
  // given is the one in the file, which outlasts the run buffer.
  for (uint32_t i = n ? *n : 0; i < cap; ++i)
    if (!IsBlank(b.data() + kBlockHeaderSize + i * rs, rs))
      out.push_back(
          {block, static_cast<uint16_t>(i), PlaceOfBlock(f, block) + kBlockHeaderSize + i * rs});
  return out;
}

std::vector<const uint8_t*> BlockImages(const TableFile& f, uint16_t block) {
  std::vector<const uint8_t*> out;
  // Taken with block() and not peek(), because the returned pointers must outlive later peeks.
  ByteView b = f.block(block);
  if (b.empty()) return out;
  const uint32_t rs = f.header().recordSize;
  const uint32_t cap = BlockCapacity(f.blockSize(), rs);
  for (uint32_t i = 0; i < cap; ++i) {
    const uint8_t* p = b.data() + kBlockHeaderSize + i * rs;
    if (!IsBlank(p, rs)) out.push_back(p);
  }
  return out;
}

BlockRecordRange PlacedRecords(const TableFile& f, const ScannedBlock& sb) {
  // Block number 0 has to be turned away here: blockOffset subtracts 1 from it, and the unsigned
  // result would wrap.
  if (sb.records == 0 || sb.number == 0 || sb.number > f.physicalBlocks())
    return {sb.number, nullptr, 0, f.header().recordSize};
  return {sb.number, PlaceOfBlock(f, sb.number) + kBlockHeaderSize, sb.records,
          f.header().recordSize};
}

ScannedBlock ExamineBlock(const TableFile& f, uint32_t n) {
  return ExamineBlockBytes(f, n, f.peek(n));
}

ScannedBlock ExamineBlockBytes(const TableFile& f, uint32_t n, ByteView b) {
  ScannedBlock sb;
  sb.number = static_cast<uint16_t>(n);
  // A block without bytes keeps the defaults: no valid count, no records, class Unreadable.
  if (b.empty()) return sb;
  const uint32_t rs = f.header().recordSize;
  const uint32_t cap = BlockCapacity(f.blockSize(), rs);
  sb.hdr = BlockHeader::Decode(b.data());
  const auto recs = RecordsInBlock(sb.hdr.addDataSize, rs, cap);
  sb.countValid = recs.has_value();
  sb.records = recs.value_or(0);
  for (uint32_t i = sb.records; i < cap; ++i)  // what BlockSlack lists, counted
    sb.slackRecords += !IsBlank(b.data() + kBlockHeaderSize + i * rs, rs);
  sb.headerWiped = HeaderWiped(f, n, b);
  sb.zeroed = IsBlank(b.data(), b.size()) && !ZeroedBlockHoldsBlankRecord(f, n);
  // A zeroed block decodes to one record, which is taken back here. countValid stays true for it,
  // so whoever classes the block must look at `zeroed` first.
  if (sb.zeroed) sb.records = 0;
  return sb;
}

DeepScan ScanAllBlocks(const TableFile& f, Reporter& rep, const ChainWalk* chain,
                       const std::vector<ScannedBlock>* examined,
                       const std::vector<ScannedBlock>* ahead) {
  DeepScan s;
  s.chain = chain ? *chain : WalkChain(f, rep);
  s.freeList = WalkFreeList(f, rep, ahead);
  const uint32_t nblocks = f.physicalBlocks();
  const uint32_t rs = f.header().recordSize;
  const uint32_t cap = BlockCapacity(f.blockSize(), rs);
  std::vector<uint8_t> role(nblocks + 1, 0);  // 1 chain, 2 free
  // The chain is marked second, so a block found on both lists counts as a chain block.
  for (uint16_t b : s.freeList) role[b] = 2;
  for (uint16_t b : s.chain.blocks) role[b] = 1;
  // Where each chain block's examination lies, when it was made already.
  std::vector<int32_t> known;
  // The two lists are paired by position, so examinations of another length are ignored and the
  // blocks are looked up in `ahead` or examined here.
  if (chain && examined && examined->size() == s.chain.blocks.size()) {
    known.assign(nblocks + 1, -1);
    for (size_t i = 0; i < s.chain.blocks.size(); ++i)
      known[s.chain.blocks[i]] = static_cast<int32_t>(i);
  }
  s.blocks.resize(nblocks);
  for (uint32_t n = 1; n <= nblocks; ++n) {
    ScannedBlock& sb = s.blocks[n - 1];
    if (!known.empty() && known[n] >= 0)
      sb = (*examined)[static_cast<size_t>(known[n])];
    else if (ahead && n <= ahead->size() && (*ahead)[n - 1].number == n)
      sb = (*ahead)[n - 1];
    else
      sb = ExamineBlock(f, n);
    // The class depends on role first, then content. A zeroed block is Unreadable unless it is on
    // the free list, where it stays Free. For unlinked blocks with records of 100 bytes,
    // addDataSize -100 gives Empty, 300 gives Orphan and 250 gives Unreadable.
    if (sb.zeroed && role[n] == 1)
      rep.Report(Found(FindingKind::kBlockZeroed, BlockPlace(f, n), n));
    if (sb.zeroed && role[n] != 2)
      sb.cls = BlockClass::Unreadable;
    else if (role[n] == 1)
      sb.cls = sb.countValid ? BlockClass::Chain : BlockClass::Unreadable;
    else if (role[n] == 2)
      sb.cls = BlockClass::Free;
    else if (!sb.countValid)
      sb.cls = BlockClass::Unreadable;
    else if (sb.records == 0)
      sb.cls = BlockClass::Empty;
    else
      sb.cls = BlockClass::Orphan;
    if (role[n] == 1 && !sb.countValid)
      rep.Report(Found(FindingKind::kBlockAddDataSize, BlockPlace(f, n), n, sb.hdr.addDataSize, rs)
                     .Expected("-" + std::to_string(rs) + " .. " + std::to_string((cap - 1) * rs) +
                                   " in steps of " + std::to_string(rs),
                               std::to_string(sb.hdr.addDataSize)));
  }
  return s;
}

}  // namespace engine
