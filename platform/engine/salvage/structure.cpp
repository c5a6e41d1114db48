#include "engine/salvage/structure.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <numeric>
#include <optional>
#include <set>

#include "engine/format/blob.h"
#include "engine/format/blocks.h"
#include "engine/format/collation.h"
#include "engine/format/field.h"
#include "engine/format/writer.h"
#include "engine/salvage/field_inference.h"
#include "engine/salvage/structure_family.h"
#include "engine/salvage/structure_internal.h"
#include "engine/storage/fileio.h"
#include "engine/table.h"
#include "rtl/path.h"

namespace engine {

Status ReadDonorHeader(const std::string& path, TableHeader& out) {
  std::unique_ptr<Table> t;
  if (Status s = Table::Open(path, {}, t); !s.ok()) return s;
  if (t->header().isEncrypted()) return Status::Encrypted(path + ": the table is encrypted");
  out = t->header();
  return Status::OK();
}

// The pieces of the reconstruction: structure_internal.h, field_inference.h.
using namespace salvage;

namespace {

// A field name a header may hold (FieldNamesHoldTogether): what the index files or the validity
// file give that is not one is numbered instead, so that the header written reads back whole.
bool UsableFieldName(const std::string& n) {
  return !n.empty() && n.size() <= 64 &&
         std::none_of(n.begin(), n.end(), [](char c) { return static_cast<uint8_t>(c) < 0x20; });
}

std::string Join(const std::vector<std::string>& parts, const char* sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}
// Records the field patterns are read from: enough to tell, few enough for wide records.
size_t SampleSize(uint32_t rs) {
  return std::clamp<size_t>(20'000'000 / std::max<uint32_t>(rs, 1), 200, kSampleRecords);
}

// ---- What the family says ----------------------------------------------------------------------

// A sort-order name as the engines write them: a short word of printable ASCII.
bool ReadableSortOrderName(const std::string& n) {
  return !n.empty() && n.size() <= 31 &&
         std::all_of(n.begin(), n.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

constexpr uint64_t kMaxValidityFile = 1 << 20;  // far more than 64 checks and 255 field names take

FamilyHints ReadFamilyHints(const std::string& path) {
  FamilyHints h;
  const Family fam = FindFamily(path);
  h.hasMb = !fam.mb.empty();
  if (h.hasMb) {
    auto mb = std::make_unique<BlobFile>();
    if (BlobFile::Open(fam.folder + fam.mb, *mb).ok()) h.mb = std::move(mb);
  }
  if (!fam.val.empty()) {
    Bytes val;
    uint64_t size = 0;
    if (ReadFileHead(fam.folder + fam.val, kMaxValidityFile, val, size).ok() &&
        size <= kMaxValidityFile) {
      h.val = ReadValidityFields(val);
      h.valName = fam.val;
    }
  }
  if (!fam.px.empty()) {
    TableFile px;
    if (TableFile::Open(fam.folder + fam.px, px, true).ok() && px.header().isIndexLayout() &&
        px.header().numFields > 0) {
      h.hasPx = true;
      h.px = px.header();
      h.version = px.header().fileVersion;
      h.blockKiB = px.header().maxTableSize;
      h.sortOrderId = px.header().sortOrder;
    }
  }
  for (const auto& sec : fam.secondaries) {
    TableFile x;
    if (!TableFile::Open(fam.folder + sec.x, x, true).ok() || !IsSecondaryData(x.header().fileType))
      continue;
    const TableHeader& xh = x.header();
    IndexFile file{sec.x, xh, {}};
    NullReporter none;
    for (uint16_t b : WalkChain(x, none).blocks) {
      for (const auto& r : BlockRecords(x, b)) {
        if (file.records.size() >= kIndexRecordsRead) break;
        file.records.emplace_back(r.bytes, r.bytes + xh.recordSize);
      }
      if (file.records.size() >= kIndexRecordsRead) break;
    }
    h.xs.push_back(std::move(file));
    h.version = xh.fileVersion;
    h.blockKiB = xh.maxTableSize;
    if (xh.hasExtension && xh.codePage) h.codePage = xh.codePage;
    // A damaged X header's sort order is none to take: a table written with it would read as
    // damaged again.
    if (ReadableSortOrderName(xh.sortOrderName)) {
      h.sortOrderName = xh.sortOrderName;
      h.sortOrderId = xh.sortOrder;
    }
    if (xh.hasExtension && xh.tableStamp) h.tableStamp = xh.tableStamp;
  }
  return h;
}

// ---- Does a structure fit the data? -----------------------------------------------------------

struct Fit {
  bool ok = false;
  std::string why;
};

Fit CheckFit(ByteView bytes, const TableHeader& h, const std::vector<FieldDesc>& fields, Geometry g,
             const std::vector<uint16_t>& chain) {
  Fit f;
  const View v{bytes, g};
  const uint32_t rs = h.recordSize;
  if (rs == 0 || rs + kBlockHeaderSize > g.blockSize) {
    f.why = "a record of " + Num(rs) + " bytes does not fit a block of " + Num(g.blockSize);
    return f;
  }
  const uint32_t fits = BlocksFitting(v, chain, rs);
  if (fits * 10 < chain.size() * 9) {
    f.why = "a record size of " + Num(rs) + " bytes fits " + Num(fits) + " of the " +
            Num(chain.size()) + " data blocks";
    return f;
  }
  const auto all = ChainRecords(v, chain, rs);
  const auto sample = Sample(all, kSampleRecords);
  size_t invalid = 0;
  for (const uint8_t* r : sample)
    for (const auto& fd : fields)
      if (!FieldValid(fd, r + fd.offset)) {
        ++invalid;
        break;
      }
  if (invalid * 10 > sample.size()) {
    f.why =
        Num(invalid) + " of " + Num(sample.size()) + " records hold values the fields cannot hold";
    return f;
  }
  if (h.fileType == static_cast<uint8_t>(FileType::KeyedDb) && all.size() > 1) {
    const KeyLayout key = PrimaryKeyLayout(fields, h.primaryKeyFields, h.sortOrderName,
                                           h.hasExtension ? h.codePage : 437);
    size_t pairs = 0, down = 0;
    const size_t step = std::max<size_t>(1, all.size() / 20000);
    for (size_t i = 1; i < all.size(); i += step, ++pairs)
      if (CompareKeys(key, all[i - 1], all[i]) > 0) ++down;
    if (down * 10 > pairs) {
      f.why = "the key does not ascend along the chain (" + Num(down) + " of " + Num(pairs) +
              " neighbours out of order)";
      return f;
    }
  }
  f.ok = true;
  return f;
}

// The table's own counting fields, when its geometry and chain hold together under them.
struct OwnCounts {
  bool trusted = false;
  uint32_t numRecords = 0, autoInc = 0;
  uint16_t firstBlock = 0, firstFree = 0;
};

// A structure's header with the file's geometry and the chain's counts.
void Adapt(TableHeader& h, const View& v, const std::vector<uint16_t>& chain, const OwnCounts& own,
           std::vector<std::string>& evidence) {
  h.headerSize = static_cast<uint16_t>(v.g.headerSize);
  h.maxTableSize = static_cast<uint8_t>(v.g.blockSize / 1024);
  h.fileBlocks = h.maxBlocks = static_cast<uint16_t>(v.g.blocks);
  h.nextBlock = static_cast<uint16_t>(chain.size());
  h.firstBlock = chain.empty() ? 0 : chain.front();
  h.lastBlock = chain.empty() ? 0 : chain.back();
  uint64_t records = 0;
  for (uint16_t b : chain)
    if (auto n = RecordsInBlock(v.header(b).addDataSize, h.recordSize, v.capacity(h.recordSize)))
      records += *n;
  if (own.trusted) {
    h.numRecords = own.numRecords;
    h.firstFreeBlock = own.firstFree;
    h.autoInc = std::max(h.autoInc, own.autoInc);
  } else {
    h.numRecords = static_cast<uint32_t>(records);
    h.firstFreeBlock = FreeListHead(v, chain);
    evidence.push_back(
        "the counts from the chain: " + Num(chain.size()) + " blocks from block " +
        Num(h.firstBlock) + ", " + Num(records) + " records" +
        (h.firstFreeBlock ? ", a free list from block " + Num(h.firstFreeBlock) : ""));
  }
}

// ---- 3./4. The family and the data -------------------------------------------------------------

bool Ascending(const std::vector<const uint8_t*>& recs, const KeyLayout& key) {
  for (size_t i = 1; i < recs.size(); ++i)
    if (CompareKeys(key, recs[i - 1], recs[i]) >= 0) return false;
  return true;
}

// The header a table of this design is written with.
bool HeaderOfDesign(const std::string& path, const TableDesign& d, TableHeader& h,
                    std::string& why) {
  FamilyImage image;
  if (Status s = BuildFamily(rtl::ExtractFileName(path), d, {}, image); !s.ok()) {
    why = "the inferred structure cannot be written: " + s.message();
    return false;
  }
  if (Status s =
          TableHeader::Decode(image.files.front().second, image.files.front().second.size(), h);
      !s.ok()) {
    why = s.message();
    return false;
  }
  return true;
}

// A table without a block (the file is its header alone, of `size` bytes), whose validity file
// lists its fields: that structure, with the family's level, code page and sort order, and the
// block size of its index files (2 KiB without them).
bool FromValidityFileAlone(const std::string& path, const FamilyHints& fam, uint64_t size,
                           TableHeader& out, Reconstruction& how, std::string& why) {
  const ValidityFields& val = *fam.val;
  TableDesign d;
  for (size_t i = 0; i < val.info.size(); ++i) {
    FieldDesc f;
    f.type = static_cast<FieldType>(val.info[i].type);
    f.sizeByte = val.info[i].size;
    f.name = UsableFieldName(val.names[i]) ? val.names[i] : "Field" + Num(i + 1);
    f.id = val.ids[i];
    d.fields.push_back(f);
  }
  if (Status s = CompleteFields(d.fields); !s.ok()) {
    why = "the validity file's fields are not a structure: " + s.message();
    return false;
  }
  d.keyFields = val.keyFields;
  d.hiFieldID = val.hiFieldID;
  d.version =
      fam.version ? fam.version : (val.version >= 3 && val.version <= 12 ? val.version : 12);
  d.codePage = fam.codePage ? fam.codePage : 1252;
  d.sortOrderName = fam.sortOrderName.empty() ? "ascii" : fam.sortOrderName;
  d.sortOrderId = fam.sortOrderId;
  d.tableStamp = fam.tableStamp ? fam.tableStamp : val.tableStamp;
  d.tableName = rtl::ExtractFileName(path);
  d.blockKiB = fam.blockKiB ? fam.blockKiB : 2;
  TableHeader h;
  if (!HeaderOfDesign(path, d, h, why)) return false;
  if (h.headerSize > size) {
    why = "the validity file's fields need a header of " + Num(h.headerSize) + " bytes";
    return false;
  }
  h.headerSize = static_cast<uint16_t>(size);
  h.fileBlocks = h.maxBlocks = h.nextBlock = 0;
  h.firstBlock = h.lastBlock = h.firstFreeBlock = 0;
  h.numRecords = 0;
  h.fileType = d.keyFields ? 0 : 2;
  how.origin = StructureOrigin::kFamily;
  how.source = fam.valName;
  how.complete = true;
  how.evidence.push_back("a table without records: the file is a header of " + Num(size) +
                         " bytes and no block");
  how.evidence.push_back(Num(d.fields.size()) +
                         " fields with their names, types and ids, and a key of " +
                         Num(d.keyFields) + (d.keyFields == 1 ? " field" : " fields") +
                         ": from the validity file " + fam.valName);
  how.evidence.push_back(
      "level " + Num(d.version) + ", code page " + Num(d.codePage) + ", sort order " +
      d.sortOrderName + ", blocks of " + Num(d.blockKiB) +
      " KiB: " + (fam.version || fam.codePage ? "from the index files" : "defaults"));
  h.headerBytesUsed = static_cast<uint16_t>(h.ComputeHeaderBytesUsed());
  out = h;
  return true;
}

// The record size of the table whose chain this is: the one its header's first bytes give, else
// the validity file's field list's, where it fits every chain block (a block of one record says
// nothing against any size); else what the blocks' addDataSize values say (InferRecordSize).
uint32_t RecordSizeOf(const FamilyHints& fam, const View& v, const std::vector<uint16_t>& chain,
                      uint16_t ownRecordSize, std::string& evidence) {
  auto fitsEvery = [&](uint32_t rs) {
    return rs > 0 && rs + kBlockHeaderSize <= v.g.blockSize &&
           BlocksFitting(v, chain, rs) == chain.size();
  };
  if (fitsEvery(ownRecordSize)) {
    evidence = "record size " + Num(ownRecordSize) +
               " bytes: from the header's first word, which fits the addDataSize values of the " +
               Num(chain.size()) + " data blocks";
    return ownRecordSize;
  }
  if (fam.val && fitsEvery(fam.val->recordSize())) {
    evidence = "record size " + Num(fam.val->recordSize()) +
               " bytes: the sum of the field sizes of the validity file " + fam.valName +
               ", which fits the addDataSize values of the " + Num(chain.size()) + " data blocks";
    return fam.val->recordSize();
  }
  return InferRecordSize(v, chain, evidence);
}

bool Infer(const std::string& path, const FamilyHints& fam, const View& v,
           const std::vector<uint16_t>& chain, uint16_t ownRecordSize, TableHeader& out,
           Reconstruction& how, std::string& why) {
  std::string rsEvidence;
  const uint32_t rs = RecordSizeOf(fam, v, chain, ownRecordSize, rsEvidence);
  if (!rs) {
    why = chain.size() == 1 && v.header(chain[0]).addDataSize == 0
              ? "a block of one record does not tell its size"
              : "no record size fits every data block";
    return false;
  }
  how.evidence.push_back(rsEvidence);
  const auto all = ChainRecords(v, chain, rs);
  TableDesign d;
  d.version = fam.version ? fam.version : 12;
  d.blockKiB = static_cast<uint8_t>(v.g.blockSize / 1024);
  d.codePage = fam.codePage ? fam.codePage : 1252;
  d.sortOrderName = fam.sortOrderName.empty() ? "ascii" : fam.sortOrderName;
  d.sortOrderId = fam.sortOrderId;
  d.tableStamp = fam.tableStamp;
  d.tableName = rtl::ExtractFileName(path);
  std::vector<FieldDesc> fields;
  std::vector<bool> known;  // the family says the field's type; the rest are a reading of the data
  bool keyKnown = false;
  std::vector<FieldDesc> pxFields;  // the key from the .PX: its fields lead the record
  if (fam.px) {
    uint32_t at = 0;
    for (const auto& fi : fam.px->fieldInfo) {
      FieldDesc f;
      f.type = static_cast<FieldType>(fi.type);
      f.sizeByte = fi.size;
      f.size = IsKnownFieldType(fi.type) ? StoredFieldSize(fi.type, fi.size) : 0;
      if (!f.size) {
        pxFields.clear();
        break;
      }
      f.offset = at;
      at += f.size;
      pxFields.push_back(f);
    }
    if (at > rs) pxFields.clear();
  }

  if (fam.val && fam.val->recordSize() == rs &&
      (pxFields.empty() || fam.val->keyFields == pxFields.size())) {
    // 1. The validity file's field list: every field with its name, type and id, and the key.
    const ValidityFields& val = *fam.val;
    for (size_t i = 0; i < val.info.size(); ++i) {
      FieldDesc f;
      f.type = static_cast<FieldType>(val.info[i].type);
      f.sizeByte = val.info[i].size;
      f.name = val.names[i];
      f.id = val.ids[i];
      fields.push_back(f);
    }
    known.assign(fields.size(), true);
    d.keyFields = val.keyFields;
    keyKnown = true;
    d.hiFieldID = val.hiFieldID;
    if (!fam.version && val.version >= 3 && val.version <= 12) d.version = val.version;
    if (!d.tableStamp) d.tableStamp = val.tableStamp;
    how.source = fam.valName;
    how.evidence.push_back(Num(fields.size()) +
                           " fields with their names, types and ids, and a key of " +
                           Num(d.keyFields) + (d.keyFields == 1 ? " field" : " fields") +
                           ": from the validity file " + fam.valName);
  } else {
    // 2. The fields the index files place (the .PX's key, each X file's indexed fields found in
    //    the records), and between them the fields the data's patterns say, as many as the
    //    field numbers leave room for.
    std::vector<PlacedField> anchors;
    for (size_t i = 0; i < pxFields.size(); ++i)
      anchors.push_back({static_cast<uint16_t>(i + 1),
                         pxFields[i].offset,
                         {static_cast<uint8_t>(pxFields[i].type), pxFields[i].sizeByte},
                         "",
                         "the .PX"});
    RecordsToPlace place;
    place.records = all;
    place.recordSize = rs;
    for (const auto& f : pxFields) place.keySize += f.size;
    place.keyFieldCount = static_cast<uint16_t>(pxFields.size());
    place.text = CodePageText::For(d.codePage);
    place.at = [&](uint32_t block, uint32_t offset) -> const uint8_t* {
      const uint8_t* b = v.block(block);
      return b && kBlockHeaderSize + uint64_t{offset} + rs <= v.g.blockSize
                 ? b + kBlockHeaderSize + offset
                 : nullptr;
    };
    for (const auto& p : PlaceIndexedFields(fam.xs, place)) {
      auto same = std::find_if(anchors.begin(), anchors.end(),
                               [&](const PlacedField& a) { return a.number == p.number; });
      if (same == anchors.end())
        anchors.push_back(p);
      else if (same->offset == p.offset && same->info == p.info && same->name.empty())
        same->name = p.name;
    }
    std::sort(anchors.begin(), anchors.end(),
              [](const PlacedField& a, const PlacedField& b) { return a.number < b.number; });
    FieldInference inference(Sample(all, SampleSize(rs)), rs, fam.mb.get());
    std::vector<Candidate> between;
    uint16_t number = 0;
    uint32_t end = 0;
    auto add = [&](const Candidate& c, const std::string& name, bool isKnown) {
      FieldDesc f;
      f.type = c.type;
      f.sizeByte = c.sizeByte;
      f.size = static_cast<uint16_t>(c.size);
      f.name = name;
      fields.push_back(f);
      known.push_back(isKnown);
    };
    size_t placed = 0;
    for (const auto& a : anchors) {
      const uint32_t size = StoredFieldSize(a.info.type, a.info.size);
      if (a.offset < end || !inference.Segment(end, a.offset, a.number - number - 1, between))
        continue;
      for (const auto& c : between) add(c, "", false);
      add({static_cast<FieldType>(a.info.type), size, a.info.size}, a.name, true);
      number = a.number;
      end = a.offset + size;
      placed += a.source != "the .PX";
    }
    if (!inference.Segment(end, rs, -1, between)) {
      why = "no layout of fields fits the records";
      return false;
    }
    for (const auto& c : between) add(c, "", false);
    // A blob field whose references all lead to their blobs is one.
    uint32_t at = 0;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (IsBlobType(fields[i].type) && inference.AllResolve(at, fields[i].size)) known[i] = true;
      at += fields[i].size;
    }
    if (!pxFields.empty()) {
      d.keyFields = static_cast<uint16_t>(pxFields.size());
      keyKnown = true;
      how.evidence.push_back("the key of " + Num(pxFields.size()) +
                             (pxFields.size() == 1 ? " field" : " fields") + ": from the .PX");
    }
    if (placed)
      how.evidence.push_back(
          Num(placed) + (placed == 1 ? " field" : " fields") +
          " with their numbers, types and names: where the index files' values lie in the records");
  }
  // Names: the family's, else numbered; no two alike.
  std::set<std::string> taken;
  for (const auto& f : fields)
    if (UsableFieldName(f.name)) taken.insert(f.name);
  std::set<std::string> used;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (!fields[i].id) fields[i].id = static_cast<uint16_t>(i + 1);
    if (UsableFieldName(fields[i].name) && used.insert(fields[i].name).second) continue;
    std::string name = "Field" + Num(i + 1);
    for (int k = 2; taken.count(name) || used.count(name); ++k)
      name = "Field" + Num(i + 1) + "_" + Num(k);
    fields[i].name = name;
    used.insert(name);
  }
  if (Status s = CompleteFields(fields); !s.ok()) {
    why = "the inferred fields are not a structure: " + s.message();
    return false;
  }
  // Every record comes back byte for byte: a field that some record's bytes do not fit as a value
  // of its type holds bytes instead (a blob field keeps the references that do not resolve as
  // they are: its other blobs come back).
  for (size_t i = 0; i < fields.size(); ++i) {
    if (IsBlobType(fields[i].type)) continue;
    for (const uint8_t* r : all) {
      if (FieldValid(fields[i], r + fields[i].offset)) continue;
      how.evidence.push_back("field " + Num(i + 1) +
                             " holds bytes: some records' values are not valid " +
                             std::string(FieldTypeName(fields[i].type)) + " values");
      fields[i].type = FieldType::RawBytes;
      fields[i].sizeByte = static_cast<uint8_t>(fields[i].size);
      known[i] = false;
      break;
    }
  }
  // A leading long, where the family says nothing of it, that counts up along the chain from 1 or
  // more: an autoincrement field (a long holds any order, and 0 as well).
  if (!keyKnown && !known[0] && fields[0].type == FieldType::Long && all.size() >= 10) {
    bool counts = true;
    for (size_t i = 0; i < all.size() && counts; ++i) {
      counts = !IsBlank(all[i], 4) && DecodeSortableInt(all[i], 4) >= 1 &&
               (i == 0 || DecodeSortableInt(all[i - 1], 4) < DecodeSortableInt(all[i], 4));
    }
    if (counts) {
      fields[0].type = FieldType::AutoInc;
      how.evidence.push_back(
          "field 1 is an autoincrement field: its values count up along the chain in all " +
          Num(all.size()) + " records");
    }
  }
  // Keyed when the family gives the key, or when the leading field strictly ascends along the
  // chain.
  if (!keyKnown && all.size() >= 10 && !IsBlank(all.front(), fields[0].size)) {
    const KeyLayout key = PrimaryKeyLayout(fields, 1, "ascii", d.codePage);
    if (Ascending(all, key)) {
      d.keyFields = 1;
      how.evidence.push_back(
          "keyed on field 1: its values strictly ascend along the chain in all " + Num(all.size()) +
          " records");
    }
  }
  // The autoincrement counter: the largest value given.
  for (const auto& f : fields)
    if (f.type == FieldType::AutoInc)
      for (const uint8_t* r : all)
        if (!IsBlank(r + f.offset, 4))
          d.autoInc = std::max<uint32_t>(d.autoInc, static_cast<uint32_t>(std::max<int64_t>(
                                                        0, DecodeSortableInt(r + f.offset, 4))));
  // The sort order of a key with text: the family's, or the first under which the chain ascends.
  if (d.keyFields && fam.sortOrderName.empty()) {
    for (const char* name : {"ascii", "ANSIINTL", "intl"}) {
      if (Ascending(all, PrimaryKeyLayout(fields, d.keyFields, name, d.codePage))) {
        d.sortOrderName = name;
        if (std::string(name) != "ascii")
          how.evidence.push_back(std::string("sort order ") + name + ": the key ascends under it");
        break;
      }
    }
  }
  d.fields = fields;
  TableHeader h;
  if (!HeaderOfDesign(path, d, h, why)) return false;
  std::string list;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) list += ", ";
    list += std::string(FieldTypeLetter(fields[i].type));
    if (fields[i].type == FieldType::Alpha || fields[i].type == FieldType::RawBytes ||
        IsBlobType(fields[i].type))
      list += Num(fields[i].sizeByte);
    if (!known[i]) how.uncertainFields.push_back(static_cast<uint16_t>(i));
  }
  how.evidence.push_back(Num(fields.size()) + " fields: " + list);
  if (!how.uncertainFields.empty()) {
    std::string names;
    for (size_t k = 0; k < how.uncertainFields.size(); ++k)
      names += (k ? ", " : "") + fields[how.uncertainFields[k]].name;
    how.evidence.push_back("uncertain, their types a reading of the byte patterns of " +
                           Num(std::min(all.size(), SampleSize(rs))) + " records: " + names);
  }
  how.evidence.push_back("level " + Num(d.version) + ", code page " + Num(d.codePage) +
                         ", sort order " + d.sortOrderName + ": " +
                         (fam.version || fam.codePage ? "from the index files" : "defaults"));
  h.fileType = d.keyFields ? 0 : 2;
  out = h;
  how.origin = how.uncertainFields.empty() ? StructureOrigin::kFamily : StructureOrigin::kInferred;
  how.complete = how.uncertainFields.empty() &&
                 std::none_of(fields.begin(), fields.end(), [&](const FieldDesc& f) {
                   return !taken.count(f.name);  // a numbered name: the real one is lost
                 });
  return true;
}

}  // namespace

