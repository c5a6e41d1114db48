#include "engine/update.h"

#include <cstring>
#include <map>
#include <set>

#include "engine/format/collation.h"
#include "engine/storage/native.h"
#include "engine/format/index.h"
#include "engine/format/secondary.h"
#include "engine/rewrite.h"
#include "engine/storage/fileio.h"
#include "engine/storage/lock.h"
#include "engine/storage/replace.h"

namespace engine {
namespace {

// ---- the whole-family rewrite, for what the in-place path does not cover ----

Status RewriteFamily(const Table& t, int64_t index, const Bytes& bytes, FamilyLock& lock) {
  std::vector<engine::WriteRecord> records;
  records.reserve(t.records().size() + 1);
  for (size_t i = 0; i < t.records().size(); ++i) {
    engine::WriteRecord r = RecordForWriting(t, t.records()[i].bytes);
    if (static_cast<int64_t>(i) == index) r.bytes = bytes;
    records.push_back(std::move(r));
  }
  if (index < 0) records.push_back({bytes, {}});
  FamilyImage image;
  if (Status s = BuildFamily(t.family().table, DesignFromTable(t), std::move(records), image);
      !s.ok())
    return s;
  return ReplaceFamily(t.path(), image, t.family().RewrittenFiles(t.keyed()), lock);
}

// ---- in-place changes on in-memory images of family files ----

// A file of the family, read block by block as the change needs them, with the blocks and
// the header that changed.
struct FileInPlace {
  std::string name;
  std::string path;
  TableHeader h;
  uint16_t blocksOnDisk = 0;
  std::map<uint16_t, Bytes> blocks;
  std::set<uint16_t> dirty;
  bool headerDirty = false;
  bool failed = false;

  bool Load(const std::string& folder, const std::string& file) {
    name = file;
    path = folder + file;
    const int fd = native::Open(path, native::kRead);
    if (fd < 0) return false;
    native::Stat st;
    Bytes head(kExtendedHeaderEnd);
    bool ok = native::StatOf(fd, st) == 0 &&
              native::ReadAt(fd, head.data(), head.size(), 0) == static_cast<long>(head.size());
    if (ok) {
      const uint16_t hs = GetLE16(&head[2]);
      head.resize(std::max<size_t>(hs, kExtendedHeaderEnd));
      ok = hs >= kExtendedHeaderEnd && st.size >= hs &&
           native::ReadAt(fd, head.data(), hs, 0) == static_cast<long>(hs) &&
           TableHeader::Decode(head, st.size, h).ok() &&
           st.size == h.headerSize + uint64_t{h.fileBlocks} * h.blockSize();
    }
    native::Close(fd);
    blocksOnDisk = h.fileBlocks;
    return ok;
  }
  uint32_t bs() const { return h.blockSize(); }
  bool Valid(uint32_t n) const { return n >= 1 && n <= h.fileBlocks; }
  uint8_t* Block(uint32_t n) {
    auto it = blocks.find(static_cast<uint16_t>(n));
    if (it != blocks.end()) return it->second.data();
    Bytes b(bs(), 0);
    if (n <= blocksOnDisk) {
      const int fd = native::Open(path, native::kRead);
      if (fd < 0 || native::ReadAt(fd, b.data(), b.size(), h.headerSize + uint64_t{n - 1} * bs()) !=
                        static_cast<long>(b.size()))
        failed = true;
      if (fd >= 0) native::Close(fd);
    }
    return blocks.emplace(static_cast<uint16_t>(n), std::move(b)).first->second.data();
  }
  BlockHeader Hdr(uint32_t n) { return BlockHeader::Decode(Block(n)); }
  void SetHdr(uint32_t n, const BlockHeader& b) {
    b.Encode(Block(n));
    dirty.insert(static_cast<uint16_t>(n));
  }
  // A new block: the free list's head, or one more at the end of the file.
  bool Alloc(uint16_t& n) {
    if (h.firstFreeBlock && Valid(h.firstFreeBlock)) {
      n = h.firstFreeBlock;
      h.firstFreeBlock = GetLE16(Block(n));
    } else {
      if (h.fileBlocks >= kMaxBlocks) return false;
      n = ++h.fileBlocks;
      h.maxBlocks = h.fileBlocks;
    }
    std::memset(Block(n), 0, bs());
    dirty.insert(n);
    headerDirty = true;
    return true;
  }
  void Regions(std::vector<RegionWrite>& out) {
    if (headerDirty) out.push_back({name, 0, h.Encode()});
    for (uint16_t n : dirty)
      out.push_back(
          {name, h.headerSize + (uint64_t{n} - 1) * bs(), Bytes(Block(n), Block(n) + bs())});
  }
};

// A keyed data file (.DB or X) with its index tree (.PX or Y).
class FileWithTree {
 public:
  FileWithTree(FileInPlace& data, FileInPlace& index, KeyLayout key)
      : d_(data), x_(index), key_(std::move(key)) {
    ks_ = x_.h.recordSize - kIndexEntryTail;
    rs_ = d_.h.recordSize;
    dcap_ = BlockCapacity(d_.bs(), rs_);
    xcap_ = BlockCapacity(x_.bs(), x_.h.recordSize);
  }
  bool ok() const {
    return ks_ == key_.size() && x_.h.numIndexLevels >= 1 && x_.h.numIndexLevels <= 8 &&
           dcap_ >= 2 && xcap_ >= 3 && !d_.failed && !x_.failed;
  }

