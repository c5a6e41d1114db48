#include "engine/format/writer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <type_traits>

#include "engine/format/blob.h"
#include "engine/format/blocks.h"
#include "engine/format/collation.h"
#include "engine/storage/fsys.h"

namespace engine {

Status CompleteFields(std::vector<FieldDesc>& fields) {
  if (fields.empty() || fields.size() > 255) return Status::InvalidArgument("a table has 1 to 255 fields");
  uint32_t offset = 0;
  std::set<uint16_t> ids;
  for (size_t i = 0; i < fields.size(); ++i) {
    auto& f = fields[i];
    const uint16_t size = StoredFieldSize(static_cast<uint8_t>(f.type), f.sizeByte);
    if (size == 0)
      return Status::InvalidArgument("field " + std::to_string(i + 1) + " has an impossible type or size");
    if (f.id == 0) f.id = static_cast<uint16_t>(i + 1);
    if (!ids.insert(f.id).second) return Status::InvalidArgument("field id " + std::to_string(f.id) + " is used twice");
    f.size = size;
    f.offset = offset;
    offset += size;
  }
  if (offset > 0xFFFF) return Status::InvalidArgument("record of " + std::to_string(offset) + " bytes is too large");
  return Status::OK();
}

namespace {

constexpr uint8_t kDefaultMbHeader[] = {0x00, 0x82, 0x73, 0x02, 0x00, 0x29};  // bytes 05..0A seen in every .MB

std::string Ext(const std::string& tableFile, const std::string& upper) {
  const size_t dot = tableFile.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : tableFile.substr(dot + 1);
  bool lower = !ext.empty();
  for (char c : ext) lower = lower && !(c >= 'A' && c <= 'Z');
  std::string e = upper;
  if (lower)
    for (auto& c : e) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return e;
}

std::string Stem(const std::string& tableFile) {
  const size_t dot = tableFile.rfind('.');
  return dot == std::string::npos ? tableFile : tableFile.substr(0, dot);
}

uint32_t RoundUp(uint32_t v, uint32_t unit) { return (v + unit - 1) / unit * unit; }

Bytes NameArea(const std::string& name, uint8_t version) {
  Bytes a(TableNameAreaSize(version), 0);
  std::memcpy(a.data(), name.data(), std::min(name.size(), a.size() - 1));
  return a;
}

// A header with the common defaults of a data-layout or index-layout file.
TableHeader BaseHeader(uint8_t fileType, uint8_t version, uint8_t blockKiB, const std::optional<TableHeader>& tmpl) {
  TableHeader h;
  if (tmpl) {
    h = *tmpl;  // keep what we do not compute (counters, stamps, flags)
  }
  h.fileType = fileType;
  h.fileVersion = version;
  h.maxTableSize = blockKiB;
  h.ptr16 = h.ptr1A = h.ptr30 = h.ptr34 = h.cryptInfoStart = h.cryptInfoEnd = 0;
  h.tableNamePtr = 0;
  h.modifiedFlags1 = h.modifiedFlags2 = 0;
  h.indexUpdateRequired = 0;
  h.firstFreeBlock = 0;
  h.writeProtected = 0;
  h.hasExtension = HasHeaderExtension(fileType, version);
  const bool data = IsDataLayout(fileType);
  h.unknown3E = data ? 0x0F1F : 0;
  h.unknown56 = data ? 0x20 : 0;
  h.encryption1 = (data && version >= 5) ? kEncryptionConstant : 0;
  if (h.hasExtension) {
    h.fileVerID2 = h.fileVerID3 = static_cast<uint16_t>(0x0100 + version);
    h.encryption2 = 0;
  }
  h.cryptInfo.clear();
  h.auxPasswords = 0;
  return h;
}

// Lays records into blocks linked 1..n, filled to capacity, and hands each block to `emit` (its
// bytes and record count) as soon as it is laid. `touch` sees each record before it is copied.
template <class Record, class Touch, class Emit>
Status EachBlock(const std::vector<Record>& recs, uint32_t recordSize, uint32_t blockSize, Touch touch, Emit emit) {
  const uint32_t cap = BlockCapacity(blockSize, recordSize);
  const size_t n = recs.size();
  const size_t blocks = (n + cap - 1) / cap;
  Bytes block(blockSize, 0);
  for (size_t b = 0; b < blocks; ++b) {
    const size_t first = b * cap, count = std::min<size_t>(cap, n - first);
    BlockHeader bh{static_cast<uint16_t>(b + 1 < blocks ? b + 2 : 0), static_cast<uint16_t>(b),
                   static_cast<int16_t>((count - 1) * recordSize)};
    bh.Encode(block.data());
    uint8_t* at = block.data() + kBlockHeaderSize;
    for (size_t i = 0; i < count; ++i, at += recordSize) {
      const uint8_t* r = RecordBytes(recs[first + i]);
      touch(r);
      std::memcpy(at, r, recordSize);
    }
    std::fill(at, block.data() + blockSize, uint8_t{0});
    if (Status s = emit(ByteView(block.data(), block.size()), static_cast<uint16_t>(count)); !s.ok()) return s;
  }
  return Status::OK();
}

// Per block, its first record and record count, in blocks laid one after the other from `first`.
using BlockRecordsList = std::vector<std::pair<const uint8_t*, uint16_t>>;
BlockRecordsList PerBlock(const uint8_t* first, uint32_t blockSize, const std::vector<uint16_t>& counts) {
  BlockRecordsList out;
  for (size_t b = 0; b < counts.size(); ++b) out.push_back({first + b * blockSize + kBlockHeaderSize, counts[b]});
  return out;
}

// The blocks of the records in order, in memory.
struct Laid {
  Bytes blocks;
  BlockRecordsList perBlock;
};
Laid LayBlocks(const std::vector<const uint8_t*>& recs, uint32_t recordSize, uint32_t blockSize) {
  Laid out;
  std::vector<uint16_t> counts;
  (void)EachBlock(recs, recordSize, blockSize, [](const uint8_t*) {}, [&](ByteView block, uint16_t count) {
    out.blocks.insert(out.blocks.end(), block.begin(), block.end());
    counts.push_back(count);
    return Status::OK();
  });
  out.perBlock = PerBlock(out.blocks.data(), blockSize, counts);
  return out;
}

void SetChain(TableHeader& h, size_t blocks, uint32_t records) {
  h.numRecords = records;
  h.fileBlocks = h.maxBlocks = h.nextBlock = static_cast<uint16_t>(blocks);
  h.firstBlock = blocks ? 1 : 0;
  h.lastBlock = static_cast<uint16_t>(blocks);
}

// The 0x51 word and the header size for a data-layout header.
void FinishDataHeader(TableHeader& h, uint16_t wantHeaderSize) {
  h.headerBytesUsed = static_cast<uint16_t>(h.ComputeHeaderBytesUsed());
  if (h.hasExtension) {
    // Bytes 6C..6F: 01 01, then a word that follows the 0x51 value (seen: 0x51 - 97).
    h.unknown6C = 0x0101u | (static_cast<uint32_t>(static_cast<uint16_t>(h.headerBytesUsed - 97)) << 16);
    if (h.hiFieldIDinfo == 0) h.hiFieldIDinfo = static_cast<uint16_t>(h.headerBytesUsed - 100);
  }
  // Sized for worst-case names: 2 info + 4 pointer + 26 name + 2 id bytes per field.
  const uint32_t worst = (h.hasExtension ? kExtendedHeaderEnd : kFixedHeaderSize) + 4 + TableNameAreaSize(h.fileVersion) +
                         34 * static_cast<uint32_t>(h.fieldInfo.size()) + static_cast<uint32_t>(h.sortOrderName.size()) + 1 +
                         (h.hasIndexName ? static_cast<uint32_t>(h.indexName.size()) + 1 : 0);
  uint32_t size = wantHeaderSize ? wantHeaderSize : RoundUp(worst, kHeaderUnit);
  if (size < h.headerBytesUsed) size = RoundUp(h.headerBytesUsed, kHeaderUnit);
  h.headerSize = static_cast<uint16_t>(size);
}

uint8_t IndexBlockKiB(uint32_t entrySize, uint8_t want) {
  if (want && BlockCapacity(want * 1024u, entrySize) >= 2) return want;
  for (uint8_t kib : {2, 4, 8, 16, 32})
    if (BlockCapacity(kib * 1024u, entrySize) >= 3) return kib;
  return 32;
}

// Places blobs: inline in the leader when they fit, else in the .MB being built.
class BlobPlacer {
 public:
  BlobPlacer() {
    mb_.assign(kBlobBlockUnit, 0);
    mb_[0] = 0;
    PutLE16(&mb_[1], 1);
    PutLE16(&mb_[3], 1);  // modification count
    std::memcpy(&mb_[5], kDefaultMbHeader, sizeof kDefaultMbHeader);
    PutLE16(&mb_[0x0B], 0x1000);
    PutLE16(&mb_[0x0D], 0x1000);
    mb_[0x10] = 0x10;
    PutLE16(&mb_[0x11], 0x40);
    PutLE16(&mb_[0x13], 0x0800);
  }
  bool used() const { return used_; }
  const Bytes& bytes() const { return mb_; }

