// Validity files (.VAL): what the real ones hold, read back from the project's own writing of
// them, read as far as they go when damaged; and verify's check of the records against their
// rules (required fields, ranges, masters of referential integrity), which is never damage.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>

#include "engine/check/verify.h"
#include "engine/format/validity.h"
#include "engine/table.h"
#include "engine/update.h"
#include "support/damage.h"
#include "support/testsupport.h"
#include "test_tables.h"

namespace fs = std::filesystem;
using engine::FieldType;
using engine::Value;

namespace {

// A validity file as one line: each check (values decoded by its own field list), each rule.
std::string Summary(const engine::ValidityFile& v) {
  std::string out;
  auto value = [&](const engine::FieldCheck& c, const engine::Bytes& b) {
    engine::FieldDesc f;
    f.type = static_cast<FieldType>(v.fields->info[c.field].type);
    f.sizeByte = v.fields->info[c.field].size;
    f.size = engine::StoredFieldSize(v.fields->info[c.field].type, f.sizeByte);
    const Value x = engine::DecodeField(f, b.data());
    switch (x.kind) {
      case Value::Kind::Int: return std::to_string(x.i);
      case Value::Kind::Logical: return std::string(x.i ? "true" : "false");
      case Value::Kind::Double: return std::to_string(static_cast<long long>(x.d));
      case Value::Kind::Text: return "'" + x.s + "'";
      default: return std::string("?");
    }
  };
  for (const auto& c : v.checks) {
    out += (out.empty() ? "" : "; ") + v.fields->names[c.field];
    if (c.required) out += " required";
    if (c.min) out += " min " + value(c, *c.min);
    if (c.max) out += " max " + value(c, *c.max);
    if (c.defaultValue) out += " default " + value(c, *c.defaultValue);
  }
  auto rules = [&](const std::vector<engine::IntegrityRule>& list, const char* arrow) {
    for (const auto& r : list) {
      out += (out.empty() ? "" : "; ") + r.name + ":";
      for (uint16_t f : r.fields) out += " " + std::to_string(f);
      out += std::string(" ") + arrow + " " + r.table;
      for (uint16_t f : r.otherFields) out += " " + std::to_string(f);
      if (!r.index.empty()) out += " by " + r.index + " " + std::to_string(r.indexNumber);
      out += std::string(", ") + engine::UpdateRuleName(r.update);
    }
  };
  rules(v.references, "->");
  rules(v.referencedBy, "<-");
  return out;
}

TEST(ValidityFile, EveryRealOneReadsWhole) {
  PX_REQUIRE_CORPUS();
  struct Case {
    const char* root;  // corpus or samples
    const char* file;
    const char* summary;
  } cases[] = {
      {"corpus", "ckds/PAYMENTHD.VAL",
       "VAT default false; EWT default false; DEPT default false; FULLPAY default false; STATUS "
       "default false; SUPPLIER default false; CANCEL default false; APPROVED default false"},
      {"corpus", "ckds/Purchhd.VAL", "SaleInv required"},
      {"corpus", "demarket/Produto.VAL", "Quant default 1"},
      {"corpus", "electro/Categorias.VAL", "Familia: 1 -> Familias.db 1, cascade"},
      {"corpus", "goldnet/Msgacc.VAL",
       "refHeaderAccount: 2 -> Msghdr.DB 1 by MessageNo 2, cascade; refAccountLines: 1 <- "
       "Msglines.DB 2 by BundleNo 2, cascade"},
      {"corpus", "locadora_cd/Movimentos.VAL",
       "i_cliente: 1 -> Clientes.db 1, cascade; i_cd: 2 -> CD.db 1 by IDDiscos 2, cascade"},
      {"corpus", "ra2/Sensors.VAL",
       "Priority required; PollingPriority min 0 max 255 default 3; GID required; ID required; "
       "MathType default 0; Attached required default true; Active default false; Filtered "
       "default false; FilterType default 0; Meaningful default false; Service default false; "
       "SndMinFile default '1'; SndMaxFile default '1'; MaxCheck default false; MinCheck default "
       "false; Min default 0; Max default 100; TarOn default false; TarCount default 0; GrMin "
       "default 0; GrMax default 100; GrStep default 30"},
      {"samples", "locadora_cd/Cd.val", "i_cd: 1 <- Movimentos.DB 2 by IDDiscos 2, cascade"},
      {"samples", "locadora_cd/Clientes.VAL", "i_cliente: 1 <- Movimentos.DB 1, cascade"},
      {"samples", "turkish/musteri.VAL", "Adi required; Soyadi required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string root =
        std::string(c.root) == "corpus" ? pxtest::CorpusDir() : pxtest::SamplesDir();
    if (root.empty()) continue;
    const auto bytes = pxtest::ReadFile(root + "/" + c.file);
    const engine::ValidityFile v = engine::ReadValidityFile(bytes);
    EXPECT_TRUE(v.unread.empty()) << v.unread.front();
    ASSERT_TRUE(v.fields.has_value());
    EXPECT_EQ(Summary(v), c.summary);
    // Written again in the same layout, it reads the same.
    const engine::ValidityFile again = engine::ReadValidityFile(engine::EncodeValidityFile(v));
    EXPECT_TRUE(again.unread.empty());
    EXPECT_EQ(again.checks, v.checks);
    EXPECT_EQ(again.references, v.references);
    EXPECT_EQ(again.referencedBy, v.referencedBy);
    EXPECT_EQ(again.fields->info, v.fields->info);
    EXPECT_EQ(again.fields->names, v.fields->names);
    EXPECT_EQ(again.fields->path, v.fields->path);
  }
}

// A validity file of every kind of part, each value in its field's stored form.
engine::ValidityFile RichFile(uint8_t version) {
  engine::ValidityFile v;
  v.version = version;
  v.tableStamp = 0x12345678;
  v.hiFieldID = 7;
  engine::ValidityFields fl;
  fl.version = version;
  fl.keyFields = 1;
  fl.info = {{0x04, 4}, {0x01, 20}, {0x02, 4}, {0x06, 8}, {0x09, 1}, {0x04, 4}};
  fl.ids = {1, 2, 3, 4, 5, 6};
  fl.names = {"Id", "Name", "Born", "Score", "Active", "Group"};
  fl.path = "C:\\DATA\\PEOPLE.DB";
  v.fields = fl;
  auto i32 = [](int32_t x) {
    engine::Bytes b(4);
    engine::EncodeSortableInt(b.data(), 4, x);
    return b;
  };
  auto d64 = [](double x) {
    engine::Bytes b(8);
    engine::EncodeSortableDouble(b.data(), x);
    return b;
  };
  v.checks = {{0, true, i32(10000000), i32(19999999), std::nullopt},
              {1, true, std::nullopt, std::nullopt, engine::Bytes{'S', 'P', 0, 0}},
              {2, false, i32(693596), std::nullopt, std::nullopt},
              {3, false, d64(-1.5), d64(99.25), d64(0)},
              {4, false, std::nullopt, std::nullopt, engine::Bytes{0x81}}};
  v.references = {
      {"r_group", "C:\\DATA\\GROUPS.DB", "Group", 6, {6, 1}, {1, 2}, engine::UpdateRule::kCascade}};
  v.referencedBy = {{"r_member", "MEMBERS.DB", "", 0, {1}, {3}, engine::UpdateRule::kProhibit}};
  return v;
}

TEST(ValidityFile, WrittenAndReadBack) {
  for (uint8_t version : {9, 11, 12}) {
    SCOPED_TRACE(static_cast<int>(version));
    const engine::ValidityFile v = RichFile(version);
    const engine::ValidityFile back = engine::ReadValidityFile(engine::EncodeValidityFile(v));
    EXPECT_TRUE(back.unread.empty()) << back.unread.front();
    EXPECT_EQ(back.version, version);
    EXPECT_EQ(back.tableStamp, v.tableStamp);
    EXPECT_EQ(back.hiFieldID, v.hiFieldID);
    ASSERT_EQ(back.checks.size(), v.checks.size());
    for (size_t i = 0; i < v.checks.size(); ++i) {
      engine::FieldCheck want = v.checks[i];
      if (want.defaultValue)
        want.defaultValue->resize(engine::StoredFieldSize(v.fields->info[want.field].type,
                                                          v.fields->info[want.field].size));
      EXPECT_EQ(back.checks[i], want) << i;
    }
    EXPECT_EQ(back.references, v.references);
    EXPECT_EQ(back.referencedBy, v.referencedBy);
    EXPECT_EQ(back.fields->names, v.fields->names);
    EXPECT_EQ(engine::RuleTableFileName(back.references[0]), "GROUPS.DB");
  }
}

// Damage to one part is said, and the parts that read are read; no cut or change makes the reader
// read past the file or stop.
TEST(ValidityFile, DamageIsSaidAndTheRestRead) {
  const engine::Bytes good = engine::EncodeValidityFile(RichFile(12));
  const size_t integrity = engine::GetLE16(&good[0x0D]), list = engine::GetLE16(&good[0x09]);
  const size_t secondCheck = 0x35 + 0x1C + 8;  // the first holds a minimum and a maximum
  struct Case {
    const char* name;
    std::function<void(engine::Bytes&)> damage;
    const char* said;
    size_t checks, references, referencedBy;
  } cases[] = {
      {"more checks counted than there are", [](engine::Bytes& b) { b[2] = 40; },
       "run past their part", 0, 1, 1},
      {"a part of a kind no file holds (a picture, perhaps)",
       [&](engine::Bytes& b) { engine::PutLE32(&b[secondCheck + 0x18], 0x6BE5004C); },
       "checks of field 'Name' hold a part of a kind", 1, 1, 1},
      {"a check of a field the list does not have",
       [&](engine::Bytes& b) { engine::PutLE16(&b[secondCheck], 9); }, "names field 10 of 6", 0, 1,
       1},
      {"a rule count larger than the file",
       [&](engine::Bytes& b) { engine::PutLE16(&b[integrity], 900); }, "counts 900 rules", 5, 0, 0},
      {"the integrity begins inside the header",
       [](engine::Bytes& b) { engine::PutLE16(&b[0x0D], 0x20); },
       "does not begin inside the file's checks", 0, 0, 0},
      {"a rule of no fields",
       [&](engine::Bytes& b) { engine::PutLE16(&b[integrity + 2 + 0x19E], 0); },
       "its fields cannot be read", 5, 0, 1},
      {"the field list is not where the file says",
       [](engine::Bytes& b) { engine::PutLE16(&b[0x09], 0x40); }, "field list cannot be read", 0, 1,
       1},
      {"the word at 0x0B", [](engine::Bytes& b) { b[0x0B] = 7; }, "the word at 0x0B", 5, 1, 1},
      {"a rule's name not ended in its place",
       [&](engine::Bytes& b) { std::fill_n(&b[integrity + 2 + 0x1E0 + 2 + 0xB8], 0x40, 'n'); },
       "its name cannot be read", 5, 1, 0},
  };
  (void)list;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine::Bytes b = good;
    c.damage(b);
    const engine::ValidityFile v = engine::ReadValidityFile(b);
    std::string all;
    for (const auto& u : v.unread) all += u + "\n";
    EXPECT_NE(all.find(c.said), std::string::npos) << all;
    EXPECT_EQ(v.checks.size(), c.checks);
    EXPECT_EQ(v.references.size(), c.references);
    EXPECT_EQ(v.referencedBy.size(), c.referencedBy);
  }
  // Cut anywhere, or with any one byte changed, it is read without going past its end (the
  // sanitizer build holds it to that) and says what it could not read.
  for (size_t n = 0; n < good.size(); n += 3) {
    const engine::ValidityFile cut = engine::ReadValidityFile(engine::ByteView(good.data(), n));
    EXPECT_FALSE(cut.unread.empty()) << n;
    engine::Bytes changed = good;
    changed[n] ^= 0xA5;
    (void)engine::ReadValidityFile(changed);
  }
}

// ---- verify's check of the rules ----

std::vector<engine::Finding> Findings(const std::string& table, const std::string& prefix,
                                      engine::Verification* out = nullptr) {
  engine::Verification v;
  EXPECT_TRUE(engine::VerifyFamily(table, v).ok());
  std::vector<engine::Finding> f;
  for (const auto& x : v.findings)
    if (x.code.rfind(prefix, 0) == 0) f.push_back(x);
  if (out) *out = v;
  return f;
}

TEST(Rules, VerifyNamesTheRecordsThatBreakThemAndCallsNoneDamage) {
  pxtest::TempDir dir;
  const std::string table = dir / "PEOPLE.DB";
  std::vector<std::vector<Value>> rows;
  for (int i = 1; i <= 12; ++i) {
    // Records 2..8 have no name; 3 has a code above the range, 4 one below; 9 no code at all.
    rows.push_back({Value::Int(i), i >= 2 && i <= 8 ? Value::Blank() : Value::Text("n"),
                    i == 9   ? Value::Blank()
                    : i == 3 ? Value::Int(20000000)
                    : i == 4 ? Value::Int(99)
                             : Value::Int(10000000 + i)});
  }
  pxtest::WriteTable(
      table,
      {pxtest::Field("Id", FieldType::Long, 4), pxtest::Field("Name", FieldType::Alpha, 20),
       pxtest::Field("Code", FieldType::Long, 4)},
      1, rows);
  engine::ValidityFile val = pxtest::ValidityFor(table);
  val.checks = {{1, true, std::nullopt, std::nullopt, std::nullopt},
                {2, false, pxtest::Stored(table, 2, Value::Int(10000000)),
                 pxtest::Stored(table, 2, Value::Int(19999999)), std::nullopt}};
  pxtest::WriteValidity(table, val);
  engine::Verification v;
  const auto required = Findings(table, "rule.required", &v);
  EXPECT_EQ(v.status, engine::kClean);
  EXPECT_EQ(v.ruleBreaks, 7u);  // 2..8 (3 and 4 break both) and none else
  ASSERT_EQ(required.size(), 6u);
  EXPECT_EQ(required[0].message, "record 2 (Id 2): field Name is blank, but it is required");
  EXPECT_EQ(required[0].severity, engine::Severity::Info);
  EXPECT_EQ(required[5].message, "2 more records break Name is required (7 in all)");
  const auto range = Findings(table, "rule.range");
  ASSERT_EQ(range.size(), 2u);
  EXPECT_EQ(range[0].message,
            "record 3 (Id 3): Code 20000000 is outside Code from 10000000 to 19999999");
  EXPECT_EQ(range[1].message, "record 4 (Id 4): Code 99 is outside Code from 10000000 to 19999999");
  // A file written for another generation of the table (another field list) checks nothing.
  val.fields->info[2] = {0x06, 8};
  pxtest::WriteValidity(table, val);
  const auto unchecked = Findings(table, "rule.");
  ASSERT_EQ(unchecked.size(), 1u);
  EXPECT_EQ(unchecked[0].code, "rule.unchecked");
  EXPECT_NE(unchecked[0].message.find("describes other fields"), std::string::npos);
}

// The masters of referential integrity, looked up by their key among their blocks: a model check
// against the set of keys the master holds, over a master of many blocks; a link with a blank
// field asks for no master.
TEST(Rules, DetailsWithoutAMasterAreFoundByKey) {
  pxtest::TempDir dir;
  const std::string master = dir / "Groups.db", detail = dir / "MEMBERS.DB";
  std::set<int> keys;
  std::vector<std::vector<Value>> masterRows, detailRows;
  for (int k = 0; k < 3000; k += 3) {  // every third number: 1000 keys over many blocks
    keys.insert(k);
    masterRows.push_back({Value::Int(k), Value::Text("group " + std::to_string(k))});
  }
  pxtest::WriteTable(
      master,
      {pxtest::Field("Code", FieldType::Long, 4), pxtest::Field("Title", FieldType::Alpha, 40)}, 1,
      masterRows);
  size_t orphans = 0;
  for (int i = 0; i < 1500; ++i) {
    const int g = (i * 7) % 3100 - 20;  // below, among, between and past the master's keys
    detailRows.push_back({Value::Int(i), i % 100 == 5 ? Value::Blank() : Value::Int(g)});
    orphans += i % 100 != 5 && !keys.count(g);
  }
  pxtest::WriteTable(
      detail, {pxtest::Field("Id", FieldType::Long, 4), pxtest::Field("Group", FieldType::Long, 4)},
      1, detailRows);
  engine::ValidityFile val = pxtest::ValidityFor(detail);
  val.references = {
      {"r_group", "D:\\app\\GROUPS.DB", "", 0, {2}, {1}, engine::UpdateRule::kCascade}};
  pxtest::WriteValidity(detail, val);
  engine::Verification v;
  const auto found = Findings(detail, "rule.", &v);
  EXPECT_EQ(v.status, engine::kClean);
  EXPECT_EQ(v.ruleBreaks, orphans);
  ASSERT_EQ(found.size(), 6u);
  EXPECT_EQ(found[0].message,
            "record 1 (Id 0): Group -20 has no master in Groups.db (rule r_group)");
  EXPECT_EQ(found.back().message, std::to_string(orphans - 5) +
                                      " more records break rule r_group: Group in Groups.db (" +
                                      std::to_string(orphans) + " in all)");
  // A master that cannot serve is said, and its links are not checked.
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* said;
  } cases[] = {
      {"not in the folder", [&] { fs::remove(master); }, "the master table is not in the table's"},
      {"without a key",
       [&] {
         pxtest::WriteTable(master, {pxtest::Field("Code", FieldType::Long, 4)}, 0,
                            {{Value::Int(1)}});
       },
       "has no key"},
      {"of another type",
       [&] {
         pxtest::WriteTable(master, {pxtest::Field("Code", FieldType::Alpha, 4)}, 1,
                            {{Value::Text("1")}});
       },
       "of another type than Group"},
      {"out of key order",
       [&] {
         pxtest::WriteTable(master,
                            {pxtest::Field("Code", FieldType::Long, 4),
                             pxtest::Field("Title", FieldType::Alpha, 40)},
                            1, masterRows);
         ASSERT_TRUE(damage::SwapFirstTwoBlocks(master));
       },
       "out of key order"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir.path()))
      if (e.path().stem() == "Groups") fs::remove(e.path());
    c.make();
    const auto f = Findings(detail, "rule.");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].code, "rule.unchecked");
    EXPECT_NE(f[0].message.find(c.said), std::string::npos) << f[0].message;
  }
}