  // The data block the index leads to for a key.
  bool Locate(const uint8_t* key, uint16_t& block) {
    Path p;
    if (!FindPath(key, p)) return false;
    block = LeafBlock(p);
    return d_.Valid(block);
  }

  // Removes the record with this key from data block `block`; false when it is not where the
  // index says or the block would be left empty.
  bool Delete(const uint8_t* key, uint16_t block) {
    Path p;
    if (!FindPath(key, p) || LeafBlock(p) != block || !d_.Valid(block)) return false;
    const uint32_t n = Count(block);
    uint32_t slot = 0, hi = n;
    while (slot < hi) {
      const uint32_t mid = (slot + hi) / 2;
      if (CompareKeys(key_, Rec(block, mid), key) < 0)
        slot = mid + 1;
      else
        hi = mid;
    }
    if (slot >= n || CompareKeys(key_, Rec(block, slot), key) != 0 || n <= 1) return false;
    uint8_t* base = Rec(block, 0);
    std::memmove(base + slot * rs_, base + (slot + 1) * rs_, (n - slot - 1) * rs_);
    std::memset(base + (n - 1) * rs_, 0, rs_);
    SetCount(block, n - 1);
    d_.h.numRecords -= 1;
    d_.headerDirty = true;
    AddLeafCount(p, -1);
    if (slot == 0) SetFirstKey(p, Rec(block, 0));
    return FixCounts(Rec(block, 0));
  }