bool FieldNamesHoldTogether(const TableHeader& h) {
  if (!h.isDataLayout() || !h.hasExtension) return true;
  if (!ReadableSortOrderName(h.sortOrderName)) return false;
  if (h.ComputeHeaderBytesUsed() != h.headerBytesUsed || h.fieldNames.size() != h.numFields)
    return false;
  std::set<uint16_t> ids(h.fieldNumbers.begin(), h.fieldNumbers.end());
  std::set<std::string> names(h.fieldNames.begin(), h.fieldNames.end());
  if (ids.size() != h.fieldNumbers.size() || names.size() != h.fieldNames.size()) return false;
  for (const auto& n : h.fieldNames)
    if (!UsableFieldName(n)) return false;
  return true;
}

void RepairFieldNames(const std::string& path, TableHeader& h, Reconstruction& how) {
  how = Reconstruction{};
  how.origin = StructureOrigin::kFamily;
  how.damage = "the field names and ids do not hold together";
  const FamilyHints fam = ReadFamilyHints(path);
  const size_t n = h.fieldInfo.size();
  std::vector<std::string> names(n);
  std::vector<uint16_t> ids(n);
  if (fam.val && fam.val->info == h.fieldInfo) {
    names = fam.val->names;
    ids = fam.val->ids;
    h.hiFieldID = std::max<uint16_t>(h.hiFieldID, fam.val->hiFieldID);
    how.source = fam.valName;
    how.complete = true;
    how.evidence.push_back("the names and ids of the " + Num(n) +
                           " fields: from the validity file " + fam.valName);
  } else {
    size_t named = 0;
    for (const auto& file : fam.xs) {
      const TableHeader& x = file.header;
      const size_t m =
          std::min(IndexedFieldCount(x, fam), std::min(x.fieldNumbers.size(), x.fieldNames.size()));
      auto name = [&](size_t pos, size_t k) {
        if (pos < n && names[pos].empty() && k < x.fieldInfo.size() &&
            x.fieldInfo[k] == h.fieldInfo[pos] && UsableFieldName(x.fieldNames[k])) {
          names[pos] = x.fieldNames[k];
          ++named;
        }
      };
      for (size_t k = 0; k < m; ++k) name((x.fieldNumbers[k] & 0x7FFF) - 1u, k);
      if (fam.px)  // the key fields the X records repeat, after the indexed ones
        for (size_t k = 0; k < fam.px->numFields; ++k) name(k, m + k);
    }
    for (size_t i = 0; i < n; ++i) ids[i] = static_cast<uint16_t>(i + 1);
    h.hiFieldID = static_cast<uint16_t>(n + 1);
    how.evidence.push_back(Num(named) + " of the " + Num(n) +
                           " field names: from the index files by field number" +
                           (named < n ? "; the others numbered" : "") + "; ids 1 to " + Num(n));
  }
  std::set<std::string> used;
  for (size_t i = 0; i < n; ++i) {
    if (UsableFieldName(names[i]) && used.insert(names[i]).second) continue;
    std::string name = "Field" + Num(i + 1);
    for (int k = 2; used.count(name); ++k) name = "Field" + Num(i + 1) + "_" + Num(k);
    names[i] = name;
    used.insert(name);
  }
  h.fieldNames = names;
  h.fieldNumbers = ids;
  h.numFields = static_cast<uint16_t>(n);
  if (!fam.sortOrderName.empty() && fam.sortOrderName != h.sortOrderName) {
    how.evidence.push_back("sort order " + fam.sortOrderName + ": from the index files");
    h.sortOrderName = fam.sortOrderName;
  } else if (!ReadableSortOrderName(h.sortOrderName)) {
    how.evidence.push_back("sort order ascii: the header's cannot be read");
    h.sortOrderName = "ascii";
  }
  h.indexName.clear();
  h.hasIndexName = false;
  h.cryptInfo.clear();
  h.headerBytesUsed = static_cast<uint16_t>(h.ComputeHeaderBytesUsed());
}

