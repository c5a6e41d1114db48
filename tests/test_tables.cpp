/*
 * Builds small tables and validity files through the engine's own encoders, then reads or alters
 * single fields in them. WriteTable comes first; the helpers that take the path of an existing
 * table open it afresh and take the layout from its header, so they also work on copied tables.
 * Failures are reported through gtest, and the helpers that return a value then give back an empty
 * one.
 */
#include "test_tables.h"

#include <gtest/gtest.h>

#include <memory>

#include "engine/check/verify.h"
#include "engine/format/blocks.h"
#include "engine/format/writer.h"
#include "engine/table.h"
#include "support/damage.h"
#include "support/testsupport.h"

namespace pxtest {

void WriteTable(const std::string& path, std::vector<engine::FieldDesc> fields, uint16_t keyFields,
                const std::vector<std::vector<engine::Value>>& rows, uint8_t blockKiB) {
  engine::TableDesign design;
  design.fields = std::move(fields);
  design.keyFields = keyFields;
  design.blockKiB = blockKiB;
  design.tableStamp = 0x35000000;
  ASSERT_TRUE(engine::CompleteFields(design.fields).ok());
  uint32_t size = 0;
  for (const auto& f : design.fields) size += f.size;
  std::vector<engine::WriteRecord> records;
  for (const auto& row : rows) {
    engine::WriteRecord r;
    // Zero bytes are the stored form of a blank, so fields past the row's end need no encoding.
    // For a Long and an Alpha of 20, size is 4 + 20 = 24.
    r.bytes.assign(size, 0);
    for (size_t i = 0; i < row.size() && i < design.fields.size(); ++i)
      ASSERT_TRUE(
          engine::EncodeField(design.fields[i], row[i], r.bytes.data() + design.fields[i].offset)
              .ok());
    records.push_back(std::move(r));
  }
  ASSERT_TRUE(engine::CreateTable(path, design, std::move(records)).ok()) << path;
}

engine::ValidityFile ValidityFor(const std::string& path) {
  engine::ValidityFile v;
  std::unique_ptr<engine::Table> t;
  EXPECT_TRUE(engine::Table::Open(path, {}, t).ok()) << path;
  if (!t) return v;
  const auto& h = t->header();
  v.version = h.fileVersion;
  v.tableStamp = h.tableStamp;
  v.hiFieldID = h.hiFieldID;
  engine::ValidityFields fl;
  fl.version = h.fileVersion;
  fl.tableStamp = h.tableStamp;
  fl.hiFieldID = h.hiFieldID;
  fl.keyFields = t->keyFieldCount();
  fl.info = h.fieldInfo;
  fl.ids = h.fieldNumbers;
  fl.names = h.fieldNames;
  // The table's name is put under a fixed DOS-style folder; the real location of the test's folder
  // is not recorded.
  fl.path = "C:\\DATA\\" + t->family().table;
  v.fields = fl;
  return v;
}

void WriteValidity(const std::string& path, const engine::ValidityFile& v) {
  // The path needs an extension: without one, a dot in a folder's name would be taken as the place
  // to cut.
  const size_t dot = path.rfind('.');
  WriteFile(path.substr(0, dot) + ".VAL", engine::EncodeValidityFile(v));
}

engine::Bytes Stored(const std::string& path, size_t position, const engine::Value& v) {
  std::unique_ptr<engine::Table> t;
  EXPECT_TRUE(engine::Table::Open(path, {}, t).ok()) << path;
  if (!t) return {};
  const engine::FieldDesc& f = t->fields()[position];
  engine::Bytes out(f.size, 0);
  EXPECT_TRUE(engine::EncodeField(f, v, out.data()).ok());
  return out;
}

std::string PokeField(const std::string& path, size_t index, const std::string& field,
                      const std::string& bytes) {
  std::unique_ptr<engine::Table> t;
  EXPECT_TRUE(engine::Table::Open(path, {}, t).ok()) << path;
  if (!t || index >= t->records().size()) return "";
  const engine::RecordPos& r = t->records()[index];
  for (const auto& f : t->fields()) {
    if (f.name != field) continue;
    // Block start, block header, whole records before the slot, then the field. With 54-byte
    // records, slot 2 and field offset 4 in a block at 2048, that is 2048 + 6 + 108 + 4 = 2166.
    const uint64_t at = t->file().blockOffset(r.block) + engine::kBlockHeaderSize +
                        uint64_t{r.slot} * t->header().recordSize + f.offset;
    // The key is taken while the table is open and unaltered; the reset then closes the file
    // before it is written and leaves r and f dangling, so neither may be used after it.
    const std::string key = engine::KeyText(*t, r.bytes);
    t.reset();
    EXPECT_TRUE(damage::Poke(path, static_cast<long>(at), bytes));
    return key;
  }
  ADD_FAILURE() << path << " has no field " << field;
  return "";
}

}  // namespace pxtest
