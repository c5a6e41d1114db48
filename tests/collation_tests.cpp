// Secondary indexes that the owner's program accepts: case-insensitive indexes hold their text
// upper-cased, and international sort orders put an accented letter with its base letter.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "engine/format/codepage.h"
#include "engine/format/collation.h"
#include "engine/format/secondary.h"
#include "engine/format/writer.h"
#include "engine/runtime/engine.h"
#include "engine/table.h"
#include "engine/update.h"
#include "support/repair_run.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;
using engine::FieldType;
using engine::Value;

namespace {

std::string Cp1252(const std::string& utf8) {
  std::string out;
  EXPECT_TRUE(engine::FromUtf8(utf8, 1252, out)) << utf8;
  return out;
}

// The recipe: a keyed table of groceries in code page 1252, sort order ANSII850, with the names
// typed in mixed case, a case-insensitive index on them (GROC.XG0, 0x55 = 0x01) and a
// case-sensitive one (GROC.XG1, 0x55 = 0x00).
const char* const kTyped[] = {"Arroz", "Açucar", "Óleo", "Macarrão", "feijão", "Bombril",
                              "miojo", "Sabao",  "sal",  "Trigo",    "VASSURA"};
std::string MakeGroceries(const std::string& dir) {
  engine::TableDesign design;
  design.fields = {pxtest::Field("Id", FieldType::Long, 4),
                   pxtest::Field("Produto", FieldType::Alpha, 20)};
  design.keyFields = 1;
  design.codePage = 1252;
  design.sortOrderName = "ANSII850";
  design.sortOrderId = 0x11;
  engine::SecondaryDesign ci{
      {1}, {false}, true, true, "PorNome", "", "", engine::kIndexCaseInsensitive, {}, {}};
  engine::SecondaryDesign cs{{1}, {false}, true, true, "PorNomeExato", "", "", 0, {}, {}};
  design.secondaries = {ci, cs};
  EXPECT_TRUE(engine::CompleteFields(design.fields).ok());
  std::vector<engine::WriteRecord> recs;
  int id = 1;
  for (const char* name : kTyped) {
    engine::WriteRecord r;
    r.bytes.assign(24, 0);
    EXPECT_TRUE(engine::EncodeField(design.fields[0], Value::Int(id++), r.bytes.data()).ok());
    EXPECT_TRUE(
        engine::EncodeField(design.fields[1], Value::Text(Cp1252(name)), r.bytes.data() + 4).ok());
    recs.push_back(std::move(r));
  }
  const std::string path = dir + "/GROC.DB";
  EXPECT_TRUE(engine::CreateTable(path, design, recs).ok());
  return path;
}

// The indexed names of an X file in its record order, as UTF-8.
std::vector<std::string> XNames(const std::string& xpath) {
  engine::TableFile x;
  EXPECT_TRUE(engine::TableFile::Open(xpath, x).ok()) << xpath;
  std::vector<std::string> out;
  engine::NullReporter none;
  for (uint16_t b : engine::WalkChain(x, none).blocks)
    for (const auto& r : engine::BlockRecords(x, b)) {
      size_t n = 0;
      while (n < 20 && r.bytes[n]) ++n;
      out.push_back(engine::ToUtf8(std::string(reinterpret_cast<const char*>(r.bytes), n), 1252));
    }
  return out;
}

// Exactly as the case-insensitive index of a real table under ANSII850 holds them.
const std::vector<std::string> kFoldedOrder{"AÇUCAR",   "ARROZ", "BOMBRIL", "FEIJÃO",
                                            "MACARRÃO", "MIOJO", "ÓLEO",    "SABAO",
                                            "SAL",      "TRIGO", "VASSURA"};
// The case-sensitive one in dictionary order: letters first without case or accent.
const std::vector<std::string> kTypedOrder{"Açucar",   "Arroz", "Bombril", "feijão",
                                           "Macarrão", "miojo", "Óleo",    "Sabao",
                                           "sal",      "Trigo", "VASSURA"};

TEST(CaseInsensitiveIndex, HoldsFoldedTextInTheObservedOrderThroughRepairsAndAPost) {
  ASSERT_EQ(engine::Start(), 0);
  pxtest::TempDir dir;
  const std::string table = MakeGroceries(dir.path());
  auto check = [&](const std::vector<std::string>& folded, const std::vector<std::string>& typed) {
    const auto v = pxtest::RunRepair(table, true);
    EXPECT_EQ(v.verify, 0u);
    EXPECT_EQ(v.status, 0u);
    for (const auto& f : v.report.verification.findings)
      ADD_FAILURE() << f.code << ": " << f.message;
    EXPECT_EQ(XNames(dir / "GROC.XG0"), folded);
    EXPECT_EQ(XNames(dir / "GROC.XG1"), typed);
  };
  {
    SCOPED_TRACE("as written");
    check(kFoldedOrder, kTypedOrder);
  }
  {
    SCOPED_TRACE("after a repair");
    ASSERT_TRUE(pxtest::RunRepair(table).rebuilt());
    check(kFoldedOrder, kTypedOrder);
  }
  {
    SCOPED_TRACE("after a post that changes an indexed value, and a second repair");
    std::unique_ptr<engine::Table> t;
    ASSERT_TRUE(engine::Table::Open(table, {}, t).ok());
    int64_t miojo = -1;
    for (size_t i = 0; i < t->records().size(); ++i)
      if (t->value(t->records()[i], 1).s == "miojo") miojo = static_cast<int64_t>(i);
    ASSERT_GE(miojo, 0);
    engine::Bytes rec(t->records()[miojo].bytes, t->records()[miojo].bytes + 24);
    std::fill(rec.begin() + 4, rec.end(), 0);
    const std::string ebano = Cp1252("ébano");
    std::copy(ebano.begin(), ebano.end(), rec.begin() + 4);
    ASSERT_TRUE(engine::PostRecord(*t, miojo, rec).ok());
    const std::vector<std::string> folded{"AÇUCAR", "ARROZ",    "BOMBRIL", "ÉBANO",
                                          "FEIJÃO", "MACARRÃO", "ÓLEO",    "SABAO",
                                          "SAL",    "TRIGO",    "VASSURA"};
    const std::vector<std::string> typed{"Açucar", "Arroz",    "Bombril", "ébano",
                                         "feijão", "Macarrão", "Óleo",    "Sabao",
                                         "sal",    "Trigo",    "VASSURA"};
    check(folded, typed);
    ASSERT_TRUE(pxtest::RunRepair(table).rebuilt());
    check(folded, typed);
  }
}

// The table's own text stays as typed; the X of a case-insensitive index that held the text as
// typed (what this engine wrote before) is out of date, and a repair makes it right.
TEST(CaseInsensitiveIndex, AnIndexHoldingUnfoldedTextIsOutOfDate) {
  ASSERT_EQ(engine::Start(), 0);
  pxtest::TempDir dir;
  const std::string table = MakeGroceries(dir.path());
  // Give the case-sensitive file the case-insensitive flag: its records now hold the wrong text.
  ASSERT_TRUE(fs::remove(dir / "GROC.XG0"));
  ASSERT_TRUE(fs::remove(dir / "GROC.YG0"));
  auto x = pxtest::ReadFile(dir / "GROC.XG1");
  x[0x55] = engine::kIndexCaseInsensitive;
  pxtest::WriteFile(dir / "GROC.XG1", x);
  const auto v = pxtest::RunRepair(table, true);
  EXPECT_EQ(v.status, 1u);
  bool outOfDate = false;
  for (const auto& f : v.report.verification.findings)
    outOfDate = outOfDate || f.code == "secondary.out_of_date";
  EXPECT_TRUE(outOfDate);
  ASSERT_TRUE(pxtest::RunRepair(table).rebuilt());
  EXPECT_EQ(XNames(dir / "GROC.XG1"), kFoldedOrder);
  EXPECT_EQ(pxtest::RunRepair(table, true).status, 0u);
}

TEST(Collation, KindsBySortOrderName) {
  struct Case {
    const char* name;
    engine::Collation::Kind kind;
  } cases[] = {{"ascii", engine::Collation::Kind::kBytes},
               {"DBWINUS0", engine::Collation::Kind::kBytes},
               {"ANSII850", engine::Collation::Kind::kInternational},
               {"ANSIINTL", engine::Collation::Kind::kInternational},
               {"intl", engine::Collation::Kind::kInternational},
               {"ANSII437", engine::Collation::Kind::kInternational},
               {"intl850", engine::Collation::Kind::kInternational},
               {"INTL850", engine::Collation::Kind::kInternational},
               {"DB850US0", engine::Collation::Kind::kInternational},
               {"ancyrr", engine::Collation::Kind::kCyrillic},
               {"cyrr", engine::Collation::Kind::kCyrillic},
               {"db866ru0", engine::Collation::Kind::kCyrillic},
               {"turk", engine::Collation::Kind::kTurkish},
               {"TURK", engine::Collation::Kind::kTurkish},
               {"ANHEBREW", engine::Collation::Kind::kUnknown},
               {"nordan", engine::Collation::Kind::kUnknown}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(engine::Collation::For(c.name, 1252).kind(), c.kind);
  }
}

// The dictionary order's levels, each on pairs that differ in it: the pairs seen in real indexes
// (in files beside the corpus and in it) and the choices written down in the format notes.
TEST(Collation, DictionaryOrderLevels) {
  struct Pair {
    const char* sortOrder;
    int codePage;
    const char* before;
    const char* after;
  } pairs[] = {
      // 1. letters without case: real case-sensitive ANSIINTL indexes
      {"ANSIINTL", 1252, "Caracteristicas", "CEP"},
      {"ANSIINTL", 1252, "CEP", "CGC"},
      {"ANSIINTL", 1252, "CGC", "Cidade"},
      {"ANSIINTL", 1252, "CodigoCategoria", "CREATEDATE"},
      {"ANSIINTL", 1252, "CREATEDATE", "DataEmissao"},
      {"ANSIINTL", 1252, "AcFam", "ALIASNAME"},
      {"ANSIINTL", 1252, "Minimo", "MISCINFO1"},
      {"ANSII850", 1252, "côte", "Cotes"},  // accents do not count at the first level
      {"ANSII850", 1252, "abc", "Zebra"},
      // the underscore after the letters, digits and the full stop before them
      {"ANSIINTL", 1252, "PESSOA.DBF", "PES_SEQ.DBF"},
      {"ANSIINTL", 1252, "Aluguel.DBF", "ALU_SEQ.DBF"},
      {"ANSIINTL", 1252, "BANCOS.DBF", "BAN_SEQ.DBF"},
      {"ANSII850", 1252, "9 VOLTS", "ALUMÍNIO"},
      {"ANSIINTL", 1252, "A.P", "AP"},
      // 2. accents: the letter without one first
      {"ANSII850", 1252, "Cote", "Côte"},
      {"intl850", 850, "Cote", "Côte"},
      // 3. case: lower case first
      {"ANSIINTL", 1252, "Cep", "CEP"},
      {"ANSIINTL", 1252, "Cpf", "CPF"},
      {"ANSIINTL", 1252, "Uf", "UF"},
      {"ANSIINTL", 1252, "IDregistro", "IDRegistro"},
      {"ANSIINTL", 1252, "Codpac", "CodPac"},
      {"ANSII850", 1252, "cote", "COTE"},
      // a prefix first
      {"ANSIINTL", 1252, "Ab", "Abc"},
      {"ANSIINTL", 1252, "Data", "DataFinal"},
      // Cyrillic: Й a letter of its own after И, Ё after Е, case and byte order aside
      {"ancyrr", 1251, "Ихтиол", "Йод"},
      {"ancyrr", 1251, "Ель", "Ёж"},
      {"ancyrr", 1251, "Ёж", "Жук"},
      {"ancyrr", 1251, "арбуз", "Бочка"},
      {"cyrr", 866, "Ихтиол", "Йод"},
      {"db866ru0", 866, "яма", "Яма"},
      {"ancyrr", 1251, "Zebra", "арбуз"},  // Latin letters before Cyrillic ones
      // Turkish: İ among the letters, as a real case-insensitive index holds it (BAYRAK, İNCE,
      // KURT); Ç, Ğ, İ, Ö, Ş, Ü letters of their own after C, G, the dotless I, O, S, U; i is
      // the small İ and ı the small I; case and byte order aside
      {"turk", 857, "BAYRAK", "İNCE"},
      {"turk", 857, "İNCE", "KURT"},
      {"turk", 857, "AYDIN", "BALIK"},
      {"turk", 857, "CUMA", "ÇAY"},
      {"turk", 857, "ÇAY", "DAĞ"},
      {"turk", 857, "GÜL", "ĞA"},
      {"turk", 857, "ISPARTA", "İZMİR"},
      {"turk", 857, "ılık", "iğne"},
      {"turk", 857, "ALI", "ALİ"},
      {"turk", 857, "ali", "ALİ"},
      {"turk", 857, "OZAN", "ÖZEN"},
      {"turk", 857, "SU", "ŞU"},
      {"turk", 857, "ŞU", "TAŞ"},
      {"turk", 857, "UZUN", "ÜZÜM"},
      {"turk", 857, "Şule", "Zeki"},  // not after every letter, as byte order has it
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(std::string(p.sortOrder) + ": " + p.before + " < " + p.after);
    const engine::Collation c = engine::Collation::For(p.sortOrder, p.codePage);
    std::string x, y;
    ASSERT_TRUE(engine::FromUtf8(p.before, p.codePage, x));
    ASSERT_TRUE(engine::FromUtf8(p.after, p.codePage, y));
    x.resize(20, '\0');
    y.resize(20, '\0');
    const auto* a = reinterpret_cast<const uint8_t*>(x.data());
    const auto* b = reinterpret_cast<const uint8_t*>(y.data());
    EXPECT_LT(c.CompareText(a, b, 20), 0);
    EXPECT_GT(c.CompareText(b, a, 20), 0);
    EXPECT_EQ(c.CompareText(a, a, 20), 0);
  }
}

// Side tables are written in the code page of the table they describe: a Korean field name in a
// finding stays Korean (it once became '?' in code page 1252).
TEST(SideTables, AreWrittenInTheTablesCodePage) {
  ASSERT_EQ(engine::Start(), 0);
  pxtest::TempDir dir;
  engine::TableDesign design;
  std::string name;
  ASSERT_TRUE(engine::FromUtf8("사용여부", 949, name));
  design.fields = {pxtest::Field("Id", FieldType::Long, 4),
                   pxtest::Field(name.c_str(), FieldType::Logical, 1)};
  design.keyFields = 1;
  design.codePage = 949;
  ASSERT_TRUE(engine::CompleteFields(design.fields).ok());
  engine::WriteRecord r;
  r.bytes.assign(5, 0);
  engine::EncodeSortableInt(r.bytes.data(), 4, 1);
  r.bytes[4] = 0x55;  // no logical value
  const std::string table = dir / "K.DB";
  ASSERT_TRUE(engine::CreateTable(table, design, {r}).ok());
  const auto run = pxtest::RunRepair(table, true);
  ASSERT_EQ(run.verify, 0u);
  std::unique_ptr<engine::Table> v;
  ASSERT_TRUE(engine::Table::Open(run.report.recoveryFolder + "VERIFY.DB", {}, v).ok());
  EXPECT_EQ(v->codePage(), 949);
  bool found = false;
  for (const auto& rec : v->records())
    found = found || v->Utf8(v->value(rec, 5).s).find("사용여부") != std::string::npos;
  EXPECT_TRUE(found);
}

}  // namespace

