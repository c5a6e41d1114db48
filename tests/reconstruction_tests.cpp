// Tables whose header is lost, repaired with their whole family beside them and nothing to
// borrow: the structure comes from the index files and the data, and no value may be lost to it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "engine/base/ascii.h"
#include "engine/format/blocks.h"
#include "engine/format/field.h"
#include "engine/format/writer.h"
#include "engine/repair/rebuilder.h"
#include "engine/runtime/engine.h"
#include "engine/table.h"
#include "support/repair_run.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

// A record's value for every field of the real structure: the field's bytes, or a blob's data.
using Values = std::vector<engine::Bytes>;

Values RealValues(const engine::Table& real, const uint8_t* rec) {
  Values out;
  for (const auto& f : real.fields()) {
    if (!engine::IsBlobType(f.type)) {
      out.emplace_back(rec + f.offset, rec + f.offset + f.size);
      continue;
    }
    const engine::Value v = engine::DecodeField(f, rec + f.offset);
    engine::Bytes data;
    if (!v.blank()) {
      EXPECT_TRUE(real.ReadBlob(f, v, data).ok()) << f.name;
    }
    out.push_back(std::move(data));
  }
  return out;
}

// The same values read from the rebuilt table: bytes where the real field lies, a blob through
// the rebuilt field that lies where the real one does (none, if no blob field lies there).
Values RebuiltValues(const engine::Table& real, const engine::Table& rebuilt, const uint8_t* rec) {
  Values out;
  for (const auto& f : real.fields()) {
    if (!engine::IsBlobType(f.type)) {
      out.emplace_back(rec + f.offset, rec + f.offset + f.size);
      continue;
    }
    // A blank blob comes back as blank bytes, whatever field holds them.
    engine::Bytes data;
    if (!engine::IsBlank(rec + f.offset, f.size)) data = {'?'};
    for (const auto& g : rebuilt.fields())
      if (g.offset == f.offset && g.size == f.size && engine::IsBlobType(g.type)) {
        data.clear();
        const engine::Value v = engine::DecodeField(g, rec + g.offset);
        if (!v.blank() && !rebuilt.ReadBlob(g, v, data).ok()) data = {'!'};
      }
    out.push_back(std::move(data));
  }
  return out;
}

// The names the family's X files give fields of the table, by field number.
std::map<uint16_t, std::string> NamesFromIndexes(const engine::Table& real) {
  std::map<uint16_t, std::string> out;
  for (const auto& sec : real.family().secondaries) {
    engine::TableFile x;
    if (!engine::TableFile::Open(real.family().folder + sec.x, x).ok()) continue;
    const auto& h = x.header();
    const size_t indexed = h.numFields >= 2 ? h.numFields - 1 : 0;
    for (size_t k = 0; k < indexed && k < h.fieldNumbers.size() && k < h.fieldNames.size(); ++k) {
      const uint16_t n = h.fieldNumbers[k] & 0x7FFF;
      if (n >= 1 && n <= real.fields().size() && h.fieldNames[k] == real.fields()[n - 1].name)
        out[n] = h.fieldNames[k];
    }
  }
  return out;
}

// A header damaged as users find them, with the table's whole family beside it and
// nothing to borrow: the whole header zeroed, or every byte after the first six (record size,
// header size, file type and block size) up to 2 KiB. Every corpus table, of one block or many, or
// none: where its data or its family shows the structure (a block of two records or more, the
// header's record size, a validity file), it comes back with every value, and its field types are
// counted; where they cannot (a block of one record, no blocks, and no validity file), the table
// is refused as damaged, saying that a copy can lend its structure, and nothing changes.
struct Zeroing {
  const char* name;
  size_t from;  // the first byte zeroed, to the end of the header (at most 2 KiB from byte 6)
};
constexpr Zeroing kZeroings[] = {{"the whole header zeroed", 0}, {"bytes 6 on zeroed", 6}};