// A table that is its own master (a member's group leader is a member) is looked up in itself.
TEST(Rules, ATableThatIsItsOwnMaster) {
  pxtest::TempDir dir;
  const std::string table = dir / "STAFF.DB";
  pxtest::WriteTable(
      table, {pxtest::Field("Id", FieldType::Short, 2), pxtest::Field("Boss", FieldType::Short, 2)},
      1,
      {{Value::Int(1)},
       {Value::Int(2), Value::Int(1)},
       {Value::Int(3), Value::Int(9)},
       {Value::Int(4), Value::Int(2)}});
  engine::ValidityFile val = pxtest::ValidityFor(table);
  val.references = {{"r_boss", "STAFF.DB", "Boss", 2, {2}, {1}, engine::UpdateRule::kProhibit}};
  pxtest::WriteValidity(table, val);
  const auto f = Findings(table, "rule.");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].message, "record 3 (Id 3): Boss 9 has no master in STAFF.DB (rule r_boss)");
}

// The kinds of check the real files hold, broken on purpose in a copy of a real table: each found
// by its record's key; the table stays clean.
TEST(Rules, TheRealTablesRulesFindTheirBreaks) {
  PX_REQUIRE_CORPUS();
  pxtest::TempDir dir;
  const std::string sensors = pxtest::CopyFromCorpus("ra2/Sensors.DB", dir.path());
  EXPECT_TRUE(Findings(sensors, "rule.").empty());  // as it is, nothing breaks them
  const std::string key = pxtest::PokeField(sensors, 0, "ID", std::string(2, '\0'));
  pxtest::PokeField(sensors, 1, "PollingPriority", std::string("\x81\x2c", 2));  // 300
  engine::Verification v;
  const auto f = Findings(sensors, "rule.", &v);
  EXPECT_EQ(v.status, engine::kClean);
  ASSERT_EQ(f.size(), 2u);  // in the order of the file's checks
  EXPECT_EQ(f[0].code, "rule.range");
  EXPECT_NE(f[0].message.find("): PollingPriority 300 is outside PollingPriority from 0 to 255"),
            std::string::npos)
      << f[0].message;
  EXPECT_EQ(f[1].message, "record 1 (" + key + "): field ID is blank, but it is required");
}