  // Fills the field's leader and reference.
  Status Place(const FieldDesc& f, const BlobData& blob, uint8_t* field) {
    const uint32_t leader = f.size - kBlobReferenceSize;
    std::memset(field, 0, f.size);
    if (!blob.present || blob.bytes.empty()) return Status::OK();  // blank
    const uint32_t len = static_cast<uint32_t>(blob.bytes.size());
    if (blob.bytes.size() > 0xFFFFFFF0ull) return Status::InvalidArgument("blob too large");
    std::memcpy(field, blob.bytes.data(), std::min(leader, len));
    BlobRef ref;
    ref.length = len;
    if (len <= leader) {  // inline
      ref.Encode(field + leader);
      return Status::OK();
    }
    used_ = true;
    ref.modNr = blob.modNr;
    if (len > kSubAllocThreshold) {
      const uint32_t units = (kLargeBlobHeader + len + kBlobBlockUnit - 1) / kBlobBlockUnit;
      if (units > 0xFFFF) return Status::InvalidArgument("blob too large for one block");
      const size_t off = mb_.size();
      if (off + uint64_t{units} * kBlobBlockUnit > 0xFFFFFF00ull) return Status::InvalidArgument("blob file too large");
      mb_.resize(off + uint64_t{units} * kBlobBlockUnit, 0);
      mb_[off] = static_cast<uint8_t>(BlobBlockType::Large);
      PutLE16(&mb_[off + 1], static_cast<uint16_t>(units));
      PutLE32(&mb_[off + 3], len);
      PutLE16(&mb_[off + 7], blob.modNr);
      std::memcpy(&mb_[off + kLargeBlobHeader], blob.bytes.data(), len);
      ref.offset = static_cast<uint32_t>(off) | 0xFF;
    } else {
      const uint32_t chunks = (len + 15) / 16;
      if (subBlock_ == 0 || nextSlot_ < 0 || nextChunk_ + chunks * 16 > kBlobBlockUnit) NewSubBlock();
      uint8_t* blk = &mb_[subBlock_];
      uint8_t* slot = blk + kSubAllocHeader + kSubAllocSlotSize * static_cast<uint32_t>(nextSlot_);
      slot[0] = static_cast<uint8_t>(nextChunk_ / 16);
      slot[1] = static_cast<uint8_t>(chunks);
      PutLE16(slot + 2, blob.modNr);
      slot[4] = static_cast<uint8_t>((len - 1) % 16 + 1);
      std::memcpy(blk + nextChunk_, blob.bytes.data(), len);
      ref.offset = static_cast<uint32_t>(subBlock_) | static_cast<uint32_t>(nextSlot_);
      nextChunk_ += chunks * 16;
      --nextSlot_;
    }
    ref.Encode(field + leader);
    return Status::OK();
  }

