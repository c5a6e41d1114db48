#include "engine/update.h"

#include <cstring>

#include "engine/format/collation.h"
#include "engine/format/index.h"
#include "engine/format/index_edit.h"
#include "engine/format/secondary.h"
#include "engine/storage/fileio.h"
#include "engine/storage/lock.h"
#include "engine/storage/replace.h"
#include "engine/table/rewrite.h"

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

// ---- in-place changes, block by block (engine/format/index_edit.h) ----

// The X record of a table record, and the layout its key compares by.
struct XFile {
  SecondaryDef def;
  FileInPlace x, y;
  KeyLayout key;
  std::vector<FieldDesc> fields;
};

Bytes XRecordOf(const Table& t, const XFile& xf, const uint8_t* rec, uint16_t block) {
  const XRecordLayout layout(t.fields(), t.keyFieldCount(), xf.def.fields,
                             IsCaseInsensitiveIndex(xf.def.flags55), t.codePage(),
                             t.header().sortOrderName);
  Bytes out(std::max<uint32_t>(layout.recordSize(), xf.x.h.recordSize), 0);
  layout.Fill(rec, block, 0, 0, out.data());
  out.resize(xf.x.h.recordSize);
  return out;
}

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
  if (!db.Load(fam.folder, fam.table).ok() || db.h.numRecords != t.records().size() ||
      db.h.fileBlocks != t.header().fileBlocks)
    return Status::NotSupported("rewrite");
  const uint32_t rs = db.h.recordSize;
  const uint32_t cap = BlockCapacity(db.bs(), rs);
  if (cap == 0) return Status::NotSupported("rewrite");
  if (index >= 0) {
    const RecordPos& old = t.records()[static_cast<size_t>(index)];
    std::memcpy(db.Block(old.block) + kBlockHeaderSize + size_t{old.slot} * rs, bytes.data(), rs);
    db.Touch(old.block);
  } else {
    const uint16_t last = t.chain().blocks.empty() ? 0 : t.chain().blocks.back();
    const uint32_t inLast =
        last ? RecordsInBlock(db.Hdr(last).addDataSize, rs, cap).value_or(cap) : cap;
    uint16_t target = last;
    if (!last || inLast >= cap) {
      if (!db.AppendBlock(last, rs, target).ok()) return Status::NotSupported("rewrite");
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
  if (!db.status().ok()) return Status::NotSupported("rewrite");
  std::vector<RegionWrite> writes;
  db.Regions(writes);
  return WriteRegions(t.path(), writes);
}

// Tries the in-place post; NotSupported when the shape of the change or of the files calls for
// the rewrite (nothing is written then).
Status PostInPlace(const Table& t, int64_t index, const Bytes& bytes) {
  if (!t.keyed()) return PostUnkeyedInPlace(t, index, bytes);
  if (index < 0 || t.family().px.empty()) return Status::NotSupported("rewrite");
  const auto& fam = t.family();
  const RecordPos& old = t.records()[static_cast<size_t>(index)];
  FileInPlace db, px;
  if (!db.Load(fam.folder, fam.table).ok() || !px.Load(fam.folder, fam.px).ok() ||
      !px.h.isIndexLayout())
    return Status::NotSupported("rewrite");
  const KeyLayout key =
      PrimaryKeyLayout(t.fields(), t.keyFieldCount(), t.header().sortOrderName, t.codePage());
  FileWithTree primary(db, px, key);
  if (!primary.Fits().ok() || db.h.numRecords != t.records().size() ||
      db.h.fileBlocks != t.header().fileBlocks)
    return Status::NotSupported("rewrite");
  // Maintained secondary indexes, each with its tree.
  std::vector<std::unique_ptr<XFile>> xs;
  for (const auto& sec : fam.secondaries) {
    auto xf = std::make_unique<XFile>();
    if (sec.y.empty() || !xf->x.Load(fam.folder, sec.x).ok() || !xf->y.Load(fam.folder, sec.y).ok())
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
    if (!primary.Delete(old.bytes, old.block).ok() || !primary.Insert(bytes, landed).ok())
      return Status::NotSupported("rewrite");
  } else {
    std::memcpy(db.Block(old.block) + kBlockHeaderSize + old.slot * t.header().recordSize,
                bytes.data(), bytes.size());
    db.Touch(old.block);
  }
  for (auto& xf : xs) {
    const Bytes oldX = XRecordOf(t, *xf, old.bytes, old.block);
    const Bytes newX = XRecordOf(t, *xf, bytes.data(), landed);
    if (CompareKeys(xf->key, oldX.data(), newX.data()) == 0) continue;  // the index entry stays
    FileWithTree pair(xf->x, xf->y, xf->key);
    if (!pair.Fits().ok()) return Status::NotSupported("rewrite");
    // Where the old X record is: the Y tree leads to its block.
    uint16_t xblock = 0, ignored = 0;
    if (!pair.Locate(oldX.data(), xblock).ok() || !pair.Delete(oldX.data(), xblock).ok() ||
        !pair.Insert(newX, ignored).ok())
      return Status::NotSupported("rewrite");
  }
  RaiseAutoInc(t, bytes, db);
  if (!db.status().ok() || !px.status().ok()) return Status::NotSupported("rewrite");
  for (auto& xf : xs)
    if (!xf->x.status().ok() || !xf->y.status().ok()) return Status::NotSupported("rewrite");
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
// The .DB on disk is still the one `t` was read from: the same file, byte for byte (compared a
// chunk at a time, never read whole beside the table's own bytes).
bool Unchanged(const Table& t) {
  FileIdentity id;
  bool same = false;
  if (!FileHolds(t.path(), t.file().bytes(), id, same).ok()) return false;
  const FileIdentity& then = t.file().identity();
  return same && id.device == then.device && id.inode == then.inode;
}
}  // namespace

Status PostRecord(const Table& t, int64_t index, const Bytes& bytes) {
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
      return Status::KeyViolation("another record has the same key");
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

Status FinishInterruptedWrite(const std::string& tablePath) {
  return RecoverReplacement(tablePath);
}

}  // namespace engine
