// Structures reconstructed for tables whose header is damaged: from the header's redundancy,
// from a table that fits, from the data alone.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "engine/salvage/structure.h"
#include "engine/salvage/structure_family.h"
#include "engine/table.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

bool OnlySimpleTypes(const engine::Table& t) {
  for (const auto& f : t.fields()) switch (f.type) {
      case engine::FieldType::Alpha:
      case engine::FieldType::Short:
      case engine::FieldType::Long:
      case engine::FieldType::Number:
      case engine::FieldType::Date:
      case engine::FieldType::Logical: break;
      default: return false;
    }
  return true;
}

// The header block zeroed and nothing to borrow (the .DB copied alone): the structure comes from
// the data. Every record must come back byte for byte with the right record and block size; the
// field types are a best reading, measured over the tables of plain types.
TEST(Inference, ZeroedHeadersOfRealTablesComeBackFromTheData) {
  PX_REQUIRE_CORPUS();
  size_t tables = 0, simpleFields = 0, simpleSame = 0;
  for (const auto& rel : pxtest::CorpusFiles({"DB"})) {
    std::unique_ptr<engine::Table> real;
    if (!engine::Table::Open(pxtest::CorpusDir() + "/" + rel, {}, real).ok() ||
        real->chain().blocks.size() < 2)
      continue;
    SCOPED_TRACE(rel);
    ++tables;
    pxtest::TempDir dir;
    const std::string copy = pxtest::CopyFromCorpus(rel, dir.path(), false);
    auto bytes = pxtest::ReadFile(copy);
    std::memset(bytes.data(), 0, real->header().headerSize);
    pxtest::WriteFile(copy, bytes);
    engine::OpenOptions opts;
    opts.salvage = engine::Salvage();
    std::unique_ptr<engine::Table> t;
    const engine::Status s = engine::Table::Open(copy, opts, t);
    ASSERT_TRUE(s.ok()) << s.message();
    ASSERT_TRUE(t->reconstruction());
    EXPECT_EQ(t->reconstruction()->origin, engine::StructureOrigin::kInferred);
    EXPECT_EQ(t->header().recordSize, real->header().recordSize);
    EXPECT_EQ(t->header().blockSize(), real->header().blockSize());
    ASSERT_EQ(t->records().size(), real->records().size());
    for (size_t i = 0; i < t->records().size(); ++i)
      ASSERT_EQ(0, std::memcmp(t->records()[i].bytes, real->records()[i].bytes,
                               real->header().recordSize))
          << "record " << i;
    for (const auto& r : t->records())
      for (const auto& f : t->fields())
        ASSERT_FALSE(engine::ValidateField(f, r.bytes + f.offset)) << f.name;
    if (!OnlySimpleTypes(*real)) continue;
    size_t same = 0;
    for (const auto& rf : real->fields())
      for (const auto& f : t->fields())
        if (f.offset == rf.offset && f.size == rf.size && f.type == rf.type) ++same;
    std::printf("  %-28s %zu of %zu field types as the real ones\n", rel.c_str(), same,
                real->fields().size());
    simpleSame += same;
    simpleFields += real->fields().size();
  }
  EXPECT_GE(tables, 15u);
  ASSERT_GT(simpleFields, 0u);
  std::printf("  all tables of plain types: %zu of %zu fields\n", simpleSame, simpleFields);
  EXPECT_GE(simpleSame * 10, simpleFields * 9);
}

// Every real validity file lists its table's fields (types, sizes, ids, names, key); cut short
// anywhere, or with a byte changed, it lists nothing or a list that still checks out, and never
// reads past its end (the sanitizer run checks that).
TEST(ValidityFiles, ListTheirTablesFields) {
  PX_REQUIRE_CORPUS();
  size_t read = 0;
  for (const auto& rel : pxtest::CorpusFiles({"VAL"})) {
    SCOPED_TRACE(rel);
    const std::string stem = pxtest::CorpusDir() + "/" + rel.substr(0, rel.size() - 4);
    std::unique_ptr<engine::Table> t;
    if (!engine::Table::Open(stem + ".DB", {}, t).ok() &&
        !engine::Table::Open(stem + ".db", {}, t).ok())
      continue;
    const auto bytes = pxtest::ReadFile(pxtest::CorpusDir() + "/" + rel);
    const auto v = engine::ReadValidityFields(bytes);
    ASSERT_TRUE(v.has_value());
    ++read;
    EXPECT_EQ(v->info, t->header().fieldInfo);
    EXPECT_EQ(v->ids, t->header().fieldNumbers);
    EXPECT_EQ(v->names, t->header().fieldNames);
    EXPECT_EQ(v->keyFields, t->keyFieldCount());
    EXPECT_EQ(v->hiFieldID, t->header().hiFieldID);
    EXPECT_EQ(v->tableStamp, t->header().tableStamp);
    for (size_t n = 0; n < bytes.size(); n += 7) {
      const std::vector<uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<long>(n));
      const auto c = engine::ReadValidityFields(cut);
      if (c) {
        EXPECT_EQ(c->names.size(), c->info.size());
      }
      auto changed = bytes;
      changed[n] ^= 0x5A;
      const auto d = engine::ReadValidityFields(changed);
      if (d) {
        EXPECT_EQ(d->ids.size(), d->info.size());
      }
    }
  }
  EXPECT_GE(read, 7u);
}

}  // namespace