TEST(Reconstruction, ZeroedHeadersOfEveryTableComeBackWithEveryValue) {
  PX_REQUIRE_CORPUS();
  ASSERT_EQ(engine::Start(), 0);
  for (const Zeroing& z : kZeroings) {
    SCOPED_TRACE(z.name);
    std::printf("  %s:\n", z.name);
    size_t tables = 0, whole = 0, refused = 0, fields = 0, typed = 0, named = 0, namedRight = 0;
    size_t manyFields = 0, manyTyped = 0;          // tables of two blocks or more
    size_t asBeforeFields = 0, asBeforeTyped = 0;  // of those, the .DB files
    for (const auto& rel : pxtest::CorpusFiles({"DB", "DBE", "BAC"})) {
      std::unique_ptr<engine::Table> real;
      if (!engine::Table::Open(pxtest::CorpusDir() + "/" + rel, {}, real).ok()) continue;
      SCOPED_TRACE(rel);
      ++tables;
      pxtest::TempDir dir;
      const std::string table = pxtest::CopyFromCorpus(rel, dir.path());
      auto bytes = pxtest::ReadFile(table);
      const size_t end =
          z.from ? std::min<size_t>(real->header().headerSize, 2048) : real->header().headerSize;
      std::fill(bytes.begin() + static_cast<long>(z.from), bytes.begin() + static_cast<long>(end),
                0);
      pxtest::WriteFile(table, bytes);
      // What shows the structure: a block that tells the record size by its record count, the
      // header's own record size, a validity file that lists the fields.
      bool blockOfMany = false;
      for (uint16_t b : real->chain().blocks)
        blockOfMany = blockOfMany || engine::BlockRecords(real->file(), b).size() >= 2;
      const bool shown = blockOfMany || !real->family().val.empty() ||
                         (z.from > 0 && !real->chain().blocks.empty());
      const auto before = pxtest::Snapshot(dir.path());
      const auto run = pxtest::RunRepair(table);
      if (!shown) {
        ++refused;
        EXPECT_FALSE(run.rebuilt()) << "nothing shows its record size";
        EXPECT_EQ(run.status, 3u);
        std::unique_ptr<engine::Table> none;
        const engine::Status why =
            engine::Table::Open(table, engine::ReconstructingOptions(table, ""), none);
        EXPECT_NE(why.message().find("--structure-from"), std::string::npos) << why.message();
        // Damaged, not foreign, where anything beside it or in it says it is a table.
        if (real->family().AllFiles().size() > 1 || z.from > 0) {
          EXPECT_TRUE(why.IsCorruption()) << why.message();
        }
        EXPECT_EQ(pxtest::Snapshot(dir.path()), before);
        std::printf("    %-32s refused: %s\n", rel.c_str(),
                    real->chain().blocks.empty() ? "no block" : "a block of one record");
        continue;
      }
      ASSERT_TRUE(run.rebuilt()) << run.report.message;
      EXPECT_NE(run.status, 0u);
      std::unique_ptr<engine::Table> back;
      ASSERT_TRUE(engine::Table::Open(table, {}, back).ok());
      EXPECT_EQ(back->header().recordSize, real->header().recordSize);
      // The index files stay, rebuilt over the fields they name.
      EXPECT_EQ(back->family().secondaries.size(), real->family().secondaries.size());
      // The rebuilt family verifies clean, but for a structure that is partly a guess: that stays
      // said (and nothing else) until somebody settles it.
      const auto after = pxtest::RunRepair(table, true);
      if (run.report.outcome.losses.structureGuessed) {
        EXPECT_EQ(after.status, 2u);
        for (const auto& f : after.report.verification.findings) {
          if (f.severity == engine::Severity::Info) continue;
          EXPECT_EQ(f.code.rfind("structure.", 0), 0u) << f.code << ": " << f.message;
        }
      } else {
        EXPECT_EQ(after.status, 0u) << "the rebuilt family verifies clean";
      }
      // Every record with every value, matched by value (a guessed key may order them otherwise).
      std::multimap<Values, size_t> expected;
      for (size_t i = 0; i < real->records().size(); ++i)
        expected.emplace(RealValues(*real, real->records()[i].bytes), i);
      size_t same = 0;
      for (const auto& r : back->records()) {
        auto it = expected.find(RebuiltValues(*real, *back, r.bytes));
        if (it == expected.end()) continue;
        expected.erase(it);
        ++same;
      }
      EXPECT_EQ(same, real->records().size()) << "records back with every value";
      whole += same == real->records().size();
      // Field types, and the names the X files give.
      size_t right = 0;
      for (const auto& f : real->fields())
        for (const auto& g : back->fields())
          right += g.offset == f.offset && g.size == f.size && g.type == f.type;
      size_t namesRight = 0;
      const auto names = NamesFromIndexes(*real);
      for (const auto& [n, name] : names)
        for (const auto& g : back->fields())
          namesRight += g.offset == real->fields()[n - 1].offset && g.name == name;
      std::set<std::string> distinct;
      for (const auto& g : back->fields())
        EXPECT_TRUE(distinct.insert(g.name).second) << "two fields named " << g.name;
      EXPECT_EQ(namesRight, names.size()) << "fields named by the X files";
      std::printf(
          "    %-32s records %zu of %zu, types %zu of %zu, names from the X files %zu of "
          "%zu\n",
          rel.c_str(), same, real->records().size(), right, real->fields().size(), namesRight,
          names.size());
      if (std::getenv("PX_SHOW_FIELDS")) {
        auto list = [](const engine::Table& t) {
          std::string out;
          for (const auto& f : t.fields())
            out += " " + f.name + ":" + std::string(engine::FieldTypeLetter(f.type)) +
                   std::to_string(f.sizeByte) + "@" + std::to_string(f.offset);
          return out;
        };
        std::printf("      real %s\n      back %s\n", list(*real).c_str(), list(*back).c_str());
      }
      fields += real->fields().size();
      typed += right;
      if (real->chain().blocks.size() >= 2) {
        manyFields += real->fields().size();
        manyTyped += right;
        if (engine::AsciiUpper(fs::path(rel).extension().string()) == ".DB") {
          asBeforeFields += real->fields().size();
          asBeforeTyped += right;
        }
      }
      named += names.size();
      namedRight += namesRight;
    }
    EXPECT_GE(tables, 35u);
    EXPECT_EQ(whole + refused, tables);
    EXPECT_EQ(namedRight, named);
    std::printf(
        "    %zu tables, %zu with every value, %zu refused; %zu of %zu field types right (%.1f %%; "
        "tables of two blocks or more %zu of %zu, %.1f %%, the .DB files of those %zu of %zu, "
        "%.1f %%); %zu of %zu names from the X files\n",
        tables, whole, refused, typed, fields, 100.0 * typed / fields, manyTyped, manyFields,
        100.0 * manyTyped / manyFields, asBeforeTyped, asBeforeFields,
        100.0 * asBeforeTyped / asBeforeFields, namedRight, named);
    // As it was measured before: the .DB files of two blocks or more.
    EXPECT_GE(asBeforeTyped * 100, asBeforeFields * 95);
  }
}

