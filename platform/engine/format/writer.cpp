#include "engine/format/writer.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <type_traits>

#include "engine/base/ascii.h"
#include "engine/format/blob.h"
#include "engine/format/blocks.h"
#include "engine/format/collation.h"
#include "engine/storage/fsys.h"
#include "rtl/path.h"

namespace engine {

Status CompleteFields(std::vector<FieldDesc>& fields) {
  if (fields.empty() || fields.size() > 255)
    return Status::InvalidArgument("a table has 1 to 255 fields");
  uint32_t offset = 0;
  std::set<uint16_t> ids;
  for (size_t i = 0; i < fields.size(); ++i) {
    auto& f = fields[i];
    const uint16_t size = StoredFieldSize(static_cast<uint8_t>(f.type), f.sizeByte);
    if (size == 0)
      return Status::InvalidArgument("field " + std::to_string(i + 1) +
                                     " has an impossible type or size");
    if (f.id == 0) f.id = static_cast<uint16_t>(i + 1);
    if (!ids.insert(f.id).second)
      return Status::InvalidArgument("field id " + std::to_string(f.id) + " is used twice");
    f.size = size;
    f.offset = offset;
    offset += size;
  }
  if (offset > 0xFFFF)
    return Status::InvalidArgument("record of " + std::to_string(offset) + " bytes is too large");
  return Status::OK();
}

namespace {
// The name of a member of the table's family: the design's where it names one of this table's
// (its stem the table's, in any case), else the table's stem and `ext` in the case of the table's.
std::string MemberName(const std::string& given, const std::string& tableFile, const char* ext) {
  const std::string a = Stem(given), b = Stem(tableFile);
  const bool sameStem = AsciiSameIgnoringCase(a, b);
  return !given.empty() && sameStem ? given : b + "." + Ext(tableFile, ext);
}
}  // namespace

namespace {
// The design's bounds: a key, block size, level and record that a table can have, and secondary
// indexes of fields it has. `rs`: the record size.
Status CheckDesign(const TableDesign& design, uint32_t& rs) {
  if (design.keyFields > design.fields.size() || design.keyFields > 16)
    return Status::InvalidArgument("a key of " + std::to_string(design.keyFields) +
                                   " fields is impossible");
  // A blob field's bytes are a reference the writer rewrites: no key can hold one (a structure
  // that says so was damaged or guessed), and records sorted by it would not stay in order.
  for (uint16_t i = 0; i < design.keyFields; ++i)
    if (IsBlobType(design.fields[i].type))
      return Status::InvalidArgument("the key holds field " + std::to_string(i + 1) +
                                     ", a blob field, which no table's key can hold");
  if (!IsValidBlockSizeKiB(design.blockKiB))
    return Status::InvalidArgument("block size must be 1 to 32 KiB");
  if (design.version < 3 || design.version > 12)
    return Status::InvalidArgument("level must be 3 to 12");
  rs = design.fields.back().offset + design.fields.back().size;
  if (rs + kBlockHeaderSize > design.blockKiB * 1024u)
    return Status::InvalidArgument("a record of " + std::to_string(rs) +
                                   " bytes does not fit a block");
  for (const auto& sec : design.secondaries) {
    if (sec.fields.empty())
      return Status::InvalidArgument("a secondary index needs at least one field");
    for (uint16_t fi : sec.fields)
      if (fi >= design.fields.size())
        return Status::InvalidArgument("a secondary index names a field the table lacks");
  }
  return Status::OK();
}

// The records in key order, a repeated key refused: one pass for order and repeats when they come
// in key order, as they usually do; a stable sort otherwise.
template <class Record, class View>
Status PutInKeyOrder(std::vector<Record>& records, const KeyLayout& key, const View& view) {
  auto compare = [&](const Record& a, const Record& b) {
    const uint8_t* first = view(RecordBytes(a));
    return CompareKeys(key, first, view(RecordBytes(b)));
  };
  bool sorted = true, unique = true;
  for (size_t i = 1; i < records.size() && sorted && unique; ++i) {
    const int c = compare(records[i - 1], records[i]);
    sorted = c <= 0;
    unique = c != 0;
  }
  if (!sorted) {
    std::stable_sort(records.begin(), records.end(),
                     [&](const Record& a, const Record& b) { return compare(a, b) < 0; });
    for (size_t i = 1; i < records.size() && unique; ++i)
      unique = compare(records[i - 1], records[i]) != 0;
  }
  return unique ? Status::OK() : Status::InvalidArgument("two records have the same key");
}

// The .DB's header for `records` records in `blockCount` blocks.
TableHeader DataHeader(const std::string& tableFile, const TableDesign& design, uint32_t rs,
                       size_t blockCount, size_t records, uint32_t autoInc) {
  TableHeader h =
      BaseHeader(design.keyFields > 0 ? 0 : 2, design.version, design.blockKiB, design.dbTemplate);
  h.recordSize = static_cast<uint16_t>(rs);
  h.numFields = static_cast<uint16_t>(design.fields.size());
  h.primaryKeyFields = design.keyFields;
  h.indexFieldNumber = 0;
  h.indexRoot = 0;
  h.numIndexLevels = 0;
  h.sortOrder = design.sortOrderId;
  h.autoInc = autoInc;
  h.flags55 = design.dbFlags55;
  h.fieldInfo.clear();
  h.fieldNames.clear();
  h.fieldNumbers.clear();
  uint16_t maxId = 0;
  for (const auto& f : design.fields) {
    h.fieldInfo.push_back({static_cast<uint8_t>(f.type), f.sizeByte});
    h.fieldNames.push_back(f.name);
    h.fieldNumbers.push_back(f.id);
    maxId = std::max(maxId, f.id);
  }
  h.fieldNamePtrs.assign(design.fields.size(), 0);
  h.tableNameArea =
      NameArea(design.tableName.empty() ? tableFile : design.tableName, design.version);
  h.sortOrderName = design.sortOrderName;
  h.hasIndexName = false;
  if (h.hasExtension) {
    h.codePage = design.codePage;
    h.tableStamp = design.tableStamp;
    // The next unused id; an id of 65535 leaves none, and the counter stays at the top.
    h.hiFieldID = std::max<uint16_t>(
        design.hiFieldID, static_cast<uint16_t>(std::min<uint32_t>(uint32_t{maxId} + 1, 0xFFFF)));
    h.unknown68 = 0;
  }
  SetChain(h, blockCount, static_cast<uint32_t>(records));
  if (!design.dbTemplate) h.unknown12 = 1;
  FinishDataHeader(h, design.headerSize);
  return h;
}

// The .PX of a keyed table whose .DB header is `h`: a leaf for each block's first key.
Bytes PrimaryIndexFile(const TableDesign& design, const TableHeader& h, const KeyLayout& key,
                       const std::vector<IndexEntry>& leaves, const std::string& pxName) {
  std::vector<FieldInfo> keyInfo(h.fieldInfo.begin(), h.fieldInfo.begin() + design.keyFields);
  std::optional<TableHeader> pxT = design.pxTemplate;
  if (!pxT) {
    TableHeader t;
    t.unknown2C = static_cast<uint8_t>(h.changeCount1 + 1);
    if (t.unknown2C == 0) t.unknown2C = 1;
    t.unknown12 = static_cast<uint16_t>(h.unknown12 + 1);
    pxT = t;
  }
  const uint8_t pxKiB =
      IndexBlockKiB(key.size() + kIndexEntryTail,
                    design.pxBlockKiB ? design.pxBlockKiB
                                      : (design.pxTemplate ? design.pxTemplate->maxTableSize : 0));
  return BuildIndexFile(leaves, keyInfo, 1, design.version, pxKiB, pxName, pxT, design.sortOrderId);
}

// Files a build wrote that do not outlive its failure.
struct WrittenUnlessKept {
  std::vector<std::string> paths;
  bool keep = false;
  ~WrittenUnlessKept() {
    if (!keep)
      for (const auto& p : paths) (void)Files().Remove(p);
  }
};

// A family of records given whole (WriteRecord: bytes and blobs) or as images of a table's
// records (pointers to recordSize bytes; with blob fields only when `stream` reads their blobs).
// The .DB is laid in memory, or written to `stream->path` as its blocks are laid.
template <class Record>
Status Build(const std::string& tableFile, const TableDesign& designIn, std::vector<Record> records,
             FamilyImage& out, const StreamedDb* stream = nullptr) {
  out.files.clear();
  out.staged.clear();
  // Where a record's bytes are read (StreamedDb::read).
  auto view = [&](const uint8_t* r) { return stream && stream->read ? stream->read(r) : r; };
  TableDesign design = designIn;
  if (Status s = CompleteFields(design.fields); !s.ok()) return s;
  uint32_t rs = 0;
  if (Status s = CheckDesign(design, rs); !s.ok()) return s;
  const uint32_t bs = design.blockKiB * 1024u;
  const bool keyed = design.keyFields > 0;
  constexpr bool kWhole = std::is_same_v<Record, WriteRecord>;
  if constexpr (kWhole) {
    for (const auto& r : records)
      if (r.bytes.size() != rs)
        return Status::InvalidArgument("a record is not " + std::to_string(rs) + " bytes long");
  } else {
    for (const auto& f : design.fields)
      if (IsBlobType(f.type) && !(stream && (stream->blob || stream->rawBlobRefs)))
        return Status::InvalidArgument("records with blob fields must come with their blobs");
  }
  const KeyLayout key =
      PrimaryKeyLayout(design.fields, design.keyFields, design.sortOrderName, design.codePage);
  if (keyed && !(stream && stream->keyOrdered))
    if (Status s = PutInKeyOrder(records, key, view); !s.ok()) return s;
  const uint32_t cap = BlockCapacity(bs, rs);
  if (records.size() > uint64_t{cap} * kMaxBlocks)
    return Status::InvalidArgument("too many records for 65535 blocks");

  // Blobs and the autoincrement counter. A streamed build of records given where they lie writes
  // its .MB as it goes, when told where.
  const bool streamMb =
      !kWhole && stream && stream->blob && !stream->rawBlobRefs && !stream->mbPath.empty();
  BlobPlacer blobs;
  uint32_t autoInc = design.autoInc;
  // Records given where they lie are read here only for an autoincrement field.
  const bool readRecords =
      kWhole || std::any_of(design.fields.begin(), design.fields.end(),
                            [](const FieldDesc& f) { return f.type == FieldType::AutoInc; });
  for (auto& r : records) {
    if (!readRecords) break;
    const uint8_t* bytes = view(RecordBytes(r));
    for (size_t i = 0; i < design.fields.size(); ++i) {
      const FieldDesc& f = design.fields[i];
      if constexpr (kWhole) {
        if (IsBlobType(f.type) && i < r.blobs.size()) {
          if (Status s = blobs.Place(f, r.blobs[i], r.bytes.data() + f.offset); !s.ok()) return s;
        }
      }
      const uint8_t* at = bytes + f.offset;
      if (f.type == FieldType::AutoInc && !IsBlank(at, 4)) {
        const int64_t v = DecodeSortableInt(at, 4);
        if (v > 0 && static_cast<uint64_t>(v) > autoInc) autoInc = static_cast<uint32_t>(v);
      }
    }
  }

  // The .DB: its header, then its blocks.
  const size_t blockCount = (records.size() + cap - 1) / cap;
  const TableHeader h = DataHeader(tableFile, design, rs, blockCount, records.size(), autoInc);
  const Bytes head = h.Encode();
  const std::string stem = Stem(tableFile);
  const std::string mbName = MemberName(design.mbName, tableFile, "MB");
  const bool hasBlobFields = std::any_of(design.fields.begin(), design.fields.end(),
                                         [](const FieldDesc& f) { return IsBlobType(f.type); });
  std::vector<uint16_t> counts;  // records per block
  std::vector<IndexEntry>
      leaves;  // the .PX's entries: each block's first key, its number and count
  auto laid = [&](ByteView block, uint16_t count) {
    counts.push_back(count);
    if (!keyed) return;
    IndexEntry e;
    e.key.assign(block.data() + kBlockHeaderSize, block.data() + kBlockHeaderSize + key.size());
    e.block = static_cast<uint16_t>(counts.size());
    e.count = count;
    leaves.push_back(std::move(e));
  };
  BlockRecordsList perBlock;  // each block's records where the secondaries read them
  TableFile written;          // the streamed .DB, opened again for the secondaries
  WrittenUnlessKept dropped;
  if (!stream) {
    Bytes db;
    db.reserve(head.size() + blockCount * bs);
    db.insert(db.end(), head.begin(), head.end());
    (void)EachBlock(records, rs, bs, view, [&](ByteView block, uint16_t count) {
      laid(block, count);
      db.insert(db.end(), block.begin(), block.end());
      return Status::OK();
    });
    perBlock = PerBlock(db.data() + head.size(), bs, counts);
    // The buffer moves with its bytes in place: perBlock still points into it.
    out.files.emplace_back(tableFile, std::move(db));
  } else {
    FileDigest dbDigest, mbDigest;
    auto writeDb = [&] {
      return Files().WriteNewFileBy(
          stream->path,
          [&](FileSystem::Appender& file) {
            if (Status a = file.Append(head); !a.ok()) return a;
            // Records given where they lie get their blobs as they are laid.
            auto placeBlobs = [&](uint8_t* copy, const uint8_t* source) {
              if constexpr (!kWhole) {
                for (size_t i = 0; stream->blob && !stream->rawBlobRefs && i < design.fields.size();
                     ++i) {
                  const FieldDesc& f = design.fields[i];
                  if (!IsBlobType(f.type)) continue;
                  BlobData blob;
                  if (Status b = stream->blob(source, i, blob); !b.ok()) return b;
                  if (Status b = blobs.Place(f, blob, copy + f.offset); !b.ok()) return b;
                }
              }
              return Status::OK();
            };
            auto lay = [&](ByteView block, uint16_t count) {
              laid(block, count);
              return file.Append(block);
            };
            if constexpr (!kWhole) {
              if (stream->read && stream->readRun)
                return EachBlock(records, rs, bs, view, lay, placeBlobs,
                                 [&](const uint8_t* first, size_t& count) {
                                   return stream->readRun(first, rs, count);
                                 });
            }
            return EachBlock(records, rs, bs, view, lay, placeBlobs);
          },
          stream->like, FileSystem::kAppendBuffer, &dbDigest);
    };
    // The .MB, when streamed, is written around the .DB: each blob as its record is laid.
    Status s;
    if (streamMb) {
      s = Files().WriteNewFileBy(
          stream->mbPath,
          [&](FileSystem::Appender& mb) {
            if (Status b = BlobPlacer::Streamed(mb, blobs); !b.ok()) return b;
            const Status d = writeDb();
            if (d.ok()) dropped.paths.push_back(stream->path);
            return d.ok() ? blobs.Finish() : d;
          },
          stream->mbLike ? stream->mbLike : stream->like, FileSystem::kAppendBuffer, &mbDigest);
      if (s.ok()) dropped.paths.push_back(stream->mbPath);
    } else {
      s = writeDb();
      if (s.ok()) dropped.paths.push_back(stream->path);
    }
    if (!s.ok()) return s;  // a file of somebody else's that stood in the way stays where it is
    if (stream->release) stream->release();
    if (!design.secondaries.empty()) {
      if (Status m = TableFile::Open(stream->path, written, true); !m.ok()) return m;
      if (written.physicalBlocks() != counts.size())
        return Status::IOError(stream->path + " did not read back whole");
      perBlock = PerBlock(written, counts);
    }
    out.staged.emplace_back(tableFile, stream->path);
    out.digests[stream->path] = dbDigest;
    if (streamMb) {
      out.staged.emplace_back(mbName, stream->mbPath);
      out.digests[stream->mbPath] = mbDigest;
    }
  }

  if (keyed) {
    const std::string pxName = MemberName(design.pxName, tableFile, "PX");
    out.files.emplace_back(pxName, PrimaryIndexFile(design, h, key, leaves, pxName));
  }

  // Secondary indexes.
  int nextComposite = 0;
  // Streamed beside the .DB, the X files are too, reading the new .DB within its resident budget.
  SecondaryStream xstream;
  if (stream) {
    xstream.folder = rtl::ExtractFilePath(stream->path);
    xstream.like = stream->like;
    // The new .DB is read block by block by positioned reads: none of its mapping's pages stays.
    xstream.block = [&](size_t b) -> const uint8_t* {
      const ByteView block = written.peek(static_cast<uint32_t>(b + 1));
      return block.size() == bs ? block.data() : nullptr;
    };
    xstream.readBlocks = [&](size_t b, size_t count, uint8_t* to) {
      return written.ReadBlocks(static_cast<uint32_t>(b + 1), static_cast<uint32_t>(count), to);
    };
    xstream.memoryBudget = stream->xSortBudget;
  }
  for (const auto& sec : design.secondaries) {
    const size_t staged = out.staged.size();
    if (Status s = BuildSecondaryFiles(tableFile, design, h, sec, perBlock, nextComposite, out,
                                       stream ? &xstream : nullptr);
        !s.ok())
      return s;
    for (size_t i = staged; i < out.staged.size(); ++i)
      dropped.paths.push_back(out.staged[i].second);
    if (stream) written.ReleaseResident();
  }
  if (hasBlobFields && !streamMb) out.files.emplace_back(mbName, blobs.bytes());
  dropped.keep = true;
  return Status::OK();
}
}  // namespace

Status BuildFamily(const std::string& tableFile, const TableDesign& design,
                   std::vector<WriteRecord> records, FamilyImage& out) {
  return Build(tableFile, design, std::move(records), out);
}

Status BuildFamilyFromImages(const std::string& tableFile, const TableDesign& design,
                             std::vector<const uint8_t*> records, FamilyImage& out) {
  return Build(tableFile, design, std::move(records), out);
}

Status StreamFamilyFromImages(const std::string& tableFile, const TableDesign& design,
                              std::vector<const uint8_t*> records, const StreamedDb& db,
                              FamilyImage& out) {
  return Build(tableFile, design, std::move(records), out, &db);
}

Status WriteTableBy(const std::string& path, const TableDesign& designIn, uint64_t count,
                    const std::function<Status(uint64_t row, uint8_t* record)>& fill,
                    const FileAttributes* like) {
  TableDesign design = designIn;
  if (Status s = CompleteFields(design.fields); !s.ok()) return s;
  uint32_t rs = 0;
  if (Status s = CheckDesign(design, rs); !s.ok()) return s;
  if (design.keyFields > 0 || !design.secondaries.empty())
    return Status::InvalidArgument("a table written record by record has no key or index");
  for (const auto& f : design.fields)
    if (IsBlobType(f.type))
      return Status::InvalidArgument("a table written record by record has no blob field");
  const uint32_t bs = design.blockKiB * 1024u, cap = BlockCapacity(bs, rs);
  if (count > uint64_t{cap} * kMaxBlocks)
    return Status::InvalidArgument("too many records for 65535 blocks");
  const size_t blocks = static_cast<size_t>((count + cap - 1) / cap);
  const Bytes head = DataHeader(rtl::ExtractFileName(path), design, rs, blocks,
                                static_cast<size_t>(count), design.autoInc)
                         .Encode();
  return Files().WriteNewFileBy(
      path,
      [&](FileSystem::Appender& file) {
        if (Status s = file.Append(head); !s.ok()) return s;
        Bytes block(bs);
        for (size_t b = 0; b < blocks; ++b) {
          const uint64_t first = uint64_t{b} * cap;
          const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(cap, count - first));
          std::fill(block.begin(), block.end(), uint8_t{0});
          for (uint32_t i = 0; i < n; ++i)
            if (Status s = fill(first + i, block.data() + kBlockHeaderSize + size_t{i} * rs);
                !s.ok())
              return s;
          SealBlock(block.data(), bs, b, blocks, n, rs);
          if (Status s = file.Append(block); !s.ok()) return s;
        }
        return Status::OK();
      },
      like);
}

Status CreateTable(const std::string& path, const TableDesign& design,
                   std::vector<WriteRecord> records, const FileAttributes* like) {
  const std::string folder = rtl::ExtractFilePath(path);  // the platform's separators
  const std::string name = rtl::ExtractFileName(path);
  FamilyImage image;
  if (Status s = BuildFamily(name, design, std::move(records), image); !s.ok()) return s;
  return WriteNewFamily(folder, image, like);
}

}  // namespace engine