 private:
  void NewSubBlock() {
    subBlock_ = mb_.size();
    mb_.resize(subBlock_ + kBlobBlockUnit, 0);
    mb_[subBlock_] = static_cast<uint8_t>(BlobBlockType::SubAlloc);
    PutLE16(&mb_[subBlock_ + 1], 1);
    nextSlot_ = kSubAllocSlots - 1;  // slots are used from 63 down
    nextChunk_ = kSubAllocDataStart;
  }
  Bytes mb_;
  bool used_ = false;
  size_t subBlock_ = 0;
  int nextSlot_ = -1;
  uint32_t nextChunk_ = 0;
};

}  // namespace

Bytes BuildIndexFile(const std::vector<IndexEntry>& leaves, const std::vector<FieldInfo>& keyFields, uint8_t fileType,
                     uint8_t version, uint8_t blockKiB, const std::string& nameArea, const std::optional<TableHeader>& tmpl,
                     uint8_t sortOrderId) {
  uint32_t keySize = 0;
  for (const auto& fi : keyFields) keySize += StoredFieldSize(fi.type, fi.size);
  const uint32_t entrySize = keySize + kIndexEntryTail;
  const uint32_t bs = blockKiB * 1024u;
  const uint32_t cap = BlockCapacity(bs, entrySize);
  // Levels bottom-up; each level's blocks get their numbers once the whole tree is known.
  std::vector<std::vector<std::vector<IndexEntry>>> levels;  // level -> blocks -> entries
  if (!leaves.empty()) {
    std::vector<IndexEntry> current = leaves;
    for (;;) {
      std::vector<std::vector<IndexEntry>> blocks;
      for (size_t i = 0; i < current.size(); i += cap)
        blocks.emplace_back(current.begin() + static_cast<long>(i),
                            current.begin() + static_cast<long>(std::min(current.size(), i + cap)));
      levels.push_back(blocks);
      if (blocks.size() == 1) break;
      current.clear();
      for (const auto& b : blocks) {
        IndexEntry up;
        up.key = b.front().key;
        uint32_t sum = 0;
        for (const auto& e : b) sum += e.count;
        up.count = static_cast<uint16_t>(std::min<uint32_t>(sum, kMaxIndexCount));
        current.push_back(up);  // block number filled below
      }
    }
  }
  // Number the blocks: root first, then each level below, left to right.
  std::vector<std::vector<uint16_t>> numbers(levels.size());
  uint16_t next = 1;
  for (size_t l = levels.size(); l-- > 0;)
    for (size_t b = 0; b < levels[l].size(); ++b) numbers[l].push_back(next++);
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
      BlockHeader bh{static_cast<uint16_t>(num < blocks ? num + 1 : 0), static_cast<uint16_t>(num - 1),
                     static_cast<int16_t>((levels[l][b].size() - 1) * entrySize)};
      bh.Encode(base);
      for (size_t i = 0; i < levels[l][b].size(); ++i)
        EncodeIndexEntry(levels[l][b][i], base + kBlockHeaderSize + i * entrySize);
    }
  return out;
}