// The field names overwritten (no NUL left between them), and the .DB cut right after its
// header: every value that is there comes back, under the table's own fields; a table without a
// data block left comes back empty with its structure, and says that nothing came back.
TEST(Reconstruction, OverwrittenNamesAndATableCutAfterItsHeader) {
  PX_REQUIRE_CORPUS();
  ASSERT_EQ(engine::Start(), 0);
  size_t tried = 0;
  for (const char* rel :
       {"ckds/PAYMENTHD.DB", "electro/Produtos.DB", "ksmproj/Valut.DB", "goldnet/Coins.DB"}) {
    std::unique_ptr<engine::Table> real;
    if (!engine::Table::Open(pxtest::CorpusDir() + "/" + rel, {}, real).ok()) continue;
    ++tried;
    const engine::TableHeader& h = real->header();
    {
      SCOPED_TRACE(std::string(rel) + ": names overwritten");
      pxtest::TempDir dir;
      const std::string table = pxtest::CopyFromCorpus(rel, dir.path());
      auto bytes = pxtest::ReadFile(table);
      size_t names = 0;
      for (const auto& n : h.fieldNames) names += n.size() + 1;
      const size_t at =
          0x78 + 2 * size_t{h.numFields} + 4 + 4 * size_t{h.numFields} + h.tableNameArea.size();
      std::fill(bytes.begin() + static_cast<long>(at),
                bytes.begin() + static_cast<long>(at + names), 'x');
      pxtest::WriteFile(table, bytes);
      const auto run = pxtest::RunRepair(table);
      ASSERT_TRUE(run.rebuilt()) << run.report.message;
      EXPECT_EQ(run.report.counts.recovered, real->records().size());
      EXPECT_EQ(run.report.counts.lostBlobs, 0u);
      std::unique_ptr<engine::Table> back;
      ASSERT_TRUE(engine::Table::Open(table, {}, back).ok());
      ASSERT_EQ(back->records().size(), real->records().size());
      std::multiset<Values> want, got;
      for (const auto& r : real->records()) want.insert(RealValues(*real, r.bytes));
      for (const auto& r : back->records()) got.insert(RebuiltValues(*real, *back, r.bytes));
      EXPECT_TRUE(want == got) << "records back with every value";
      // The names the family gives (all of them where a validity file lists them), none twice.
      std::set<std::string> distinct;
      for (const auto& f : back->fields())
        EXPECT_TRUE(distinct.insert(f.name).second) << "two fields named " << f.name;
      for (const auto& [number, name] : NamesFromIndexes(*real))
        EXPECT_EQ(back->fields()[number - 1].name, name);
      if (!real->family().val.empty()) {
        for (size_t i = 0; i < real->fields().size(); ++i)
          EXPECT_EQ(back->fields()[i].name, real->fields()[i].name);
      }
    }
    {
      SCOPED_TRACE(std::string(rel) + ": cut after the header");
      pxtest::TempDir dir;
      const std::string table = pxtest::CopyFromCorpus(rel, dir.path());
      auto bytes = pxtest::ReadFile(table);
      bytes.resize(h.headerSize);
      pxtest::WriteFile(table, bytes);
      const auto run = pxtest::RunRepair(table);
      ASSERT_TRUE(run.rebuilt()) << run.report.message;
      EXPECT_EQ(run.report.counts.recovered, 0u);
      std::unique_ptr<engine::Table> back;
      ASSERT_TRUE(engine::Table::Open(table, {}, back).ok());
      EXPECT_TRUE(back->records().empty());
      ASSERT_EQ(back->fields().size(), real->fields().size());
      for (size_t i = 0; i < real->fields().size(); ++i) {
        EXPECT_EQ(back->fields()[i].type, real->fields()[i].type);
        EXPECT_EQ(back->fields()[i].name, real->fields()[i].name);
      }
      EXPECT_EQ(pxtest::RunRepair(table, true).status, 0u);
    }
  }
  EXPECT_EQ(tried, 4u);
}

