/*
 * Reads a secondary index's definition from its X header, takes X records apart, and lays the X
 * record of a table record. ReadSecondaryDef yields the SecondaryDef whose field count tells the
 * other readers where the indexed fields end and the record reference begins. XFieldsFitTable
 * belongs before DecodeXRecord, which reads by field offset with little checking of its own. In
 * the other direction XRecordLayout works out its sizes once in the constructor, and Fill and
 * Indexed both go through IndexedInto, so a written record and a compared one hold the same
 * indexed bytes.
 */
#include "engine/format/secondary.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "engine/format/collation.h"
#include "engine/format/layout.h"

namespace engine {

std::optional<SecondaryDef> ReadSecondaryDef(const TableHeader& x, const TableHeader& db) {
  if (!IsSecondaryData(x.fileType)) return std::nullopt;
  const bool dbKeyed = db.fileType == static_cast<uint8_t>(FileType::KeyedDb);
  const uint32_t tail = dbKeyed ? uint32_t{db.primaryKeyFields} + 1
                                : 3;  // key fields + Blk Num, or Tup No/Blk Num/Tup Offset
  // At least one indexed field must stand ahead of the tail: with two key fields the tail is 3, so
  // an X file needs four fields. The equal counts let the loop below index fieldNumbers freely.
  if (x.numFields <= tail || x.fieldNumbers.size() != x.numFields) return std::nullopt;
  SecondaryDef def;
  def.fileType = x.fileType;
  def.name = x.hasIndexName ? x.indexName : "";
  def.flags55 = x.flags55;
  const uint32_t m = x.numFields - tail;
  for (uint32_t i = 0; i < m; ++i) {
    // The top bit marks a descending field, the rest is a 1-based position: 0x8003 becomes field 2
    // (0-based), descending.
    const uint16_t raw = x.fieldNumbers[i];
    const uint16_t pos = raw & 0x7FFF;
    if (pos == 0 || pos > db.numFields) return std::nullopt;
    // The indexed field as the X file copies it: the table's own type and size.
    if (i < x.fieldInfo.size() && pos <= db.fieldInfo.size() &&
        !(x.fieldInfo[i] == db.fieldInfo[pos - 1]))
      return std::nullopt;
    def.fields.push_back(static_cast<uint16_t>(pos - 1));
    def.descending.push_back((raw & 0x8000) != 0);
  }
  return def;
}

XRecordRef DecodeXRecord(const std::vector<FieldDesc>& fields, const SecondaryDef& def,
                         bool tableKeyed, const uint8_t* rec) {
  XRecordRef r;
  // With no field after the indexed ones there is no reference to read, and the defaults come back
  // (block 0, tupleNo -1).
  if (fields.size() <= def.fields.size()) return r;
  const size_t m = def.fields.size();
  const FieldDesc& last = fields.back();
  const uint32_t indexedEnd = fields[m].offset;
  r.indexed.assign(rec, rec + indexedEnd);
  if (tableKeyed) {
    r.key.assign(rec + indexedEnd, rec + last.offset);
    r.block = static_cast<uint16_t>(DecodeSortableInt(rec + last.offset, 2));
  } else {
    const FieldDesc& tup = fields[fields.size() - 3];
    const FieldDesc& blk = fields[fields.size() - 2];
    r.tupleNo = DecodeSortableInt(rec + tup.offset, 4);
    r.block = static_cast<uint16_t>(DecodeSortableInt(rec + blk.offset, 2));
    r.tupleOffset = DecodeSortableInt(rec + last.offset, 2);
  }
  return r;
}

bool XFieldsFitTable(const std::vector<FieldDesc>& xf, const SecondaryDef& def,
                     const std::vector<FieldDesc>& fields, bool keyed, uint16_t keyFields) {
  const size_t m = def.fields.size();
  auto is = [&](size_t i, FieldType type, uint16_t size) {
    return xf[i].type == type && xf[i].size == size;
  };
  // Checked first because `is` indexes xf without a bound.
  if (xf.size() <= m) return false;
  for (size_t i = 0; i < m; ++i)
    if (def.fields[i] >= fields.size() ||
        !is(i, fields[def.fields[i]].type, fields[def.fields[i]].size))
      return false;
  if (keyed) {
    const size_t k = keyFields;
    // The size test runs before `is` looks at the last field: one indexed and two key fields make
    // four, with Blk Num at index 3.
    if (xf.size() != m + k + 1 || !is(m + k, FieldType::Short, 2)) return false;
    for (size_t i = 0; i < k; ++i)
      if (!is(m + i, fields[i].type, fields[i].size)) return false;
    return true;
  }
  return xf.size() == m + 3 && is(m, FieldType::Long, 4) && is(m + 1, FieldType::Short, 2) &&
         is(m + 2, FieldType::Short, 2);
}

// ---- building ----

XRecordLayout::XRecordLayout(const std::vector<FieldDesc>& tableFields, uint16_t keyFields,
                             const std::vector<uint16_t>& indexed, bool caseInsensitive,
                             int codePage, const std::string& sortOrder)
    : keyed_(keyFields > 0),
      text_(caseInsensitive ? CodePageText::For(codePage, CasingOf(sortOrder)) : nullptr) {
  for (uint16_t fi : indexed) {
    indexed_.push_back(tableFields[fi]);
    indexedSize_ += tableFields[fi].size;
  }
  for (uint16_t k = 0; k < keyFields; ++k) keySize_ += tableFields[k].size;
  if (!tableFields.empty()) tableRecordSize_ = tableFields.back().offset + tableFields.back().size;
  // For 10 indexed bytes, a 4-byte key gives 10 + 4 + 2 = 16; an unkeyed table gives 10 + 8 = 18.
  recordSize_ = indexedSize_ + (keyed_ ? keySize_ + 2 : 4 + 2 + 2);
}

uint32_t XRecordLayout::IndexedInto(const uint8_t* rec, uint8_t* out) const {
  uint32_t o = 0;
  for (const FieldDesc& f : indexed_) {
    std::memcpy(out + o, rec + f.offset, f.size);
    // Folds the copy in `out`; the table record keeps its own case.
    if (text_ && f.type == FieldType::Alpha) FoldText(out + o, f.size, text_);
    o += f.size;
  }
  return o;
}

void XRecordLayout::Indexed(const uint8_t* rec, Bytes& out) const {
  out.assign(indexedSize_, 0);
  IndexedInto(rec, out.data());
}

void XRecordLayout::Fill(const uint8_t* rec, int64_t block, uint32_t tupleNo, uint16_t slot,
                         uint8_t* out) const {
  const uint32_t o = IndexedInto(rec, out);
  if (keyed_) {
    // One copy from the record's start suffices because the key fields are the table's first;
    // these bytes are not folded.
    std::memcpy(out + o, rec, keySize_);
    EncodeSortableInt(out + o + keySize_, 2, block);
  } else {
    EncodeSortableInt(out + o, 4, tupleNo);
    EncodeSortableInt(out + o + 4, 2, block);
    // A byte offset, not a slot number: slot 3 of 20-byte records is stored as 60.
    EncodeSortableInt(out + o + 6, 2, static_cast<int64_t>(slot) * tableRecordSize_);
  }
}

}  // namespace engine