SecondaryLayout LaySecondary(const std::vector<FieldDesc>& fields, uint16_t keyFields, const std::vector<FieldInfo>& info,
                             const std::vector<std::pair<const uint8_t*, uint16_t>>& perBlock, uint32_t rs,
                             const SecondaryDesign& sec, int codePage, const std::string& sortOrder,
                             const std::vector<uint16_t>& blockNumbers) {
  const bool folded = IsCaseInsensitiveIndex(sec.flags55);
  const CodePageText* text = folded ? CodePageText::For(codePage) : nullptr;
  SecondaryLayout out;
  const bool keyed = keyFields > 0;
  uint32_t keySize = 0;
  for (uint16_t k = 0; k < keyFields; ++k) keySize += fields[k].size;
  for (size_t i = 0; i < sec.fields.size(); ++i) {
    const uint16_t fi = sec.fields[i];
    out.info.push_back(info[fi]);
    out.names.push_back(fields[fi].name);
    const bool desc = i < sec.descending.size() && sec.descending[i];
    out.numbers.push_back(static_cast<uint16_t>((fi + 1) | (desc ? 0x8000 : 0)));
  }
  if (keyed) {
    for (uint16_t k = 0; k < keyFields; ++k) {
      out.info.push_back(info[k]);
      out.names.push_back(fields[k].name);
    }
    out.info.push_back({static_cast<uint8_t>(FieldType::Short), 2});
    out.names.push_back("Blk Num");
  } else {
    out.info.push_back({static_cast<uint8_t>(FieldType::Long), 4});
    out.names.push_back("Tup No");
    out.info.push_back({static_cast<uint8_t>(FieldType::Short), 2});
    out.names.push_back("Blk Num");
    out.info.push_back({static_cast<uint8_t>(FieldType::Short), 2});
    out.names.push_back("Tup Offset");
  }
  while (out.numbers.size() < out.info.size()) out.numbers.push_back(static_cast<uint16_t>(out.numbers.size() + 1));
  out.recordSize = 0;
  for (const auto& fi : out.info) out.recordSize += StoredFieldSize(fi.type, fi.size);
  const uint32_t xrs = out.recordSize;
  const uint32_t m = static_cast<uint32_t>(sec.fields.size());
  uint32_t tupleNo = 0;
  for (size_t b = 0; b < perBlock.size(); ++b) {
    const int64_t blockNo = b < blockNumbers.size() ? blockNumbers[b] : static_cast<int64_t>(b + 1);
    for (uint16_t slot = 0; slot < perBlock[b].second; ++slot) {
      const uint8_t* rec = perBlock[b].first + slot * rs;
      Bytes x(xrs, 0);
      uint32_t o = 0;
      for (uint16_t fi : sec.fields) {
        std::memcpy(&x[o], rec + fields[fi].offset, fields[fi].size);
        if (folded && fields[fi].type == FieldType::Alpha) FoldText(&x[o], fields[fi].size, text);
        o += fields[fi].size;
      }
      ++tupleNo;
      if (keyed) {
        std::memcpy(&x[o], rec, keySize);
        o += keySize;
        EncodeSortableInt(&x[o], 2, blockNo);
      } else {
        EncodeSortableInt(&x[o], 4, tupleNo);
        EncodeSortableInt(&x[o + 4], 2, blockNo);
        EncodeSortableInt(&x[o + 6], 2, static_cast<int64_t>(slot) * rs);
      }
      out.records.push_back(std::move(x));
    }
  }
  std::vector<FieldDesc> xfields;
  uint32_t o = 0;
  std::vector<bool> descending;
  for (size_t i = 0; i < out.info.size(); ++i) {
    FieldDesc f;
    f.type = static_cast<FieldType>(out.info[i].type);
    f.size = StoredFieldSize(out.info[i].type, out.info[i].size);
    f.offset = o;
    o += f.size;
    xfields.push_back(f);
    if (i < m) descending.push_back((out.numbers[i] & 0x8000) != 0);
  }
  const KeyLayout xkey = SecondaryKeyLayout(xfields, m, descending, folded, sortOrder, codePage);
  std::stable_sort(out.records.begin(), out.records.end(),
                   [&](const Bytes& a, const Bytes& b) { return CompareKeys(xkey, a.data(), b.data()) < 0; });
  return out;
}