// A name the index files give that no header may hold (a control character in it) is numbered,
// and a sort order of theirs that no header may hold is not taken, so that the rebuilt table
// reads back whole instead of being taken for a damaged one again.
TEST(Reconstruction, NamesNoHeaderMayHoldAreNumbered) {
  ASSERT_EQ(engine::Start(), 0);
  pxtest::TempDir dir;
  engine::TableDesign design;
  design.fields = {pxtest::Field("Id", engine::FieldType::Long, 4),
                   pxtest::Field("Name", engine::FieldType::Alpha, 20)};
  design.keyFields = 1;
  design.secondaries.push_back({{1}, {false}, true, true, "ByName", "", "", 1, {}, {}});
  ASSERT_TRUE(engine::CompleteFields(design.fields).ok());
  std::vector<engine::WriteRecord> recs(50);
  for (int i = 0; i < 50; ++i) {
    recs[i].bytes.assign(24, 0);
    ASSERT_TRUE(
        engine::EncodeField(design.fields[0], engine::Value::Int(i + 1), recs[i].bytes.data())
            .ok());
    ASSERT_TRUE(engine::EncodeField(design.fields[1],
                                    engine::Value::Text("n" + std::to_string(i % 7)),
                                    recs[i].bytes.data() + 4)
                    .ok());
  }
  const std::string table = dir / "T.DB";
  ASSERT_TRUE(engine::CreateTable(table, design, recs).ok());
  // The .DB's names overwritten (no NUL left between them); the X file's name of field 2 with a
  // form feed in it, and its sort order's name cut short by a byte above ASCII.
  auto patch = [](const std::string& path, const std::string& from, const std::string& to) {
    auto bytes = pxtest::ReadFile(path);
    const auto at = std::search(bytes.begin(), bytes.end(), from.begin(), from.end());
    ASSERT_NE(at, bytes.end()) << path;
    std::copy(to.begin(), to.end(), at);
    pxtest::WriteFile(path, bytes);
  };
  patch(table, std::string("Id\0Name\0", 8), "xxxxxxxx");
  patch(dir / "T.XG0", std::string("Name\0", 5), std::string("Nam\x0C\0", 5));
  patch(dir / "T.XG0", std::string("ascii\0", 6), std::string("asc\x80\0\0", 6));
  const auto run = pxtest::RunRepair(table);
  ASSERT_TRUE(run.rebuilt()) << run.report.message;
  EXPECT_EQ(run.report.counts.recovered, 50u);
  // The rebuilt table verifies clean but for its structure, which is partly a guess (a name is
  // numbered) until somebody settles it.
  const auto verified = pxtest::RunRepair(table, true);
  EXPECT_EQ(verified.status, 2u);
  for (const auto& f : verified.report.verification.findings) {
    if (f.severity == engine::Severity::Info) continue;
    EXPECT_EQ(f.code, "structure.reconstructed") << f.message;
    EXPECT_NE(f.message.find("guessed, which nobody has settled"), std::string::npos) << f.message;
  }
  std::unique_ptr<engine::Table> back;
  ASSERT_TRUE(engine::Table::Open(table, {}, back).ok());
  ASSERT_EQ(back->fields().size(), 2u);
  EXPECT_EQ(back->fields()[0].name, "Id");  // from the key fields the X records repeat
  EXPECT_EQ(back->fields()[1].name, "Field2");
}

}  // namespace
