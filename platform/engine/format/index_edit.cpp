/*
 * Inserts and deletes single records in a keyed data file and keeps its index tree in step, all in
 * memory. FileInPlace loads a file's header, reads a block when it is first asked for, and in
 * Regions hands out the header and the changed blocks as writes. FileWithTree joins two such
 * files: it follows a key from the index root to a data block, edits that block, then mends first
 * keys and counts along the path. Fits must pass before an edit. A failed edit can leave part of
 * its change in memory, so its regions must not be written.
 */
#include "engine/format/index_edit.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/base/coding.h"
#include "engine/storage/native.h"

namespace engine {

// ---- a file of the family, block by block ----

namespace {
// Whether the `n` bytes at `offset` were read whole.
bool ReadWhole(int fd, uint8_t* buffer, size_t n, uint64_t offset) {
  size_t got = 0;
  return native::ReadAt(fd, buffer, n, offset, got).ok() && got == n;
}
}  // namespace

FileInPlace::~FileInPlace() {
  if (fd_ >= 0) (void)native::Close(fd_);
}

// The folder is joined as it is, so it must end with a separator. The header is read twice, first
// a fixed part that holds its size, then as many bytes as that size says.
Status FileInPlace::Load(const std::string& folder, const std::string& file) {
  name_ = file;
  path_ = folder + file;
  if (Status s = native::Open(path_, native::kRead, fd_); !s.ok())
    return Status::FromSystemError(path_ + " could not be opened", s.systemError());
  native::Stat st;
  Bytes head(kExtendedHeaderEnd);
  if (!native::StatOf(fd_, st).ok() || !ReadWhole(fd_, head.data(), head.size(), 0))
    return Status::IOError(path_ + ": its header could not be read");
  const uint16_t hs = GetLE16(&head[hdr::headerSize]);
  head.resize(std::max<size_t>(hs, kExtendedHeaderEnd));
  if (hs < kExtendedHeaderEnd || st.size < hs)
    return Status::Corruption(path_ + ": the header's size does not fit the file");
  if (!ReadWhole(fd_, head.data(), hs, 0))
    return Status::IOError(path_ + ": its header could not be read");
  if (Status s = TableHeader::Decode(head, st.size, h); !s.ok()) return s;
  // Block positions are worked out from the header alone, so the size must match exactly: a
  // 2048-byte header and 3 blocks of 4096 make 14336 bytes.
  if (st.size != h.headerSize + uint64_t{h.fileBlocks} * h.blockSize())
    return Status::Corruption(path_ + ": the file's size is not the header's blocks");
  blocksOnDisk_ = h.fileBlocks;
  return Status::OK();
}

uint8_t* FileInPlace::Block(uint32_t n) {
  auto it = blocks_.find(static_cast<uint16_t>(n));
  if (it != blocks_.end()) return it->second.data();
  // A block beyond the loaded file starts as zeros. A failed read returns no error here: the first
  // one stays in read_, blocks loaded later are handed out as zeros, and the caller has to look at
  // the status.
  Bytes b(bs(), 0);
  if (n <= blocksOnDisk_ && read_.ok() &&
      !ReadWhole(fd_, b.data(), b.size(), h.headerSize + uint64_t{n - 1} * bs()))
    read_ = Status::IOError(path_ + ": block " + std::to_string(n) + " could not be read");
  return blocks_.emplace(static_cast<uint16_t>(n), std::move(b)).first->second.data();
}

void FileInPlace::SetHdr(uint32_t n, const BlockHeader& b) {
  b.Encode(Block(n));
  Touch(n);
}

Status FileInPlace::Alloc(uint16_t& n) {
  if (h.firstFreeBlock && Valid(h.firstFreeBlock)) {
    n = h.firstFreeBlock;
    // The first two bytes of a free block hold the number of the next free one, so they are read
    // before the block is cleared: with 9 then 4 on the list, n is 9 and 4 becomes the first.
    // Linking the block into a chain is left to the caller.
    h.firstFreeBlock = GetLE16(Block(n));
  } else {
    if (h.fileBlocks >= kMaxBlocks) return Status::NotSupported(name_ + " holds its most blocks");
    n = ++h.fileBlocks;
    h.maxBlocks = h.fileBlocks;
  }
  std::memset(Block(n), 0, bs());
  Touch(n);
  headerDirty = true;
  return Status::OK();
}

Status FileInPlace::AppendBlock(uint16_t after, uint32_t recordSize, uint16_t& n) {
  if (Status s = Alloc(n); !s.ok()) return s;
  // addDataSize is the offset of the last record, (n - 1) * recordSize, so a block without records
  // holds -recordSize.
  SetHdr(n, {0, after, static_cast<int16_t>(-static_cast<int32_t>(recordSize))});
  if (after && Valid(after)) {
    BlockHeader ah = Hdr(after);
    ah.next = n;
    SetHdr(after, ah);
  }
  if (!h.firstBlock) h.firstBlock = n;
  h.lastBlock = n;
  h.nextBlock += 1;
  return Status::OK();
}

void FileInPlace::Regions(std::vector<RegionWrite>& out) {
  if (headerDirty) out.push_back({name_, 0, h.Encode()});
  for (uint16_t n : dirty_)
    out.push_back(
        {name_, h.headerSize + (uint64_t{n} - 1) * bs(), Bytes(Block(n), Block(n) + bs())});
}

// ---- a keyed file with its tree ----

namespace {
Status NotWhereTheIndexSays() {
  return Status::Corruption("the index does not lead to a record where it should");
}
}  // namespace

FileWithTree::FileWithTree(FileInPlace& data, FileInPlace& index, KeyLayout key)
    : d_(data), x_(index), key_(std::move(key)) {
  ks_ = x_.h.recordSize - kIndexEntryTail;
  rs_ = d_.h.recordSize;
  dcap_ = BlockCapacity(d_.bs(), rs_);
  xcap_ = BlockCapacity(x_.bs(), x_.h.recordSize);
}

Status FileWithTree::Fits() const {
  if (!d_.status().ok()) return d_.status();
  if (!x_.status().ok()) return x_.status();
  // Eight levels may become nine when the root splits, and FindPath's own limit still lets a ninth
  // step through, so FixCounts works after the split.
  if (ks_ != key_.size() || x_.h.numIndexLevels < 1 || x_.h.numIndexLevels > 8 || dcap_ < 2 ||
      xcap_ < 3)
    return Status::NotSupported("the index's key, levels or blocks are not of a shape to edit");
  return Status::OK();
}

Status FileWithTree::Locate(const uint8_t* key, uint16_t& block) {
  Path p;
  if (Status s = FindPath(key, p); !s.ok()) return s;
  block = LeafBlock(p);
  return d_.Valid(block) ? Status::OK() : NotWhereTheIndexSays();
}

Status FileWithTree::Delete(const uint8_t* key, uint16_t block) {
  Path p;
  if (Status s = FindPath(key, p); !s.ok()) return s;
  if (LeafBlock(p) != block || !d_.Valid(block)) return NotWhereTheIndexSays();
  const uint32_t n = Count(block);
  uint32_t slot = 0, hi = n;
  while (slot < hi) {
    const uint32_t mid = (slot + hi) / 2;
    if (CompareKeys(key_, Rec(block, mid), key) < 0)
      slot = mid + 1;
    else
      hi = mid;
  }
  if (slot >= n || CompareKeys(key_, Rec(block, slot), key) != 0) return NotWhereTheIndexSays();
  // Refused before anything is changed: a block without records has no first key for its leaf
  // entry.
  if (n <= 1) return Status::NotSupported("the block would be left empty");
  uint8_t* base = Rec(block, 0);
  std::memmove(base + slot * rs_, base + (slot + 1) * rs_, (n - slot - 1) * rs_);
  std::memset(base + (n - 1) * rs_, 0, rs_);
  SetCount(block, n - 1);
  d_.h.numRecords -= 1;
  d_.headerDirty = true;
  AddLeafCount(p, -1);
  if (slot == 0) SetFirstKey(p, Rec(block, 0));
  // The search uses the block's present first key, not the deleted one: if the first record went,
  // the deleted key now sorts below this block's entry and could lead to the block before it.
  return FixCounts(Rec(block, 0));
}

Status FileWithTree::Insert(const Bytes& rec, uint16_t& landed) {
  Path p;
  if (Status s = FindPath(rec.data(), p); !s.ok()) return s;
  const uint16_t b = LeafBlock(p);
  if (!d_.Valid(b)) return NotWhereTheIndexSays();
  const uint32_t n = Count(b);
  uint32_t pos = 0, hi = n;
  while (pos < hi) {
    const uint32_t mid = (pos + hi) / 2;
    if (CompareKeys(key_, Rec(b, mid), rec.data()) < 0)
      pos = mid + 1;
    else
      hi = mid;
  }
  if (pos < n && CompareKeys(key_, Rec(b, pos), rec.data()) == 0)
    return Status::InvalidArgument("the key is in the file already");  // checked by the caller
  d_.h.numRecords += 1;
  d_.headerDirty = true;
  if (n < dcap_) {
    uint8_t* base = Rec(b, 0);
    std::memmove(base + (pos + 1) * rs_, base + pos * rs_, (n - pos) * rs_);
    std::memcpy(base + pos * rs_, rec.data(), rs_);
    SetCount(b, n + 1);
    AddLeafCount(p, +1);
    if (pos == 0) SetFirstKey(p, Rec(b, 0));
    landed = b;
    return FixCounts(Rec(b, 0));
  }
  // Full: split in two, the upper half into a new block linked after this one.
  std::vector<Bytes> all;
  for (uint32_t i = 0; i < n; ++i) all.emplace_back(Rec(b, i), Rec(b, i) + rs_);
  all.insert(all.begin() + pos, rec);
  // With room for 4, the 5 records split into 2 and 3: a record at pos 1 lands in b, one at pos 2
  // in nb.
  const size_t left = all.size() / 2;
  uint16_t nb;
  if (Status s = d_.Alloc(nb); !s.ok()) return s;
  BlockHeader bh = d_.Hdr(b);
  const uint16_t after = bh.next;
  d_.SetHdr(nb, {after, b, static_cast<int16_t>((all.size() - left - 1) * rs_)});
  bh.next = nb;
  bh.addDataSize = static_cast<int16_t>((left - 1) * rs_);
  d_.SetHdr(b, bh);
  if (after) {
    if (!d_.Valid(after)) return Status::Corruption("the data chain leads out of the file");
    BlockHeader ah = d_.Hdr(after);
    ah.prev = nb;
    d_.SetHdr(after, ah);
  } else {
    d_.h.lastBlock = nb;
  }
  d_.h.nextBlock += 1;
  std::memset(Rec(b, 0), 0, dcap_ * rs_);
  for (size_t i = 0; i < all.size(); ++i)
    std::memcpy(i < left ? Rec(b, i) : Rec(nb, i - left), all[i].data(), rs_);
  landed = pos < left ? b : nb;
  // The index: this block's entry now counts the left half; a new entry for the right half.
  SetLeafCount(p, static_cast<uint16_t>(left));
  // The entry is brought up to date before InsertEntryAfter runs, since a split there can move
  // entries and leave p's last step on the wrong slot.
  if (pos == 0) SetFirstKey(p, Rec(b, 0));
  IndexEntry e;
  e.key.assign(Rec(nb, 0), Rec(nb, 0) + ks_);
  e.block = nb;
  e.count = static_cast<uint16_t>(all.size() - left);
  // InsertEntryAfter adds the first keys of the index blocks it splits, whose new parent entries
  // start with count 0. One pass may add up a sibling still at 0, and the pass for that sibling's
  // key then corrects the sum.
  std::vector<Bytes> touched{Bytes(Rec(b, 0), Rec(b, 0) + ks_), e.key};
  if (Status s = InsertEntryAfter(p, p.size() - 1, e, touched); !s.ok()) return s;
  // Every block the change touched lies on the path of one of these keys.
  for (const auto& k : touched)
    if (Status s = FixCounts(k.data()); !s.ok()) return s;
  return Status::OK();
}

uint8_t* FileWithTree::Rec(uint16_t b, uint32_t i) {
  return d_.Block(b) + kBlockHeaderSize + i * rs_;
}
uint32_t FileWithTree::Count(uint16_t b) {
  return RecordsInBlock(d_.Hdr(b).addDataSize, rs_, dcap_).value_or(0);
}
void FileWithTree::SetCount(uint16_t b, uint32_t n) {
  BlockHeader bh = d_.Hdr(b);
  bh.addDataSize = static_cast<int16_t>((static_cast<int32_t>(n) - 1) * static_cast<int32_t>(rs_));
  d_.SetHdr(b, bh);
}
uint32_t FileWithTree::Entries(uint16_t xb) {
  return RecordsInBlock(x_.Hdr(xb).addDataSize, x_.h.recordSize, xcap_).value_or(0);
}
uint8_t* FileWithTree::EntryAt(uint16_t xb, uint32_t i) {
  return x_.Block(xb) + kBlockHeaderSize + i * x_.h.recordSize;
}
IndexEntry FileWithTree::Entry(uint16_t xb, uint32_t i) {
  return DecodeIndexEntry(EntryAt(xb, i), ks_);
}
void FileWithTree::PutEntry(uint16_t xb, uint32_t i, const IndexEntry& e) {
  EncodeIndexEntry(e, EntryAt(xb, i));
  x_.Touch(xb);
}

// p gets one pair of block and entry slot for each level, root first, and stays usable only until
// entries move.
Status FileWithTree::FindPath(const uint8_t* key, Path& p) {
  p.clear();
  uint32_t block = x_.h.indexRoot;
  for (uint32_t level = x_.h.numIndexLevels; level >= 1; --level) {
    if (!x_.Valid(block) || p.size() > 8)
      return Status::Corruption("the index tree leads out of its file");
    const uint32_t n = Entries(static_cast<uint16_t>(block));
    if (n == 0) return Status::Corruption("an index block of the path holds no entry");
    // The last entry whose key is not above the search key (the first when all are). Index
    // keys hold the key prefix; the layout's offsets are relative to the record start, which is
    // where the key starts in both.
    uint32_t lo = 1, hi = n;
    // Entry 0 needs no comparison, so the search starts at 1. With keys 10, 20 and 30, a search
    // for 25 ends at lo 2 and picks entry 1 (key 20); a search for 5 ends at lo 1 and picks entry
    // 0.
    while (lo < hi) {
      const uint32_t mid = (lo + hi) / 2;
      if (CompareKeys(key_, EntryAt(static_cast<uint16_t>(block), mid), key) <= 0)
        lo = mid + 1;
      else
        hi = mid;
    }
    const uint32_t pick = lo - 1;
    p.push_back({static_cast<uint16_t>(block), pick});
    block = Entry(static_cast<uint16_t>(block), pick).block;
  }
  return Status::OK();
}

void FileWithTree::AddLeafCount(const Path& p, int delta) {
  IndexEntry e = Entry(p.back().first, p.back().second);
  e.count = static_cast<uint16_t>(e.count + delta);
  PutEntry(p.back().first, p.back().second, e);
}

void FileWithTree::SetLeafCount(const Path& p, uint16_t count) {
  IndexEntry e = Entry(p.back().first, p.back().second);
  e.count = count;
  PutEntry(p.back().first, p.back().second, e);
}

// The first key of a block changed: its entry, and the parents' while it is their first.
void FileWithTree::SetFirstKey(const Path& p, const uint8_t* key) {
  for (size_t l = p.size(); l-- > 0;) {
    IndexEntry e = Entry(p[l].first, p[l].second);
    e.key.assign(key, key + ks_);
    PutEntry(p[l].first, p[l].second, e);
    // Only slot 0 carries its block's first key, which the parent repeats. For slots 2, 0, 0 from
    // the root down all three entries change; for 0, 1, 0 the root's is left alone.
    if (p[l].second != 0) break;
  }
}

// Upper counts along the path of a key: each the sum of its child block's counts.
Status FileWithTree::FixCounts(const uint8_t* key) {
  Path p;
  if (Status s = FindPath(key, p); !s.ok()) return s;
  // Works upwards from the level above the leaves, because each sum reads counts that the step
  // before has just corrected. A tree of one level has nothing to do here.
  for (size_t l = p.size() - 1; l-- > 0;) {
    const uint16_t child = p[l + 1].first;
    uint32_t sum = 0;
    const uint32_t n = Entries(child);
    for (uint32_t i = 0; i < n; ++i)
      sum += static_cast<uint32_t>(DecodeSortableInt(EntryAt(child, i) + ks_ + 2, 2));
    EncodeSortableInt(EntryAt(p[l].first, p[l].second) + ks_ + 2, 2,
                      std::min<uint32_t>(sum, kMaxIndexCount));
    x_.Touch(p[l].first);
  }
  return Status::OK();
}

// Appends a new index block at the end of the index file's chain.
Status FileWithTree::NewIndexBlock(uint16_t& nb) {
  return x_.AppendBlock(x_.h.lastBlock, x_.h.recordSize, nb);
}

// Replaces all entries but keeps the block's next and prev. es must hold at most xcap_ entries;
// clearing first leaves zeros behind the last one.
void FileWithTree::SetEntries(uint16_t xb, const std::vector<IndexEntry>& es) {
  BlockHeader bh = x_.Hdr(xb);
  bh.addDataSize = static_cast<int16_t>((static_cast<int32_t>(es.size()) - 1) *
                                        static_cast<int32_t>(x_.h.recordSize));
  x_.SetHdr(xb, bh);
  std::memset(EntryAt(xb, 0), 0, xcap_ * x_.h.recordSize);
  for (size_t i = 0; i < es.size(); ++i) PutEntry(xb, static_cast<uint32_t>(i), es[i]);
}

// Inserts an entry after path[level]'s entry, splitting index blocks up to a new root; the first
// keys of split blocks join `touched`.
Status FileWithTree::InsertEntryAfter(const Path& p, size_t level, const IndexEntry& e,
                                      std::vector<Bytes>& touched) {
  const uint16_t xb = p[level].first;
  std::vector<IndexEntry> es;
  for (uint32_t i = 0; i < Entries(xb); ++i) es.push_back(Entry(xb, i));
  // The new entry goes after slot p[level].second, so at index 1 or later: the block's first key,
  // and with it the parents' keys, stays as it was.
  es.insert(es.begin() + p[level].second + 1, e);
  // The header counts entries of all levels, so each level that gains one adds 1 and a new root
  // adds its 2.
  x_.h.numRecords += 1;
  x_.headerDirty = true;
  if (es.size() <= xcap_) {
    SetEntries(xb, es);
    return Status::OK();
  }
  const size_t left = es.size() / 2;
  touched.push_back(es[0].key);
  touched.push_back(es[left].key);
  uint16_t nb;
  if (Status s = NewIndexBlock(nb); !s.ok()) return s;
  SetEntries(xb, std::vector<IndexEntry>(es.begin(), es.begin() + static_cast<long>(left)));
  SetEntries(nb, std::vector<IndexEntry>(es.begin() + static_cast<long>(left), es.end()));
  IndexEntry up;
  up.key = es[left].key;
  up.block = nb;
  if (level == 0) {  // the root split: a new root above both halves
    uint16_t root;
    if (Status s = NewIndexBlock(root); !s.ok()) return s;
    IndexEntry first;
    first.key = es[0].key;
    first.block = xb;
    SetEntries(root, {first, up});
    x_.h.indexRoot = root;
    x_.h.numIndexLevels += 1;
    x_.h.numRecords += 2;
    return Status::OK();
  }
  // The parent's step in p names xb, so up, holding the keys of the upper half, belongs right
  // after it.
  return InsertEntryAfter(p, level - 1, up, touched);
}

}  // namespace engine