  // Inserts a record in key order; `landed` is the data block that holds it afterwards.
  bool Insert(const Bytes& rec, uint16_t& landed) {
    Path p;
    if (!FindPath(rec.data(), p)) return false;
    const uint16_t b = LeafBlock(p);
    if (!d_.Valid(b)) return false;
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
      return false;  // checked by the caller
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
    const size_t left = all.size() / 2;
    uint16_t nb;
    if (!d_.Alloc(nb)) return false;
    BlockHeader bh = d_.Hdr(b);
    const uint16_t after = bh.next;
    d_.SetHdr(nb, {after, b, static_cast<int16_t>((all.size() - left - 1) * rs_)});
    bh.next = nb;
    bh.addDataSize = static_cast<int16_t>((left - 1) * rs_);
    d_.SetHdr(b, bh);
    if (after) {
      if (!d_.Valid(after)) return false;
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
    if (pos == 0) SetFirstKey(p, Rec(b, 0));
    IndexEntry e;
    e.key.assign(Rec(nb, 0), Rec(nb, 0) + ks_);
    e.block = nb;
    e.count = static_cast<uint16_t>(all.size() - left);
    std::vector<Bytes> touched{Bytes(Rec(b, 0), Rec(b, 0) + ks_), e.key};
    if (!InsertEntryAfter(p, p.size() - 1, e, touched)) return false;
    // Every block the change touched lies on the path of one of these keys.
    for (const auto& k : touched)
      if (!FixCounts(k.data())) return false;
    return true;
  }

 private:
  using Path = std::vector<std::pair<uint16_t, uint32_t>>;  // (index block, entry), root first

  uint8_t* Rec(uint16_t b, uint32_t i) { return d_.Block(b) + kBlockHeaderSize + i * rs_; }
  uint32_t Count(uint16_t b) {
    return RecordsInBlock(d_.Hdr(b).addDataSize, rs_, dcap_).value_or(0);
  }
  void SetCount(uint16_t b, uint32_t n) {
    BlockHeader bh = d_.Hdr(b);
    bh.addDataSize =
        static_cast<int16_t>((static_cast<int32_t>(n) - 1) * static_cast<int32_t>(rs_));
    d_.SetHdr(b, bh);
  }
  uint32_t Entries(uint16_t xb) {
    return RecordsInBlock(x_.Hdr(xb).addDataSize, x_.h.recordSize, xcap_).value_or(0);
  }
  uint8_t* EntryAt(uint16_t xb, uint32_t i) {
    return x_.Block(xb) + kBlockHeaderSize + i * x_.h.recordSize;
  }
  IndexEntry Entry(uint16_t xb, uint32_t i) { return DecodeIndexEntry(EntryAt(xb, i), ks_); }
  void PutEntry(uint16_t xb, uint32_t i, const IndexEntry& e) {
    EncodeIndexEntry(e, EntryAt(xb, i));
    x_.dirty.insert(xb);
  }
  int CompareKey(const uint8_t* a, const uint8_t* b) {
    // Index keys hold the key prefix; the layout's offsets are relative to the record start,
    // which is where the key starts in both.
    return CompareKeys(key_, a, b);
  }
  uint16_t LeafBlock(const Path& p) { return Entry(p.back().first, p.back().second).block; }

  bool FindPath(const uint8_t* key, Path& p) {
    p.clear();
    uint32_t block = x_.h.indexRoot;
    for (uint32_t level = x_.h.numIndexLevels; level >= 1; --level) {
      if (!x_.Valid(block) || p.size() > 8) return false;
      const uint32_t n = Entries(static_cast<uint16_t>(block));
      if (n == 0) return false;
      // The last entry whose key is not above the search key (the first when all are).
      uint32_t lo = 1, hi = n;
      while (lo < hi) {
        const uint32_t mid = (lo + hi) / 2;
        if (CompareKey(EntryAt(static_cast<uint16_t>(block), mid), key) <= 0)
          lo = mid + 1;
        else
          hi = mid;
      }
      const uint32_t pick = lo - 1;
      p.push_back({static_cast<uint16_t>(block), pick});
      block = Entry(static_cast<uint16_t>(block), pick).block;
    }
    return true;
  }
  void AddLeafCount(const Path& p, int delta) {
    IndexEntry e = Entry(p.back().first, p.back().second);
    e.count = static_cast<uint16_t>(e.count + delta);
    PutEntry(p.back().first, p.back().second, e);
  }
  void SetLeafCount(const Path& p, uint16_t count) {
    IndexEntry e = Entry(p.back().first, p.back().second);
    e.count = count;
    PutEntry(p.back().first, p.back().second, e);
  }
  // The first key of a block changed: its entry, and the parents' while it is their first.
  void SetFirstKey(const Path& p, const uint8_t* key) {
    for (size_t l = p.size(); l-- > 0;) {
      IndexEntry e = Entry(p[l].first, p[l].second);
      e.key.assign(key, key + ks_);
      PutEntry(p[l].first, p[l].second, e);
      if (p[l].second != 0) break;
    }
  }
  // Upper counts along the path of a key: each the sum of its child block's counts.
  bool FixCounts(const uint8_t* key) {
    Path p;
    if (!FindPath(key, p)) return false;
    for (size_t l = p.size() - 1; l-- > 0;) {
      const uint16_t child = p[l + 1].first;
      uint32_t sum = 0;
      const uint32_t n = Entries(child);
      for (uint32_t i = 0; i < n; ++i)
        sum += static_cast<uint32_t>(DecodeSortableInt(EntryAt(child, i) + ks_ + 2, 2));
      EncodeSortableInt(EntryAt(p[l].first, p[l].second) + ks_ + 2, 2,
                        std::min<uint32_t>(sum, kMaxIndexCount));
      x_.dirty.insert(p[l].first);
    }
    return true;
  }
  // Appends a new index block at the end of the index file's chain.
  bool NewIndexBlock(uint16_t& nb) {
    if (!x_.Alloc(nb)) return false;
    const uint16_t last = x_.h.lastBlock;
    x_.SetHdr(nb, {0, last, static_cast<int16_t>(-static_cast<int32_t>(x_.h.recordSize))});
    if (last && x_.Valid(last)) {
      BlockHeader lh = x_.Hdr(last);
      lh.next = nb;
      x_.SetHdr(last, lh);
    }
    if (!x_.h.firstBlock) x_.h.firstBlock = nb;
    x_.h.lastBlock = nb;
    x_.h.nextBlock += 1;
    return true;
  }
  void SetEntries(uint16_t xb, const std::vector<IndexEntry>& es) {
    BlockHeader bh = x_.Hdr(xb);
    bh.addDataSize = static_cast<int16_t>((static_cast<int32_t>(es.size()) - 1) *
                                          static_cast<int32_t>(x_.h.recordSize));
    x_.SetHdr(xb, bh);
    std::memset(EntryAt(xb, 0), 0, xcap_ * x_.h.recordSize);
    for (size_t i = 0; i < es.size(); ++i) PutEntry(xb, static_cast<uint32_t>(i), es[i]);
  }
  // Inserts an entry after path[level]'s entry, splitting index blocks up to a new root; the
  // first keys of split blocks join `touched`.
  bool InsertEntryAfter(const Path& p, size_t level, const IndexEntry& e,
                        std::vector<Bytes>& touched) {
    const uint16_t xb = p[level].first;
    std::vector<IndexEntry> es;
    for (uint32_t i = 0; i < Entries(xb); ++i) es.push_back(Entry(xb, i));
    es.insert(es.begin() + p[level].second + 1, e);
    x_.h.numRecords += 1;
    x_.headerDirty = true;
    if (es.size() <= xcap_) {
      SetEntries(xb, es);
      return true;
    }
    const size_t left = es.size() / 2;
    touched.push_back(es[0].key);
    touched.push_back(es[left].key);
    uint16_t nb;
    if (!NewIndexBlock(nb)) return false;
    SetEntries(xb, std::vector<IndexEntry>(es.begin(), es.begin() + static_cast<long>(left)));
    SetEntries(nb, std::vector<IndexEntry>(es.begin() + static_cast<long>(left), es.end()));
    IndexEntry up;
    up.key = es[left].key;
    up.block = nb;
    if (level == 0) {  // the root split: a new root above both halves
      uint16_t root;
      if (!NewIndexBlock(root)) return false;
      IndexEntry first;
      first.key = es[0].key;
      first.block = xb;
      SetEntries(root, {first, up});
      x_.h.indexRoot = root;
      x_.h.numIndexLevels += 1;
      x_.h.numRecords += 2;
      return true;
    }
    return InsertEntryAfter(p, level - 1, up, touched);
  }

  FileInPlace& d_;
  FileInPlace& x_;
  KeyLayout key_;
  uint32_t ks_ = 0, rs_ = 0, dcap_ = 0, xcap_ = 0;
};

// The X record of a table record, and the layout its key compares by.
struct XFile {
  SecondaryDef def;
  FileInPlace x, y;
  KeyLayout key;
  std::vector<FieldDesc> fields;
};

Bytes XRecordOf(const Table& t, const XFile& xf, const uint8_t* rec, uint16_t block) {
  const XRecordLayout layout(t.fields(), t.keyFieldCount(), xf.def.fields,
                             IsCaseInsensitiveIndex(xf.def.flags55), t.codePage());
  Bytes out(std::max<uint32_t>(layout.recordSize(), xf.x.h.recordSize), 0);
  layout.Fill(rec, block, 0, 0, out.data());
  out.resize(xf.x.h.recordSize);
  return out;
}

// Tries the in-place post; NotSupported when the shape of the change or of the files calls for
// the rewrite (nothing is written then).
// The autoincrement counter is no lower than any value a post writes.
void RaiseAutoInc(const Table& t, const Bytes& bytes, FileInPlace& db) {
  for (const auto& f : t.fields())
    if (f.type == FieldType::AutoInc && !IsBlank(bytes.data() + f.offset, 4)) {
      const int64_t v = DecodeSortableInt(bytes.data() + f.offset, 4);
      if (v > 0 && static_cast<uint64_t>(v) > db.h.autoInc) {
        db.h.autoInc = static_cast<uint32_t>(v);
        db.headerDirty = true;
      }
    }
}

// An unkeyed table without secondary indexes: a change overwrites its record where it stands, an
// append goes into the last block of the chain or a new block linked after it. Only the blocks it
// changes and the header are written.
Status PostUnkeyedInPlace(const Table& t, int64_t index, const Bytes& bytes) {
  const auto& fam = t.family();
  if (!fam.secondaries.empty() || !t.chain().complete) return Status::NotSupported("rewrite");
  FileInPlace db;
  if (!db.Load(fam.folder, fam.table) || db.h.numRecords != t.records().size() ||
      db.h.fileBlocks != t.header().fileBlocks)
    return Status::NotSupported("rewrite");
  const uint32_t rs = db.h.recordSize;
  const uint32_t cap = BlockCapacity(db.bs(), rs);
  if (cap == 0) return Status::NotSupported("rewrite");
  if (index >= 0) {
    const RecordPos& old = t.records()[static_cast<size_t>(index)];
    std::memcpy(db.Block(old.block) + kBlockHeaderSize + size_t{old.slot} * rs, bytes.data(), rs);
    db.dirty.insert(old.block);
  } else {
    const uint16_t last = t.chain().blocks.empty() ? 0 : t.chain().blocks.back();
    const uint32_t inLast =
        last ? RecordsInBlock(db.Hdr(last).addDataSize, rs, cap).value_or(cap) : cap;
    uint16_t target = last;
    if (!last || inLast >= cap) {
      uint16_t nb = 0;
      if (!db.Alloc(nb)) return Status::NotSupported("rewrite");
      db.SetHdr(nb, {0, last, static_cast<int16_t>(-static_cast<int32_t>(rs))});
      if (last) {
        BlockHeader lh = db.Hdr(last);
        lh.next = nb;
        db.SetHdr(last, lh);
      } else {
        db.h.firstBlock = nb;
      }
      db.h.lastBlock = nb;
      db.h.nextBlock += 1;
      target = nb;
    }
    const uint32_t n = target == last ? inLast : 0;
    std::memcpy(db.Block(target) + kBlockHeaderSize + n * rs, bytes.data(), rs);
    BlockHeader bh = db.Hdr(target);
    bh.addDataSize = static_cast<int16_t>(n * rs);
    db.SetHdr(target, bh);
    db.h.numRecords += 1;
    db.headerDirty = true;
  }
  RaiseAutoInc(t, bytes, db);
  if (db.failed) return Status::NotSupported("rewrite");
  std::vector<RegionWrite> writes;
  db.Regions(writes);
  return WriteRegions(t.path(), writes);
}

Status PostInPlace(const Table& t, int64_t index, const Bytes& bytes) {
  if (!t.keyed()) return PostUnkeyedInPlace(t, index, bytes);
  if (index < 0 || t.family().px.empty()) return Status::NotSupported("rewrite");
  const auto& fam = t.family();
  const RecordPos& old = t.records()[static_cast<size_t>(index)];
  FileInPlace db, px;
  if (!db.Load(fam.folder, fam.table) || !px.Load(fam.folder, fam.px) || !px.h.isIndexLayout())
    return Status::NotSupported("rewrite");
  const KeyLayout key =
      PrimaryKeyLayout(t.fields(), t.keyFieldCount(), t.header().sortOrderName, t.codePage());
  FileWithTree primary(db, px, key);
  if (!primary.ok() || db.h.numRecords != t.records().size() ||
      db.h.fileBlocks != t.header().fileBlocks)
    return Status::NotSupported("rewrite");
  // Maintained secondary indexes, each with its tree.
  std::vector<std::unique_ptr<XFile>> xs;
  for (const auto& sec : fam.secondaries) {
    auto xf = std::make_unique<XFile>();
    if (sec.y.empty() || !xf->x.Load(fam.folder, sec.x) || !xf->y.Load(fam.folder, sec.y))
      return Status::NotSupported("rewrite");
    const auto def = ReadSecondaryDef(xf->x.h, t.header());
    if (!def) return Status::NotSupported("rewrite");
    if (!def->maintained()) continue;  // not kept in step on each write
    xf->def = *def;
    if (!Table::DecodeFields(xf->x.h, xf->fields).ok() ||
        !XFieldsFitTable(xf->fields, *def, t.fields(), t.keyed(), t.keyFieldCount()))
      return Status::NotSupported("rewrite");
    xf->key = SecondaryKeyLayout(xf->fields, def->fields.size(), def->descending,
                                 t.header().sortOrderName, t.codePage());
    xs.push_back(std::move(xf));
  }
  const bool keyChanged = CompareKeys(key, old.bytes, bytes.data()) != 0;
  uint16_t landed = old.block;
  if (keyChanged) {
    if (!primary.Delete(old.bytes, old.block) || !primary.Insert(bytes, landed))
      return Status::NotSupported("rewrite");
  } else {
    std::memcpy(db.Block(old.block) + kBlockHeaderSize + old.slot * t.header().recordSize,
                bytes.data(), bytes.size());
    db.dirty.insert(old.block);
  }
  for (auto& xf : xs) {
    const Bytes oldX = XRecordOf(t, *xf, old.bytes, old.block);
    const Bytes newX = XRecordOf(t, *xf, bytes.data(), landed);
    if (CompareKeys(xf->key, oldX.data(), newX.data()) == 0) continue;  // the index entry stays
    FileWithTree pair(xf->x, xf->y, xf->key);
    if (!pair.ok()) return Status::NotSupported("rewrite");
    // Where the old X record is: the Y tree leads to its block.
    uint16_t xblock = 0, ignored = 0;
    if (!pair.Locate(oldX.data(), xblock) || !pair.Delete(oldX.data(), xblock) ||
        !pair.Insert(newX, ignored))
      return Status::NotSupported("rewrite");
  }
  RaiseAutoInc(t, bytes, db);
  if (db.failed || px.failed) return Status::NotSupported("rewrite");
  for (auto& xf : xs)
    if (xf->x.failed || xf->y.failed) return Status::NotSupported("rewrite");
  std::vector<RegionWrite> writes;
  db.Regions(writes);
  px.Regions(writes);
  for (auto& xf : xs) {
    xf->x.Regions(writes);
    xf->y.Regions(writes);
  }
  return WriteRegions(t.path(), writes);
}

PostCounts gCounts;

}  // namespace

PostCounts PostCounters() { return gCounts; }

namespace {
// The .DB on disk is still the one `t` was read from: the same file, byte for byte.
bool Unchanged(const Table& t) {
  Bytes now;
  FileIdentity id;
  if (!ReadWholeFile(t.path(), now, &id).ok()) return false;
  const FileIdentity& then = t.file().identity();
  return id.device == then.device && id.inode == then.inode &&
         std::equal(now.begin(), now.end(), t.file().bytes().begin(), t.file().bytes().end());
}
}  // namespace

Status PostRecord(const Table& t, int64_t index, const Bytes& bytes, bool* keyViolation) {
  if (keyViolation) *keyViolation = false;
  if (bytes.size() != t.header().recordSize)
    return Status::InvalidArgument("the record has the wrong size");
  if (index >= static_cast<int64_t>(t.records().size()))
    return Status::InvalidArgument("no such record");
  // The whole check-and-write runs under the family's exclusive lock, on the family as `t` read
  // it: when another process wrote the table since, nothing is written (Conflict).
  FamilyLock lock;
  if (Status s = lock.Acquire(t.path(), FamilyLock::Mode::kExclusive); !s.ok()) return s;
  if (Status s = RecoverReplacement(t.path(), &lock); !s.ok()) return s;
  if (!Unchanged(t)) return Status::Conflict(t.path() + " changed since it was read");
  if (t.keyed()) {
    // Records stand in key order: a binary search finds a record with the same key.
    const KeyLayout key =
        PrimaryKeyLayout(t.fields(), t.keyFieldCount(), t.header().sortOrderName, t.codePage());
    const auto& recs = t.records();
    auto it = std::lower_bound(
        recs.begin(), recs.end(), bytes.data(),
        [&](const RecordPos& r, const uint8_t* k) { return CompareKeys(key, r.bytes, k) < 0; });
    if (it != recs.end() && CompareKeys(key, it->bytes, bytes.data()) == 0 &&
        it - recs.begin() != index) {
      if (keyViolation) *keyViolation = true;
      return Status::InvalidArgument("another record has the same key");
    }
  }
  const Status s = PostInPlace(t, index, bytes);
  if (s.code() != Status::Code::kNotSupported) {
    ++gCounts.inPlace;
    return s;
  }
  ++gCounts.rewritten;
  return RewriteFamily(t, index, bytes, lock);
}

}  // namespace engine