Status ReconstructStructure(const std::string& path, ByteView bytes, const std::string& damage,
                            const std::vector<StructureDonor>& donors, TableHeader& out,
                            Reconstruction& how, bool donorsOnly) {
  how = Reconstruction{};
  how.damage = damage;
  const FamilyHints fam = ReadFamilyHints(path);
  std::vector<std::string> tried;

  // 1. The header's own redundancy.
  if (!donorsOnly) {
    TableHeader h;
    std::vector<std::string> ev;
    std::string why;
    if (FromRedundancy(bytes, fam, h, ev, why)) {
      std::vector<FieldDesc> fields;
      const Geometry g = GeometryFor(bytes.size(), h.headerSize, h.blockSize());
      const View v{bytes, g};
      auto chain = ChainFrom(v, h.firstBlock);
      if (chain.size() != h.nextBlock) chain = LongestChain(v);
      (void)Table::DecodeFields(h, fields);  // they decode: FromRedundancy saw to it
      const Fit fit = CheckFit(bytes, h, fields, g, chain);
      if (fit.ok && !ev.empty()) {
        how.origin = StructureOrigin::kRedundancy;
        how.evidence = std::move(ev);
        h.headerBytesUsed = static_cast<uint16_t>(h.ComputeHeaderBytesUsed());
        out = h;
        return Status::OK();
      }
      why = ev.empty() ? "nothing in it to correct" : fit.why;
    }
    tried.push_back("the header's redundancy (" + why + ")");
  }

  // Geometry for what follows: the header's own if it passes, else what the chain links say.
  std::optional<Geometry> own;
  OwnCounts counts;
  if (bytes.size() >= kFixedHeaderSize) {
    const uint32_t H = GetLE16(&bytes[hdr::headerSize]);
    if (H && H % kHeaderUnit == 0 && IsValidBlockSizeKiB(bytes[hdr::maxTableSize]))
      own = GeometryFor(bytes.size(), H, bytes[hdr::maxTableSize] * 1024u);
  }
  uint32_t links = 0;
  bool oneBlockLike = false;  // no links, and every block looks like a table's
  const Geometry g = FindGeometry(bytes, own, 0, 0, links, &oneBlockLike);
  const View v{bytes, g};
  const bool ownGeometry = own && own->headerSize == g.headerSize && own->blockSize == g.blockSize;
  std::vector<uint16_t> chain;
  if (ownGeometry) {
    chain = ChainFrom(v, GetLE16(&bytes[hdr::firstBlock]));
    if (!chain.empty() && chain.size() == GetLE16(&bytes[hdr::nextBlock]) &&
        chain.back() == GetLE16(&bytes[hdr::lastBlock])) {
      counts.trusted = true;
      counts.numRecords = GetLE32(&bytes[hdr::numRecords]);
      counts.autoInc = GetLE32(&bytes[hdr::autoInc]);
      counts.firstFree = GetLE16(&bytes[hdr::firstFreeBlock]);
    }
  }
  if (!counts.trusted && g.blocks) chain = LongestChain(v);
  const std::string geometry = "blocks of " + Num(g.blockSize / 1024) + " KiB after a header of " +
                               Num(g.headerSize) + " bytes" +
                               (links ? " (" + Num(links) + " chain links hold together)" : "");
  // What says that the file is a table whose header is damaged, not a file of another kind: members
  // of its family with sound headers beside it, data blocks linked to each other, or one block that
  // looks like a table's behind a header that is blank or whose geometry bytes are whole.
  const bool zeroedHeader = g.headerSize && IsBlank(bytes.data(), g.headerSize);
  const bool oneBlock = oneBlockLike && (zeroedHeader || ownGeometry);
  const bool familyBeside = fam.hasPx || !fam.xs.empty() || fam.val || fam.mb;
  // The header's own geometry bytes (0x02 and 0x05) describe the file: a header and whole blocks.
  const bool ownFits = own && bytes.size() >= own->headerSize &&
                       (bytes.size() - own->headerSize) % own->blockSize == 0;
  const bool aTable = familyBeside || links > 0 || oneBlock || ownFits;
  const bool donorNamed = std::any_of(donors.begin(), donors.end(), [](const StructureDonor& d) {
    return d.origin == StructureOrigin::kDonor;
  });
  auto failed = [&]() {
    std::string m = "the structure cannot be reconstructed: tried " + Join(tried, "; ");
    if (!donorNamed)
      m += "; an undamaged copy of the table can lend its structure (--structure-from)";
    return aTable ? Status::Corruption(m) : Status::NotATable(m);
  };

  // 2. Borrowed: the table's backups, newest first, then the table the user named. The block size
  //    is the donor's (a table's own), the header size its too where the file has room for it.
  for (const auto& d : donors) {
    TableHeader h;
    if (Status s = ReadDonorHeader(d.path, h); !s.ok()) {
      tried.push_back(d.path + " (" + s.message() + ")");
      continue;
    }
    const uint32_t B = h.blockSize();
    Geometry gd;
    uint32_t donorLinks = 0;
    if (g.blockSize == B && g.blocks) {
      gd = g;
    } else if (bytes.size() >= h.headerSize && (bytes.size() - h.headerSize) % B == 0) {
      gd = GeometryFor(bytes.size(), h.headerSize, B);
    } else {
      gd = FindGeometry(bytes, std::nullopt, B, 0, donorLinks);
    }
    if (!gd.blockSize) {
      tried.push_back(d.path + " (the file is no header followed by blocks of " + Num(B / 1024) +
                      " KiB)");
      continue;
    }
    const View vd{bytes, gd};
    const bool same = gd.headerSize == g.headerSize && gd.blockSize == g.blockSize;
    const std::vector<uint16_t> chainD = same ? chain : LongestChain(vd);
    std::vector<FieldDesc> fields;
    (void)Table::DecodeFields(h, fields);
    const Fit fit = CheckFit(bytes, h, fields, gd, chainD);
    if (!fit.ok) {
      tried.push_back(d.path + " (" + fit.why + ")");
      continue;
    }
    how.origin = d.origin;
    how.source = d.path;
    how.evidence.push_back("fields, key, code page and sort order of " + d.path + "; blocks of " +
                           Num(gd.blockSize / 1024) + " KiB after a header of " +
                           Num(gd.headerSize) + " bytes");
    Adapt(h, vd, chainD, same ? counts : OwnCounts{}, how.evidence);
    h.headerBytesUsed = static_cast<uint16_t>(h.ComputeHeaderBytesUsed());
    out = h;
    return Status::OK();
  }

  if (donorsOnly)
    return Status::NotFound("no structure to borrow fits: tried " +
                            (tried.empty() ? std::string("no donor") : Join(tried, "; ")));
  // 3./4. The family's index files and the data; for a table without blocks, the validity file's
  // field list.
  if (!g.blockSize || g.blocks == 0) {
    TableHeader h;
    std::string why = "no block structure";
    if (fam.val && bytes.size() % kHeaderUnit == 0 && bytes.size() <= kMaxHeaderSearch &&
        FromValidityFileAlone(path, fam, bytes.size(), h, how, why)) {
      out = h;
      return Status::OK();
    }
    tried.push_back("the data (" + why + ")");
    return failed();
  }
  if (links == 0 && !oneBlock) {
    tried.push_back("the data (no two blocks are linked to each other)");
    return failed();
  }
  // The record size the header's own first bytes give, where its geometry bytes are whole.
  const uint16_t ownRecordSize = ownGeometry ? GetLE16(&bytes[hdr::recordSize]) : 0;
  TableHeader h;
  std::string why;
  if (!Infer(path, fam, v, chain, ownRecordSize, h, how, why)) {
    tried.push_back("the data (" + why + ")");
    return failed();
  }
  how.evidence.insert(how.evidence.begin(), geometry);
  std::vector<FieldDesc> fields;
  (void)Table::DecodeFields(h, fields);
  const Fit fit = CheckFit(bytes, h, fields, g, chain);
  if (!fit.ok) {
    tried.push_back("the data (" + fit.why + ")");
    return failed();
  }
  Adapt(h, v, chain, counts, how.evidence);
  h.headerBytesUsed = static_cast<uint16_t>(h.ComputeHeaderBytesUsed());
  out = h;
  return Status::OK();
}

}  // namespace engine

namespace engine {
namespace {
class DonorSalvage : public StructureSalvage {
 public:
  explicit DonorSalvage(std::vector<StructureDonor> donors) : donors_(std::move(donors)) {}
  Status Reconstruct(const std::string& path, ByteView bytes, const std::string& damage,
                     TableHeader& out, Reconstruction& how) const override {
    return ReconstructStructure(path, bytes, damage, donors_, out, how);
  }
  Status Borrow(const std::string& path, ByteView bytes, const std::string& why, TableHeader& out,
                Reconstruction& how) const override {
    return ReconstructStructure(path, bytes, why, donors_, out, how, true);
  }
  bool RepairNames(const std::string& path, TableHeader& h, Reconstruction& how) const override {
    if (FieldNamesHoldTogether(h)) return false;
    RepairFieldNames(path, h, how);
    return true;
  }

 private:
  std::vector<StructureDonor> donors_;
};
}  // namespace

std::shared_ptr<const StructureSalvage> Salvage(std::vector<StructureDonor> donors) {
  return std::make_shared<DonorSalvage>(std::move(donors));
}

}  // namespace engine