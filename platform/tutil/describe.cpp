// TUGetCRTblDescCount and TUFillCRTblDesc: the table's structure into the descriptor.
#include <cstring>
#include <memory>

#include "engine/base/coding.h"
#include "engine/format/header.h"
#include "engine/runtime/errors.h"
#include "engine/storage/lock.h"
#include "engine/table.h"
#include "rtl/heap.h"
#include "tutil/descriptor.h"
#include "tutil/tutil.h"
#include "tutil/tutil_internal.h"

namespace tutil {
namespace {

// A view of a heap block that the descriptor refers to; it owns nothing. at() checks no bounds, so
// Resolve must have accepted the block for the needed count before anything is written through it.
struct Block {
  std::span<std::byte> bytes;
  uint8_t* at(size_t off) { return reinterpret_cast<uint8_t*>(bytes.data()) + off; }
};

// The block behind a descriptor member, checked to hold `count` elements of `size` bytes.
bool Resolve(const uint8_t* desc, uint32_t member, uint64_t count, uint32_t size, Block& out) {
  const rtl::BlockRef ref = engine::GetLE32(desc + member);
  out.bytes = rtl::ResolveBlock(ref);
  // With no elements the block is never indexed, so any reference is accepted, even one that
  // resolves to an empty span.
  if (count == 0) return true;
  return out.bytes.size() >= count * size;
}

// Clears the whole member first, then copies at most width - 1 bytes, so a NUL always ends the
// text: a 40-byte name in a 32-byte member keeps its first 31 bytes. The width must be at least 1.
void PutText(uint8_t* p, const std::string& s, size_t width) {
  std::memset(p, 0, width);
  std::memcpy(p, s.data(), std::min(s.size(), width - 1));
}

// What one description needs from an opened table. The three vectors run in parallel:
// secondaryX[i] and secondaryY[i] are the file names of secondaries[i], so they must be filled
// together.
struct Structure {
  std::unique_ptr<engine::Table> table;
  std::vector<engine::SecondaryDef> secondaries;
  std::vector<std::string> secondaryX, secondaryY;
};

// Opens a table for description. When its structure is damaged (kStructureDamaged), `header`
// still holds the field count and file type of the fixed header, for the counts.
Result OpenForDescription(const char* tableName, engine::TableHeader& header, Structure& full) {
  const std::string path = tableName;
  engine::LockedTable locked;
  const engine::Status s = engine::OpenLocked(path, engine::FamilyLock::Mode::kShared,
                                              ReconstructingOptions(path, ""), locked);
  // A lock conflict is reported before the damage handling below, so a table that is merely busy
  // is never described as damaged.
  if (s.IsLocked()) return engine::Fail(engine::err::kTableLocked, {"Table: " + path, s.message()});
  full.table = std::move(locked.table);
  // A file that is there but no table whose structure can be read counts as one whose structure
  // is damaged: the counts come from its first bytes, and the description says it is damaged.
  if (!s.ok() && !s.IsCorruption() && !s.IsNotATable())
    return FailFromStatus(engine::err::kCannotOpenTable, s, path);
  if (!s.ok()) {
    engine::TableHeader fixed;
    // If even the fixed header can't be read, the caller's header keeps its initial values and the
    // result is still kStructureDamaged.
    if (engine::ReadFixedHeader(path, fixed).ok()) {
      header.numFields = fixed.numFields;
      header.fileType = fixed.fileType;
    }
    return engine::Fail(engine::err::kStructureDamaged, {"Table: " + path, s.message()});
  }
  header = full.table->header();
  for (engine::SecondaryDef& def : engine::SecondaryIndexesOf(*full.table)) {
    // The two file names are copied out before def is moved into the list; after the move its
    // strings could no longer be relied on.
    full.secondaryX.push_back(def.xFile);
    full.secondaryY.push_back(def.yFile);
    full.secondaries.push_back(std::move(def));
  }
  return engine::err::kOk;
}

// Upper limit for the field count that TUGetCRTblDescCount reports; a header claiming 300 fields
// is reported as 255. TUFillCRTblDesc compares against the real field list, without this cap.
constexpr uint16_t kMaxCountedFields = 255;

}  // namespace

// First of the two calls that describe a table: the caller sizes its blocks from these counts,
// then calls TUFillCRTblDesc. The outputs are written only once the result is settled, so a
// refused call leaves them untouched. A damaged structure still succeeds here, with an index count
// of 0.
Result TUGetCRTblDescCount(SessionHandle h, const char* tableName, uint16_t* fields,
                           uint16_t* indexes, uint16_t* securityRecords, uint16_t* validityChecks,
                           uint16_t* refIntegrity, uint16_t* optionalParams, uint16_t* optionData) {
  if (!IsOpenSession(h))
    return engine::Fail(engine::err::kInvalidHandle, {"Session handle: " + std::to_string(h)});
  if (!tableName || !fields || !indexes || !securityRecords || !validityChecks || !refIntegrity ||
      !optionalParams || !optionData)
    return engine::Fail(engine::err::kInvalidParameter);
  engine::TableHeader header;
  Structure st;
  const Result r = OpenForDescription(tableName, header, st);
  uint16_t nIndexes = 0;
  // The primary index counts as one entry beside the secondaries, so a keyed table with two
  // secondaries reports 3; the fill computes the same sum.
  if (r == engine::err::kOk)
    nIndexes = static_cast<uint16_t>((st.table->keyed() ? 1 : 0) + st.secondaries.size());
  else if (r != engine::err::kStructureDamaged)
    return r;  // damaged: counts from the fixed header, the fill reports it
  *fields = std::min<uint16_t>(header.numFields, kMaxCountedFields);
  *indexes = nIndexes;
  *securityRecords = 0;
  *validityChecks = 0;
  *refIntegrity = 0;
  *optionalParams = static_cast<uint16_t>(OptionalParameterNames().size());
  *optionData = static_cast<uint16_t>(OptionalParameterNames().size());
  return engine::err::kOk;
}

// Second call of the pair. Every check comes before the first write, so a refused call leaves the
// descriptor's blocks as they were. The password argument is not read, and an encrypted table is
// refused whatever is passed.
Result TUFillCRTblDesc(SessionHandle h, uint8_t* desc, const char* tableName,
                       const char* /*password*/) {
  if (!IsOpenSession(h))
    return engine::Fail(engine::err::kInvalidHandle, {"Session handle: " + std::to_string(h)});
  if (!desc || !tableName) return engine::Fail(engine::err::kInvalidParameter);
  engine::TableHeader header;
  Structure st;
  // Unlike the count call, this one returns every failure, damage included, since past this point
  // it needs an open table.
  if (Result r = OpenForDescription(tableName, header, st)) return r;
  const engine::Table& t = *st.table;
  if (header.isEncrypted())
    return engine::Fail(engine::err::kPasswordRequired, {std::string("Table: ") + tableName});
  const uint16_t nFields = engine::GetLE16(desc + tbldesc::kFieldCount);
  const uint16_t nIndexes = engine::GetLE16(desc + tbldesc::kIndexCount);
  const uint16_t nOpt = engine::GetLE16(desc + tbldesc::kOptParamCount);
  const uint16_t nOptData =
      nOpt;  // the option-data block is sized by the seventh count, which equals it
  const size_t wantIndexes = (t.keyed() ? 1 : 0) + st.secondaries.size();
  // The table is opened afresh here, so it may have changed since the counts were taken. Requiring
  // equality also keeps the loops below, which run over the table's own lists, inside blocks sized
  // by the descriptor's counts.
  if (nFields != t.fields().size() || nIndexes != wantIndexes ||
      nOpt != OptionalParameterNames().size())
    return engine::Fail(engine::err::kInvalidDescriptor,
                        {"The descriptor's counts do not match the table"});
  Block fb, ib, ob, db;
  // Each block is measured against its count before any is written, because the writes below go
  // through unchecked offsets.
  if (!Resolve(desc, tbldesc::kFieldArray, nFields, kFieldDescSize, fb) ||
      !Resolve(desc, tbldesc::kIndexArray, nIndexes, kIndexDescSize, ib) ||
      !Resolve(desc, tbldesc::kOptParamArray, nOpt, kOptParamDescSize, ob) ||
      !Resolve(desc, tbldesc::kOptDataArray, nOptData, kOptDataSize, db))
    return engine::Fail(engine::err::kInvalidDescriptor,
                        {"A descriptor block is smaller than its count says"});
  // Fields.
  for (size_t i = 0; i < t.fields().size(); ++i) {
    const auto& f = t.fields()[i];
    uint8_t* p = fb.at(i * kFieldDescSize);
    // Clearing the record first leaves the bytes that no member covers at zero instead of old heap
    // content.
    std::memset(p, 0, kFieldDescSize);
    engine::PutLE16(p + fielddesc::kPosition, static_cast<uint16_t>(i + 1));
    PutText(p + fielddesc::kName, f.name, fielddesc::kNameSize);
    p[fielddesc::kType] = static_cast<uint8_t>(f.type);
    p[fielddesc::kSizeByte] = f.sizeByte;
    engine::PutLE16(p + fielddesc::kStoredSize, f.size);
    engine::PutLE16(p + fielddesc::kId, f.id);
    engine::PutLE32(p + fielddesc::kOffset, f.offset);
    // Key fields are the leading ones: with keyFieldCount() = 2, fields 0 and 1 are marked.
    // ReadDescriptor depends on this and refuses a key field that follows a non-key one.
    p[fielddesc::kKey] = i < t.keyFieldCount() ? 1 : 0;
  }
  // Indexes.
  size_t k = 0;
  // Appends one index record. k is shared between calls, so the order of the calls is the order of
  // the records, and the count check above keeps k within the block.
  auto index = [&](uint8_t kind, uint8_t fileType, const std::vector<uint16_t>& fields,
                   const std::vector<bool>& desc_, bool maintained, bool composite, uint8_t flags,
                   const std::string& name, const std::string& data, const std::string& tree) {
    uint8_t* p = ib.at(k++ * kIndexDescSize);
    std::memset(p, 0, kIndexDescSize);
    p[indexdesc::kKind] = kind;
    p[indexdesc::kFileType] = fileType;
    engine::PutLE16(p + indexdesc::kFieldCount, static_cast<uint16_t>(fields.size()));
    // The limit protects the next member: 16 positions of 2 bytes from offset 4 end at 36, where
    // the descending flags start, so a 17th would overwrite them.
    for (size_t i = 0; i < fields.size() && i < indexdesc::kMaxFields; ++i) {
      engine::PutLE16(p + indexdesc::kFields + 2 * i, static_cast<uint16_t>(fields[i] + 1));
      // A direction list shorter than the field list means ascending for the rest; the primary
      // index passes an empty one.
      p[indexdesc::kDescending + i] = i < desc_.size() && desc_[i] ? 1 : 0;
    }
    p[indexdesc::kMaintained] = maintained;
    p[indexdesc::kComposite] = composite;
    p[indexdesc::kFlags] = flags;
    PutText(p + indexdesc::kName, name, indexdesc::kNameSize);
    PutText(p + indexdesc::kDataFile, data, indexdesc::kNameSize);
    PutText(p + indexdesc::kTreeFile, tree, indexdesc::kNameSize);
  };
  if (t.keyed()) {
    std::vector<uint16_t> keyFields;
    // These are 0-based field numbers, as in the secondaries' lists; the lambda adds 1 when it
    // stores them.
    for (uint16_t i = 0; i < t.keyFieldCount(); ++i) keyFields.push_back(i);
    index(1, 1, keyFields, {}, true, false, 0, "", t.family().px, "");
  }
  for (size_t i = 0; i < st.secondaries.size(); ++i) {
    const auto& d = st.secondaries[i];
    index(2, d.fileType, d.fields, d.descending, d.maintained(), d.composite(), d.flags55, d.name,
          st.secondaryX[i], st.secondaryY[i]);
  }
  // Optional parameters and their data.
  const auto& names = OptionalParameterNames();
  // The order must match OptionalParameterNames() entry for entry, since the loop pairs values[i]
  // with names[i] and takes its bound from names. A name added there needs a value here, or the
  // loop reads past the array.
  const uint32_t values[] = {
      header.fileVersion, header.maxTableSize, static_cast<uint32_t>(t.codePage()),
      header.sortOrder,   header.tableStamp,   header.autoInc,
      header.hiFieldID,   header.headerSize,   header.flags55};
  for (size_t i = 0; i < names.size(); ++i) {
    uint8_t* p = ob.at(i * kOptParamDescSize);
    std::memset(p, 0, kOptParamDescSize);
    engine::PutLE16(p + fielddesc::kPosition, static_cast<uint16_t>(i + 1));
    PutText(p + fielddesc::kName, names[i], fielddesc::kNameSize);
    p[fielddesc::kType] = static_cast<uint8_t>(engine::FieldType::Long);
    p[fielddesc::kSizeByte] = 4;
    engine::PutLE16(p + fielddesc::kStoredSize, 4);
    uint8_t* d = db.at(i * kOptDataSize);
    std::memset(d, 0, kOptDataSize);
    engine::PutLE32(d + optiondata::kValue, values[i]);
    // Only the sort order carries text beside its number; for the others the cleared text reads
    // back as an empty string.
    if (names[i] == "SORT ORDER")
      PutText(d + optiondata::kText, header.sortOrderName, optiondata::kTextSize);
  }
  return engine::err::kOk;
}

}  // namespace tutil