namespace {
// Replaces every `from` by `to` (as long) in a file.
void Patch(const std::string& path, const std::string& from, const std::string& to) {
  auto bytes = pxtest::ReadFile(path);
  size_t found = 0;
  for (auto at = bytes.begin();
       (at = std::search(at, bytes.end(), from.begin(), from.end())) != bytes.end(); ++found)
    at = std::copy(to.begin(), to.end(), at);
  EXPECT_GT(found, 0u) << path;
  pxtest::WriteFile(path, bytes);
}
}  // namespace

// Under a sort order the engine does not know, keys and index entries that stand out of byte
// order where text decides are the table's own order, not damage; where a number decides, they
// are out of order under any order.
TEST(Collation, AnUnknownOrderIsNoDamage) {
  ASSERT_EQ(engine::Start(), 0);
  pxtest::TempDir dir;
  engine::TableDesign design;
  design.fields = {pxtest::Field("Name", FieldType::Alpha, 12),
                   pxtest::Field("City", FieldType::Alpha, 12)};
  design.keyFields = 1;
  design.sortOrderName = "ANSIINTL";
  design.secondaries.push_back({{1}, {false}, true, true, "ByCity", "", "", 0, {}, {}});
  ASSERT_TRUE(engine::CompleteFields(design.fields).ok());
  std::vector<engine::WriteRecord> recs;
  for (const char* name : {"b", "a", "B", "A", "c"}) {
    engine::WriteRecord r;
    r.bytes.assign(24, 0);
    std::copy(name, name + 1, r.bytes.begin());
    r.bytes[12] = static_cast<uint8_t>(name[0] ^ 0x20);  // the city in the other case
    recs.push_back(std::move(r));
  }
  const std::string table = dir / "T.DB";
  ASSERT_TRUE(engine::CreateTable(table, design, recs).ok());
  // The same files under a name the engine does not know: a, A, b, B, c is not byte order.
  for (const char* f : {"T.DB", "T.XG0"}) Patch(dir / f, "ANSIINTL", "ANSINORD");
  const auto v = pxtest::RunRepair(table, true);
  EXPECT_EQ(v.verify, 0u);
  EXPECT_EQ(v.status, 0u);
  size_t told = 0;
  for (const auto& f : v.report.verification.findings) {
    EXPECT_EQ(f.severity, engine::Severity::Info) << f.code << ": " << f.message;
    told += f.code == "sort.unknown";
  }
  EXPECT_EQ(told, 3u) << "the order itself, the table's keys and the index's entries";

  // A rebuild keeps the order the files hold: the chain's keys as they stand, the index as it was.
  const auto x = pxtest::ReadFile(dir / "T.XG0"), y = pxtest::ReadFile(dir / "T.YG0");
  auto names = [&] {
    std::unique_ptr<engine::Table> t;
    EXPECT_TRUE(engine::Table::Open(table, {}, t).ok());
    std::string out;
    for (const auto& r : t->records()) out += static_cast<char>(r.bytes[0]);
    return out;
  };
  ASSERT_EQ(names(), "aAbBc");
  const auto run = pxtest::RunRepair(table);
  ASSERT_TRUE(run.rebuilt()) << run.report.message;
  EXPECT_EQ(names(), "aAbBc");
  EXPECT_EQ(pxtest::ReadFile(dir / "T.XG0"), x);
  EXPECT_EQ(pxtest::ReadFile(dir / "T.YG0"), y);
  bool said = false;
  for (const auto& n : run.report.notes)
    said = said || n.find("T.XG0 stays as it was") != std::string::npos;
  EXPECT_TRUE(said);
  EXPECT_EQ(pxtest::RunRepair(table, true).status, 0u);
  // An index that does not fit the table as it stands cannot be put in order again: it goes to
  // the backup, and the report says so.
  auto broken = x;
  broken[2048 + 6 + 12] ^= 0x01;  // the first entry's key no longer names its record
  pxtest::WriteFile(dir / "T.XG0", broken);
  const auto again = pxtest::RunRepair(table);
  ASSERT_TRUE(again.rebuilt()) << again.report.message;
  EXPECT_FALSE(fs::exists(dir / "T.XG0"));
  EXPECT_TRUE(fs::exists(again.report.recoveryFolder + "Backup.XG0"));
  said = false;
  for (const auto& n : again.report.notes)
    said = said || n.find("T.XG0 is not rebuilt") != std::string::npos;
  EXPECT_TRUE(said);
  EXPECT_EQ(names(), "aAbBc");
  EXPECT_EQ(pxtest::RunRepair(table, true).status, 0u);

  // Where a number decides, the order is the bytes' under any sort order.
  engine::KeyLayout key;  // a short, then two bytes of text
  key.parts = {{0, 2, false, false}, {2, 2, false, true}};
  key.collation = engine::Collation::For("ANSINORD", 1252);
  const uint8_t one_b[] = {0x80, 1, 'b', 0}, two_a[] = {0x80, 2, 'a', 0},
                one_B[] = {0x80, 1, 'B', 0};
  EXPECT_FALSE(engine::MayStandInAnUnknownOrder(key, one_b, two_a));
  EXPECT_TRUE(engine::MayStandInAnUnknownOrder(key, one_b, one_B));
  key.collation = engine::Collation::For("ANSIINTL", 1252);
  EXPECT_FALSE(engine::MayStandInAnUnknownOrder(key, one_b, one_B));
}