// The rental shop's three tables: one rental of the samples names a disc its CD table does not
// hold; alone in its folder, the detail's rules cannot be checked.
TEST(Rules, TheSampleFolderOfThreeTablesAndItsDetailAlone) {
  PX_REQUIRE_SAMPLES();
  pxtest::TempDir dir;
  pxtest::CopySampleFolder("locadora_cd", dir.path());
  const auto f = Findings(dir / "Movimentos.db", "rule.");
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].message,
            "record 13 (IDCliente 3, IDDiscos 230, Data 1998-05-29): IDDiscos 230 has no master in "
            "CD.db (rule i_cd)");
  // A master record made missing on purpose: its details are found.
  {
    std::unique_ptr<engine::Table> clientes;
    ASSERT_TRUE(engine::Table::Open(dir / "Clientes.db", {}, clientes).ok());
    engine::Bytes moved(clientes->records()[1].bytes,
                        clientes->records()[1].bytes + clientes->header().recordSize);
    ASSERT_EQ(engine::DecodeField(clientes->fields()[0], moved.data()).d, 2.0);
    engine::EncodeSortableDouble(moved.data(), 2002);
    ASSERT_TRUE(engine::PostRecord(*clientes, 1, moved).ok());
  }
  const auto missing = Findings(dir / "Movimentos.db", "rule.");
  size_t cliente2 = 0;
  for (const auto& m : missing)
    cliente2 += m.message.find("IDCliente 2 has no master in Clientes.db") != std::string::npos;
  EXPECT_GE(cliente2, 4u);
  if (!pxtest::CorpusDir().empty()) {
    pxtest::TempDir alone;
    const auto f2 =
        Findings(pxtest::CopyFromCorpus("locadora_cd/Movimentos.db", alone.path()), "rule.");
    ASSERT_EQ(f2.size(), 2u);
    EXPECT_EQ(f2[0].message,
              "rule i_cliente (to Clientes.db): the master table is not in the table's folder");
  }
}

}  // namespace