namespace {
// A family of records given whole (WriteRecord: bytes and blobs) or as images of a table's
// records (pointers to recordSize bytes, for a table without blob fields).
template <class Record>
Status Build(const std::string& tableFile, const TableDesign& designIn, std::vector<Record> records, FamilyImage& out,
             const StreamedDb* stream = nullptr) {
  out.files.clear();
  out.staged.clear();
  // Records that lie in a mapped file count against its resident budget as they are read.
  auto touch = [&](const uint8_t* r) {
    if (stream && stream->source) stream->source->Touch(r);
  };
  TableDesign design = designIn;
  if (Status s = CompleteFields(design.fields); !s.ok()) return s;
  if (design.keyFields > design.fields.size() || design.keyFields > 16)
    return Status::InvalidArgument("a key of " + std::to_string(design.keyFields) + " fields is impossible");
  if (!IsValidBlockSizeKiB(design.blockKiB)) return Status::InvalidArgument("block size must be 1 to 32 KiB");
  if (design.version < 3 || design.version > 12) return Status::InvalidArgument("level must be 3 to 12");
  const uint32_t rs = design.fields.back().offset + design.fields.back().size;
  const uint32_t bs = design.blockKiB * 1024u;
  if (rs + kBlockHeaderSize > bs) return Status::InvalidArgument("a record of " + std::to_string(rs) + " bytes does not fit a block");
  const bool keyed = design.keyFields > 0;
  constexpr bool kWhole = std::is_same_v<Record, WriteRecord>;
  if constexpr (kWhole) {
    for (const auto& r : records)
      if (r.bytes.size() != rs) return Status::InvalidArgument("a record is not " + std::to_string(rs) + " bytes long");
  } else {
    for (const auto& f : design.fields)
      if (IsBlobType(f.type)) return Status::InvalidArgument("records with blob fields must come with their blobs");
  }

  // Key order, duplicates refused.
  const KeyLayout key = PrimaryKeyLayout(design.fields, design.keyFields, design.sortOrderName, design.codePage);
  if (keyed) {
    auto compare = [&](const Record& a, const Record& b) { return CompareKeys(key, RecordBytes(a), RecordBytes(b)); };
    // One pass for order and repeats when the records come in key order, as they usually do.
    bool sorted = true, unique = true;
    for (size_t i = 1; i < records.size() && sorted && unique; ++i) {
      touch(RecordBytes(records[i]));
      const int c = compare(records[i - 1], records[i]);
      sorted = c <= 0;
      unique = c != 0;
    }
    if (!sorted) {
      std::stable_sort(records.begin(), records.end(), [&](const Record& a, const Record& b) { return compare(a, b) < 0; });
      for (size_t i = 1; i < records.size() && unique; ++i) {
        touch(RecordBytes(records[i]));
        unique = compare(records[i - 1], records[i]) != 0;
      }
    }
    if (!unique) return Status::InvalidArgument("two records have the same key");
  }
  const uint32_t cap = BlockCapacity(bs, rs);
  if (records.size() > uint64_t{cap} * kMaxBlocks) return Status::InvalidArgument("too many records for 65535 blocks");

  // Blobs and the autoincrement counter.
  BlobPlacer blobs;
  uint32_t autoInc = design.autoInc;
  for (auto& r : records) {
    touch(RecordBytes(r));
    for (size_t i = 0; i < design.fields.size(); ++i) {
      const FieldDesc& f = design.fields[i];
      if constexpr (kWhole) {
        if (IsBlobType(f.type) && i < r.blobs.size()) {
          if (Status s = blobs.Place(f, r.blobs[i], r.bytes.data() + f.offset); !s.ok()) return s;
        }
      }
      const uint8_t* at = RecordBytes(r) + f.offset;
      if (f.type == FieldType::AutoInc && !IsBlank(at, 4)) {
        const int64_t v = DecodeSortableInt(at, 4);
        if (v > 0 && static_cast<uint64_t>(v) > autoInc) autoInc = static_cast<uint32_t>(v);
      }
    }
  }

  // The .DB: its header, then the blocks laid after it in the same buffer.
  const size_t blockCount = (records.size() + cap - 1) / cap;
  TableHeader h = BaseHeader(keyed ? 0 : 2, design.version, design.blockKiB, design.dbTemplate);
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
  h.tableNameArea = NameArea(design.tableName.empty() ? tableFile : design.tableName, design.version);
  h.sortOrderName = design.sortOrderName;
  h.hasIndexName = false;
  if (h.hasExtension) {
    h.codePage = design.codePage;
    h.tableStamp = design.tableStamp;
    // The next unused id; an id of 65535 leaves none, and the counter stays at the top.
    h.hiFieldID = std::max<uint16_t>(design.hiFieldID, static_cast<uint16_t>(std::min<uint32_t>(uint32_t{maxId} + 1, 0xFFFF)));
    h.unknown68 = 0;
  }
  SetChain(h, blockCount, static_cast<uint32_t>(records.size()));
  if (!design.dbTemplate) h.unknown12 = 1;
  FinishDataHeader(h, design.headerSize);
  const Bytes head = h.Encode();
  const std::string stem = Stem(tableFile);
  std::vector<uint16_t> counts;    // records per block
  std::vector<IndexEntry> leaves;  // the .PX's entries: each block's first key, its number and count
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
  TableFile written;          // the streamed .DB, mapped again for the secondaries
  // A streamed .DB does not outlive a failure of the build.
  struct Dropped {
    const StreamedDb* db;
    bool keep = false;
    ~Dropped() {
      if (db && !keep) (void)Files().Remove(db->path);
    }
  } dropped{stream};
  if (!stream) {
    Bytes db;
    db.reserve(head.size() + blockCount * bs);
    db.insert(db.end(), head.begin(), head.end());
    (void)EachBlock(records, rs, bs, touch, [&](ByteView block, uint16_t count) {
      laid(block, count);
      db.insert(db.end(), block.begin(), block.end());
      return Status::OK();
    });
    perBlock = PerBlock(db.data() + head.size(), bs, counts);
    // The buffer moves with its bytes in place: perBlock still points into it.
    out.files.emplace_back(tableFile, std::move(db));
  } else {
    const Status s = Files().WriteNewFileBy(stream->path, [&](FileSystem::Appender& file) {
      if (Status a = file.Append(head); !a.ok()) return a;
      return EachBlock(records, rs, bs, touch, [&](ByteView block, uint16_t count) {
        laid(block, count);
        return file.Append(block);
      });
    }, stream->like);
    if (!s.ok()) return s;
    if (!design.secondaries.empty()) {
      if (Status m = TableFile::Open(stream->path, written, true); !m.ok()) return m;
      if (written.physicalBlocks() != counts.size()) return Status::IOError(stream->path + " did not read back whole");
      perBlock = PerBlock(written.bytes().data() + head.size(), bs, counts);
    }
    out.staged.emplace_back(tableFile, stream->path);
  }

  // The .PX.
  std::vector<FieldInfo> keyInfo(h.fieldInfo.begin(), h.fieldInfo.begin() + design.keyFields);
  if (keyed) {
    std::optional<TableHeader> pxT = design.pxTemplate;
    if (!pxT) {
      TableHeader t;
      t.unknown2C = static_cast<uint8_t>(h.changeCount1 + 1);
      if (t.unknown2C == 0) t.unknown2C = 1;
      t.unknown12 = static_cast<uint16_t>(h.unknown12 + 1);
      pxT = t;
    }
    const uint8_t pxKiB = IndexBlockKiB(key.size() + kIndexEntryTail, design.pxBlockKiB ? design.pxBlockKiB
                                                                       : (design.pxTemplate ? design.pxTemplate->maxTableSize : 0));
    const std::string pxName = stem + "." + Ext(tableFile, "PX");
    out.files.emplace_back(pxName, BuildIndexFile(leaves, keyInfo, 1, design.version, pxKiB, pxName, pxT, design.sortOrderId));
  }

  // Secondary indexes.
  int nextComposite = 0;
  for (const auto& sec : design.secondaries) {
    if (sec.fields.empty()) return Status::InvalidArgument("a secondary index needs at least one field");
    for (uint16_t fi : sec.fields)
      if (fi >= design.fields.size()) return Status::InvalidArgument("a secondary index names a field the table lacks");
    const SecondaryLayout xl0 =
        LaySecondary(design.fields, design.keyFields, h.fieldInfo, perBlock, rs, sec, design.codePage, design.sortOrderName);
    const auto& xInfo = xl0.info;
    const auto& xNames = xl0.names;
    const auto& xNumbers = xl0.numbers;
    const auto& xrecs = xl0.records;
    const uint32_t xrs = xl0.recordSize;
    std::vector<const uint8_t*> xorder;
    for (const auto& x : xrecs) xorder.push_back(x.data());
    const uint8_t xKiB = sec.xTemplate ? sec.xTemplate->maxTableSize : design.blockKiB;
    if (xrs + kBlockHeaderSize > xKiB * 1024u) return Status::InvalidArgument("secondary index record too large");
    const Laid xl = LayBlocks(xorder, xrs, xKiB * 1024u);
    const uint8_t xType = sec.composite ? (sec.maintained ? 8 : 6) : (sec.maintained ? 5 : 3);
    TableHeader xh = BaseHeader(xType, design.version, xKiB, sec.xTemplate);
    xh.recordSize = static_cast<uint16_t>(xrs);
    xh.numFields = static_cast<uint16_t>(xInfo.size());
    xh.primaryKeyFields = static_cast<uint16_t>(xInfo.size() - 1);
    xh.indexFieldNumber = static_cast<uint8_t>(sec.fields.front() + 1);
    xh.indexRoot = 0;
    xh.numIndexLevels = 0;
    xh.sortOrder = design.sortOrderId;
    xh.flags55 = sec.flags55;
    xh.fieldInfo = xInfo;
    xh.fieldNames = xNames;
    xh.fieldNumbers = xNumbers;
    xh.fieldNamePtrs.assign(xInfo.size(), 0);
    xh.sortOrderName = design.sortOrderName;
    xh.hasIndexName = sec.composite;
    xh.indexName = sec.composite ? sec.indexName : "";
    std::string xName = sec.xName;
    if (xName.empty()) {
      char ext[16];
      if (sec.composite) std::snprintf(ext, sizeof ext, "XG%X", nextComposite++);
      else std::snprintf(ext, sizeof ext, "X%02X", sec.fields.front() + 1);
      xName = stem + "." + Ext(tableFile, ext);
    }
    xh.tableNameArea = NameArea(xName, design.version);
    if (xh.hasExtension) {
      xh.codePage = design.codePage;
      if (!sec.xTemplate) xh.tableStamp = design.tableStamp;
      xh.hiFieldID = static_cast<uint16_t>(xInfo.size() + 1);
    }
    if (!sec.xTemplate) {
      xh.unknown2C = 0xFF;
      xh.unknown12 = static_cast<uint16_t>(h.unknown12 + 2);
    }
    xh.autoInc = sec.xTemplate ? xh.autoInc : 0;
    SetChain(xh, xl.perBlock.size(), static_cast<uint32_t>(xrecs.size()));
    FinishDataHeader(xh, sec.xTemplate ? sec.xTemplate->headerSize : 0);
    Bytes xbytes = xh.Encode();
    xbytes.insert(xbytes.end(), xl.blocks.begin(), xl.blocks.end());
    // Y over X: key = every X field but the last.
    std::vector<IndexEntry> yleaves;
    for (size_t b = 0; b < xl.perBlock.size(); ++b) {
      IndexEntry e;
      e.key.assign(xl.perBlock[b].first, xl.perBlock[b].first + (xrs - StoredFieldSize(xInfo.back().type, xInfo.back().size)));
      e.block = static_cast<uint16_t>(b + 1);
      e.count = xl.perBlock[b].second;
      yleaves.push_back(std::move(e));
    }
    std::string yName = sec.yName;
    if (yName.empty()) {
      const std::string xext = xName.substr(xName.rfind('.') + 1);
      yName = stem + "." + (xext[0] == 'x' ? "y" : "Y") + xext.substr(1);
    }
    std::vector<FieldInfo> yInfo(xInfo.begin(), xInfo.end() - 1);
    std::optional<TableHeader> yT = sec.yTemplate;
    if (!yT) {
      TableHeader t;
      t.unknown2C = 1;
      t.unknown12 = static_cast<uint16_t>(h.unknown12 + 3);
      yT = t;
    }
    uint32_t ykey = 0;
    for (const auto& fi : yInfo) ykey += StoredFieldSize(fi.type, fi.size);
    const uint8_t yKiB = IndexBlockKiB(ykey + kIndexEntryTail, sec.yTemplate ? sec.yTemplate->maxTableSize : 0);
    Bytes ybytes = BuildIndexFile(yleaves, yInfo, sec.composite ? 7 : 4, design.version, yKiB, yName, yT, design.sortOrderId);
    out.files.emplace_back(xName, std::move(xbytes));
    out.files.emplace_back(yName, std::move(ybytes));
  }
  if (blobs.used()) out.files.emplace_back(stem + "." + Ext(tableFile, "MB"), blobs.bytes());
  dropped.keep = true;
  return Status::OK();
}
}  // namespace

Status BuildFamily(const std::string& tableFile, const TableDesign& design, std::vector<WriteRecord> records,
                   FamilyImage& out) {
  return Build(tableFile, design, std::move(records), out);
}

Status BuildFamilyFromImages(const std::string& tableFile, const TableDesign& design,
                             std::vector<const uint8_t*> records, FamilyImage& out) {
  return Build(tableFile, design, std::move(records), out);
}

Status StreamFamilyFromImages(const std::string& tableFile, const TableDesign& design,
                              std::vector<const uint8_t*> records, const StreamedDb& db, FamilyImage& out) {
  return Build(tableFile, design, std::move(records), out, &db);
}

Status CreateTable(const std::string& path, const TableDesign& design, std::vector<WriteRecord> records,
                   const FileAttributes* like) {
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  FamilyImage image;
  if (Status s = BuildFamily(name, design, std::move(records), image); !s.ok()) return s;
  return WriteNewFamily(folder, image, like);
}

}  // namespace engine
