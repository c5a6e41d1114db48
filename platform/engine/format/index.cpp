/*
 * Reads, checks and builds the block tree that indexes a table's records. ReadIndexTree walks a
 * tree from its root into one EntryList per level and sends what it finds wrong to the Reporter.
 * CheckLeavesAgainstData then compares the leaf list with the one ExpectedLeafList derives from
 * the data file's block chain. BuildIndexFile goes the other way: it packs given leaf entries into
 * blocks bottom-up and returns the whole file as bytes. Both directions share one entry layout and
 * one rule for upper counts, the child's sum held at kMaxIndexCount.
 */
#include "engine/format/index.h"

#include <algorithm>
#include <cstring>
#include <functional>

#include "engine/format/layout.h"

namespace engine {

namespace {
// Word w of the 6 bytes after a stored entry's key: 0 the block, 1 the count, 2 the unused word.
uint16_t EntryWord(const uint8_t* p, uint32_t keySize, uint32_t w) {
  return static_cast<uint16_t>(DecodeSortableInt(p + keySize + 2 * w, 2));
}
}  // namespace

IndexEntry DecodeIndexEntry(const uint8_t* p, uint32_t keySize) {
  IndexEntry e;
  e.key.assign(p, p + keySize);
  e.block = EntryWord(p, keySize, 0);
  e.count = EntryWord(p, keySize, 1);
  e.unused = EntryWord(p, keySize, 2);
  return e;
}

// The key's own length decides where the three words go, so the key must be exactly as long as the
// file's key size, and p must have room for that plus 6 bytes.
void EncodeIndexEntry(const IndexEntry& e, uint8_t* p) {
  std::memcpy(p, e.key.data(), e.key.size());
  const size_t k = e.key.size();
  EncodeSortableInt(p + k, 2, e.block);
  EncodeSortableInt(p + k + 2, 2, e.count);
  EncodeSortableInt(p + k + 4, 2, e.unused);
}

IndexTree ReadIndexTree(const TableFile& idx, Reporter& rep) {
  IndexTree t;
  const auto& h = idx.header();
  // An entry needs at least one key byte in front of its tail, or the subtraction below gives no
  // usable key size. The early return still leaves one empty list, because leaves() takes the
  // front of levelEntries.
  if (h.recordSize <= kIndexEntryTail) {
    rep.Report(Found(FindingKind::kIndexRecordSize, BlockPlace(idx, -1), h.recordSize));
    t.levelEntries.resize(1);
    return t;
  }
  t.keySize = h.recordSize - kIndexEntryTail;
  t.levels = h.numIndexLevels;
  t.levelEntries.assign(std::max<uint32_t>(t.levels, 1), EntryList(t.keySize));
  if (t.levels == 0) {
    t.readable = true;
    if (h.numRecords != 0)
      rep.Report(Found(FindingKind::kIndexCount, BlockPlace(idx, -1))
                     .Expected("0", std::to_string(h.numRecords)));
    return t;
  }
  const uint32_t nblocks = idx.physicalBlocks();
  const uint32_t cap = BlockCapacity(idx.blockSize(), h.recordSize);
  std::vector<bool> visited(nblocks + 1, false);
  bool ok = true;
  // Reads one block's entries at a level onto the end of that level's list, recursing into
  // children first so that each level's list is in key order. False on a fault.
  std::function<bool(uint32_t, uint32_t)> walk = [&](uint32_t block, uint32_t level) -> bool {
    if (block == 0 || block > nblocks) {
      rep.Report(Found(FindingKind::kIndexBlockPastEnd, BlockPlace(idx, -1), block,
                       engine::Count(nblocks, "block", "blocks")));
      return false;
    }
    // The marks last for the whole walk, so this catches a block that two parents name as well as
    // a true cycle, and it bounds the walk to one visit per block.
    if (visited[block]) {
      rep.Report(Found(FindingKind::kIndexLoop, BlockPlace(idx, block), block));
      return false;
    }
    visited[block] = true;
    ByteView b = idx.block(block);
    const auto n = RecordsInBlock(BlockHeader::Decode(b.data()).addDataSize, h.recordSize, cap);
    if (!n) {
      rep.Report(Found(FindingKind::kIndexAddDataSize, BlockPlace(idx, block), block));
      return false;
    }
    t.totalEntries += *n;
    auto& levelList = t.levelEntries[level - 1];
    const uint8_t* stored = b.data() + kBlockHeaderSize;
    if (level == 1) {
      for (uint32_t i = 0; i < *n; ++i) levelList.AppendStored(stored + i * h.recordSize);
      return true;
    }
    EntryList entries(t.keySize);
    entries.reserve(*n);
    for (uint32_t i = 0; i < *n; ++i) entries.AppendStored(stored + i * h.recordSize);
    auto& below = t.levelEntries[level - 2];
    for (size_t i = 0; i < entries.size(); ++i) {
      const uint16_t child = entries.block(i), count = entries.count(i);
      const size_t from = below.size();
      if (!walk(child, level - 1)) return false;
      // The child's entries are what the walk put at the end of the level below. An upper count
      // is the sum of its child's counts, held at 65535 when the sum is larger (a 16-bit field;
      // docs/format-notes.md): the writer and posts write it so.
      uint64_t sum = 0;
      for (size_t c = from; c < below.size(); ++c) sum += below.count(c);
      // Leaf counts of 40000 and 30000 add up to 70000, so the upper entry is expected to hold
      // 65535.
      sum = std::min<uint64_t>(sum, kMaxIndexCount);
      // A child that added nothing has no first key, and testing that first keeps SameKey inside
      // the list. A wrong key or count is reported but does not stop the walk or make the tree
      // unreadable.
      if (from == below.size() || !below.SameKey(from, entries, i))
        rep.Report(Found(FindingKind::kIndexUpperKey, BlockPlace(idx, block), child));
      if (sum != count)
        rep.Report(Found(FindingKind::kIndexUpperCount, BlockPlace(idx, block), child, count)
                       .Expected(std::to_string(sum), std::to_string(count)));
    }
    levelList.AppendAll(entries);
    return true;
  };
  // The level count sets the recursion depth, so it is bounded before the first call; the caller
  // gets an unreadable tree with one empty leaf list.
  if (t.levels > 16) {
    rep.Report(Found(FindingKind::kIndexLevels, BlockPlace(idx, -1), t.levels));
    t.levelEntries.assign(1, EntryList(t.keySize));
    return t;
  }
  // The leaves are nearly every entry; the header's count, bounded by what the file can hold,
  // spares the list its growth.
  t.levelEntries.front().reserve(std::min<uint64_t>(h.numRecords, idx.size() / h.recordSize));
  ok = walk(h.indexRoot, t.levels);
  // The header counts the entries of every level, not the leaves alone: 1000 leaves under a root
  // of 4 entries make 1004. After a fault the total is partial, so it is not compared.
  if (ok && t.totalEntries != h.numRecords)
    rep.Report(Found(FindingKind::kIndexCount, BlockPlace(idx, -1), h.numRecords, t.totalEntries)
                   .Expected(std::to_string(t.totalEntries), std::to_string(h.numRecords)));
  t.readable = ok;
  return t;
}

void EntryList::reserve(size_t n) {
  keys_.reserve(n * keySize_);
  blocks_.reserve(n);
  counts_.reserve(n);
  unused_.reserve(n);
}

// The four arrays grow together, which is what lets one index address an entry in all of them. key
// must point at keySize_ bytes outside this list, since inserting a range of a vector's own
// elements into it is undefined.
void EntryList::Append(const uint8_t* key, uint16_t block, uint16_t count, uint16_t unused) {
  keys_.insert(keys_.end(), key, key + keySize_);
  blocks_.push_back(block);
  counts_.push_back(count);
  unused_.push_back(unused);
}

void EntryList::AppendStored(const uint8_t* p) {
  Append(p, EntryWord(p, keySize_, 0), EntryWord(p, keySize_, 1), EntryWord(p, keySize_, 2));
}

// The other list must have the same key size: key(i) steps by this list's keySize_, and the bytes
// are joined without a check.
void EntryList::AppendAll(const EntryList& o) {
  keys_.insert(keys_.end(), o.keys_.begin(), o.keys_.end());
  blocks_.insert(blocks_.end(), o.blocks_.begin(), o.blocks_.end());
  counts_.insert(counts_.end(), o.counts_.begin(), o.counts_.end());
  unused_.insert(unused_.end(), o.unused_.begin(), o.unused_.end());
}

bool EntryList::SameKey(size_t i, const EntryList& o, size_t j) const {
  return keySize_ == o.keySize_ && std::memcmp(key(i), o.key(j), keySize_) == 0;
}

bool EntryList::Same(size_t i, const EntryList& o, size_t j) const {
  return blocks_[i] == o.blocks_[j] && counts_[i] == o.counts_[j] && unused_[i] == o.unused_[j] &&
         SameKey(i, o, j);
}

IndexEntry EntryList::operator[](size_t i) const {
  IndexEntry e;
  e.key.assign(key(i), key(i) + keySize_);
  e.block = blocks_[i];
  e.count = counts_[i];
  e.unused = unused_[i];
  return e;
}

// A key size above the record size is cut to it, so a leaf key stays within the first record.
// Entries of a tree with the larger key size then match none of these, as SameKey wants equal
// sizes.
EntryList EmptyLeafList(const TableFile& data, uint32_t keySize) {
  return EntryList(std::min<uint32_t>(keySize, data.header().recordSize));
}

void AppendLeaf(EntryList& leaves, const TableFile& data, uint16_t block, uint32_t records) {
  if (records == 0) return;  // empty blocks have no leaf entry
  leaves.Append(data.peek(block).data() + kBlockHeaderSize, block, static_cast<uint16_t>(records));
}

EntryList ExpectedLeafList(const TableFile& data, const std::vector<uint16_t>& chain,
                           uint32_t keySize) {
  EntryList out = EmptyLeafList(data, keySize);
  // Bounded by what the file holds (a damaged header can claim any key size).
  out.reserve(std::min<uint64_t>(chain.size(), data.size() / std::max<uint32_t>(out.keySize(), 1)));
  for (uint16_t b : chain) AppendLeaf(out, data, b, BlockRecordCount(data, b));
  return out;
}

std::vector<IndexEntry> ExpectedLeaves(const TableFile& data, const std::vector<uint16_t>& chain,
                                       uint32_t keySize) {
  const EntryList list = ExpectedLeafList(data, chain, keySize);
  return {list.begin(), list.end()};
}

bool CheckLeavesAgainstData(const IndexTree& tree, const EntryList& expected, uint64_t dataRecords,
                            const std::string& indexFile, Upkeep upkeep, Reporter& rep) {
  auto report = [&](const Finding& f) { rep.Report(OfIndex(f, upkeep)); };
  const Place at{indexFile};
  // ReadIndexTree has already reported why the tree cannot be read, so no finding is added here.
  if (!tree.readable) return false;
  bool agree = true;
  const auto& leaves = tree.leaves();
  if (leaves.size() != expected.size()) {
    report(Found(FindingKind::kIndexOutOfDate, at, Form{0}, leaves.size(), expected.size())
               .Expected(std::to_string(expected.size()), std::to_string(leaves.size())));
    agree = false;
  }
  const size_t n = std::min(leaves.size(), expected.size());
  size_t mismatches = 0;
  // Entries are matched by position, so one missing leaf shifts all that follow. If the first of
  // 100 is missing, the 99 present all differ: three are described and the finding after the loop
  // counts the other 96.
  for (size_t i = 0; i < n; ++i) {
    if (leaves.Same(i, expected, i)) continue;
    if (++mismatches <= 3) {
      const uint16_t block = expected.block(i), count = expected.count(i);
      std::string what = leaves.block(i) != block
                             ? "block " + std::to_string(leaves.block(i)) +
                                   " where the chain has " + std::to_string(block)
                         : leaves.count(i) != count
                             ? "count " + std::to_string(leaves.count(i)) + " for block " +
                                   std::to_string(block) + " holding " + std::to_string(count)
                             : "a key that is not block " + std::to_string(block) + "'s first";
      report(Found(FindingKind::kIndexOutOfDate, at, Form{1}, i + 1, what));
    }
    agree = false;
  }
  if (mismatches > 3) report(Found(FindingKind::kIndexOutOfDate, at, mismatches - 3));
  uint64_t sum = 0;
  for (size_t i = 0; i < leaves.size(); ++i) sum += leaves.count(i);
  if (sum != dataRecords) {
    report(Found(FindingKind::kIndexOutOfDate, at, Form{3}, engine::Count(sum, "record", "records"),
                 dataRecords)
               .Expected(std::to_string(dataRecords), std::to_string(sum)));
    agree = false;
  }
  return agree;
}

// The leaves are taken in the order given, without sorting. Each key must be as long as the stored
// sizes of keyFields together, since entries are placed at fixed steps of entrySize. Without
// leaves the result is a header with zero levels.
Bytes BuildIndexFile(const std::vector<IndexEntry>& leaves, const std::vector<FieldInfo>& keyFields,
                     uint8_t fileType, uint8_t version, uint8_t blockKiB,
                     const std::string& nameArea, const std::optional<TableHeader>& tmpl,
                     uint8_t sortOrderId) {
  uint32_t keySize = 0;
  for (const auto& fi : keyFields) keySize += StoredFieldSize(fi.type, fi.size);
  const uint32_t entrySize = keySize + kIndexEntryTail;
  const uint32_t bs = blockKiB * 1024u;
  const uint32_t cap = BlockCapacity(bs, entrySize);
  // Levels bottom-up; each level's blocks get their numbers once the whole tree is known.
  std::vector<std::vector<std::vector<IndexEntry>>> levels;  // level -> blocks -> entries
  if (!leaves.empty()) {
    const std::vector<IndexEntry>* current = &leaves;
    std::vector<IndexEntry> upper;
    // Each pass turns a level's blocks into the entries of the level above, until one block is
    // left as the root. 1000 leaves at 250 to a block give 4 blocks, then a root of 4 entries. The
    // levels shrink only if a block holds two entries or more.
    for (;;) {
      std::vector<std::vector<IndexEntry>> blocks;
      for (size_t i = 0; i < current->size(); i += cap)
        blocks.emplace_back(
            current->begin() + static_cast<long>(i),
            current->begin() + static_cast<long>(std::min(current->size(), i + cap)));
      levels.push_back(std::move(blocks));
      const auto& made = levels.back();
      if (made.size() == 1) break;
      std::vector<IndexEntry> above;
      above.reserve(made.size());
      for (const auto& b : made) {
        IndexEntry up;
        up.key = b.front().key;
        uint32_t sum = 0;
        for (const auto& e : b) sum += e.count;
        up.count = static_cast<uint16_t>(std::min<uint32_t>(sum, kMaxIndexCount));
        above.push_back(std::move(up));  // block number filled below
      }
      // The blocks in levels are copies, so replacing upper, which current may point to, loses
      // nothing.
      upper = std::move(above);
      current = &upper;
    }
  }
  // Number the blocks: root first, then each level below, left to right.
  std::vector<std::vector<uint16_t>> numbers(levels.size());
  uint16_t next = 1;
  // For a root over 4 blocks the root gets 1 and the others 2 to 5; indexRoot below relies on the
  // root being 1.
  for (size_t l = levels.size(); l-- > 0;)
    for (size_t b = 0; b < levels[l].size(); ++b) numbers[l].push_back(next++);
  // Level 0 is left alone because its entries name data blocks. Above it, entry k of a level was
  // made from block k of the level below, so one counter running across the blocks pairs them.
  for (size_t l = 1; l < levels.size(); ++l) {
    size_t child = 0;
    for (auto& blk : levels[l])
      for (auto& e : blk) e.block = numbers[l - 1][child++];
  }
  TableHeader h = BaseHeader(fileType, version, blockKiB, tmpl);
  h.recordSize = static_cast<uint16_t>(entrySize);
  h.headerSize = static_cast<uint16_t>(kHeaderUnit);
  h.numFields = static_cast<uint16_t>(keyFields.size());
  h.primaryKeyFields = 0;
  h.fieldInfo = keyFields;
  h.fieldNamePtrs.clear();
  h.fieldNames.clear();
  h.fieldNumbers.clear();
  h.sortOrderName.clear();
  h.hasIndexName = false;
  h.indexFieldNumber = 0;
  h.tableNameArea = NameArea(nameArea, version);
  h.sortOrder = sortOrderId;
  if (!tmpl && h.unknown2C == 0) h.unknown2C = 1;  // an index with 0 here is taken as invalid
  const size_t blocks = next - 1;
  uint64_t entries = 0;
  for (const auto& l : levels)
    for (const auto& b : l) entries += b.size();
  SetChain(h, blocks, static_cast<uint32_t>(entries));
  h.indexRoot = 1;
  h.numIndexLevels = static_cast<uint8_t>(levels.size());
  h.headerBytesUsed = static_cast<uint16_t>(h.ComputeHeaderBytesUsed());
  Bytes out = h.Encode();
  out.resize(h.headerSize + blocks * bs, 0);
  for (size_t l = 0; l < levels.size(); ++l)
    for (size_t b = 0; b < levels[l].size(); ++b) {
      const uint16_t num = numbers[l][b];
      uint8_t* base = out.data() + h.headerSize + (num - 1) * size_t{bs};
      // The chain follows the block numbers, with 0 at both ends. The last field is the offset of
      // the last entry, not a size: 5 entries of 10 bytes give 40.
      BlockHeader bh{static_cast<uint16_t>(num < blocks ? num + 1 : 0),
                     static_cast<uint16_t>(num - 1),
                     static_cast<int16_t>((levels[l][b].size() - 1) * entrySize)};
      bh.Encode(base);
      for (size_t i = 0; i < levels[l][b].size(); ++i)
        EncodeIndexEntry(levels[l][b][i], base + kBlockHeaderSize + i * entrySize);
    }
  return out;
}

}  // namespace engine
