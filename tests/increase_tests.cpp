// The data-access table and the code-increase tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>

#include "RepairPx/RepairPx.h"
#include "db/table.h"
#include "engine/format/writer.h"
#include "engine/repair/restore.h"
#include "engine/storage/fsys.h"
#include "engine/table.h"
#include "engine/update.h"
#include "rtl/path.h"
#include "rtl/wide.h"
#include "support/repair_run.h"
#include "support/testsupport.h"
#include "tools/IncreaseCodes.h"
#include "vcl/forms.h"

namespace fs = std::filesystem;
using engine::FieldType;
using engine::Value;

namespace {

const auto F = &pxtest::Field;

// A table of the given fields (the first keyed when keyed) with the given records.
std::string Make(const std::string& dir, std::vector<engine::FieldDesc> fields,
                 const std::vector<std::vector<Value>>& rows, bool keyed = true) {
  engine::TableDesign design;
  design.fields = std::move(fields);
  design.keyFields = keyed ? 1 : 0;
  EXPECT_TRUE(engine::CompleteFields(design.fields).ok());
  std::vector<engine::WriteRecord> recs;
  for (const auto& row : rows) {
    engine::WriteRecord r;
    r.bytes.assign(design.fields.back().offset + design.fields.back().size, 0);
    r.blobs.resize(design.fields.size());
    for (size_t i = 0; i < row.size(); ++i) {
      if (engine::IsBlobType(design.fields[i].type)) {
        r.blobs[i].present = true;
        r.blobs[i].bytes.assign(row[i].s.begin(), row[i].s.end());
      } else {
        EXPECT_TRUE(
            engine::EncodeField(design.fields[i], row[i], r.bytes.data() + design.fields[i].offset)
                .ok());
      }
    }
    recs.push_back(std::move(r));
  }
  const std::string path = dir + "/T.DB";
  EXPECT_TRUE(engine::CreateTable(path, design, recs).ok());
  return path;
}

std::vector<std::vector<std::string>> Rows(const std::string& path) {
  std::unique_ptr<engine::Table> t;
  EXPECT_TRUE(engine::Table::Open(path, {}, t).ok());
  std::vector<std::vector<std::string>> out;
  for (const auto& r : t->records()) {
    std::vector<std::string> row;
    for (size_t i = 0; i < t->fields().size(); ++i) {
      const Value v = t->value(r, i);
      row.push_back(v.blank()                                                   ? "null"
                    : v.kind == Value::Kind::Text || v.kind == Value::Kind::Bcd ? v.s
                    : v.kind == Value::Kind::Double ? std::to_string(v.d)
                                                    : std::to_string(v.i));
    }
    out.push_back(row);
  }
  return out;
}

struct Case {
  const char* name;
  std::vector<engine::FieldDesc> fields;
  std::vector<std::vector<Value>> rows;
  const char* error;                            // "" = success; else the exception's type
  std::vector<std::vector<std::string>> after;  // on success
};

TEST(IncreaseCodes, EveryKindOfFieldAndOutcome) {
  ASSERT_EQ(engine::Start(), 0);
  const Case cases[] = {
      {"alpha 12 becomes 1012",
       {F("K", FieldType::Long, 4), F("A", FieldType::Alpha, 4)},
       {{Value::Int(1), Value::Text("12")}, {Value::Int(5), Value::Text("7")}},
       "",
       {{"5", "7"}, {"1001", "1012"}}},  // the record moved to its place in key order
      {"number rounds half to even",
       {F("K", FieldType::Short, 2), F("N", FieldType::Number, 8), F("M", FieldType::Money, 8)},
       {{Value::Int(1), Value::Double(2.5), Value::Double(3.5)}},
       "",
       {{"1001", "1002.000000", "1004.000000"}}},
      {"bcd and autoincrement",
       {F("K", FieldType::AutoInc, 4), F("B", FieldType::Bcd, 2)},
       {{Value::Int(3), Value::Bcd("2.50")}},
       "",
       {{"1003", "1002.00"}}},
      {"blank numbers read as 0",
       {F("K", FieldType::Long, 4), F("S", FieldType::Short, 2), F("N", FieldType::Number, 8)},
       {{Value::Int(1)}},
       "",
       {{"1001", "1000", "1000.000000"}}},
      {"short past its range",
       {F("K", FieldType::Long, 4), F("S", FieldType::Short, 2)},
       {{Value::Int(1), Value::Int(31768)}},
       "range",
       {}},
      {"a date field",
       {F("K", FieldType::Long, 4), F("D", FieldType::Date, 4)},
       {{Value::Int(1), Value::Date(730000)}},
       "access",
       {}},
      {"a time field",
       {F("K", FieldType::Long, 4), F("T", FieldType::Time, 4)},
       {{Value::Int(1), Value::Time(5)}},
       "access",
       {}},
      {"a logical field last",
       {F("K", FieldType::Long, 4), F("S", FieldType::Short, 2), F("L", FieldType::Logical, 1)},
       {{Value::Int(1), Value::Int(2), Value::Logical(true)}},
       "access",
       {}},
      {"a memo field",
       {F("K", FieldType::Long, 4), F("M", FieldType::Memo, 20)},
       {{Value::Int(1), Value::Text("memo")}},
       "access",
       {}},
      {"an alpha that is no integer",
       {F("K", FieldType::Long, 4), F("A", FieldType::Alpha, 8)},
       {{Value::Int(1), Value::Text("x1")}},
       "convert",
       {}},
      {"an empty all-numeric table gets one record of 1000s",
       {F("S", FieldType::Short, 2), F("I", FieldType::Long, 4), F("N", FieldType::Number, 8),
        F("M", FieldType::Money, 8), F("B", FieldType::Bcd, 0)},
       {},
       "",
       {{"1000", "1000", "1000.000000", "1000.000000", "1000"}}},
      {"an empty table with an alpha field gets nothing",
       {F("K", FieldType::Long, 4), F("A", FieldType::Alpha, 5)},
       {},
       "convert",
       {}},
      {"a sum past the 32-bit range",
       {F("K", FieldType::Long, 4), F("I", FieldType::Long, 4)},
       {{Value::Int(1), Value::Int(2147483000)}},
       "overflow",
       {}},
      {"an alpha too narrow for the sum",
       {F("K", FieldType::Long, 4), F("A", FieldType::Alpha, 3)},
       {{Value::Int(1), Value::Text("999")}},
       "database",
       {}},
      {"the new key collides",
       {F("K", FieldType::Long, 4), F("A", FieldType::Alpha, 5)},
       {{Value::Int(1), Value::Text("1")}, {Value::Int(1001), Value::Text("2")}},
       "engine",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pxtest::TempDir dir;
    const std::string path = Make(dir.path(), c.fields, c.rows);
    const auto before = pxtest::Snapshot(dir.path());
    std::string error;
    try {
      tools::IncreaseCodes(path);
    } catch (const rtl::ERangeError&) {
      error = "range";
    } catch (const rtl::EConvertError&) {
      error = "convert";
    } catch (const rtl::EIntOverflow&) {
      error = "overflow";
    } catch (const db::EDBEngineError& e) {
      error = "engine";
      EXPECT_EQ(e.ErrorCode(), engine::err::kKeyViolation);
    } catch (const db::EDatabaseError& e) {
      error = std::string(e.Message).find("no integer value") != std::string::npos ? "access"
                                                                                   : "database";
    }
    EXPECT_EQ(error, c.error);
    if (error.empty()) {
      EXPECT_EQ(Rows(path), c.after);
      EXPECT_EQ(pxtest::RunRepair(path, true).status, 0u);
    } else {
      EXPECT_EQ(pxtest::Snapshot(dir.path()),
                before);  // unchanged, the fields before the failure included
    }
  }
}

// The conversion error quotes the alpha text as the table's code page spells it.
TEST(IncreaseCodes, AConversionErrorQuotesTheTextInTheTablesCodePage) {
  ASSERT_EQ(engine::Start(), 0);
  pxtest::TempDir dir;
  engine::TableDesign design;
  design.fields = {F("K", FieldType::Long, 4), F("Name", FieldType::Alpha, 10)};
  design.keyFields = 1;
  design.codePage = 1255;
  ASSERT_TRUE(engine::CompleteFields(design.fields).ok());
  engine::WriteRecord r;
  r.bytes.assign(14, 0);
  engine::EncodeSortableInt(r.bytes.data(), 4, 1);
  const std::string shalom = "\xF9\xEC\xE5\xED";  // שלום in code page 1255
  std::copy(shalom.begin(), shalom.end(), r.bytes.begin() + 4);
  ASSERT_TRUE(engine::CreateTable(dir / "H.DB", design, {r}).ok());
  try {
    tools::IncreaseCodes(dir / "H.DB");
    ADD_FAILURE() << "no conversion error";
  } catch (const rtl::EConvertError& e) {
    EXPECT_NE(std::string(e.Message).find("שלום"), std::string::npos) << e.Message;
  }
}

TEST(TableFields, ConversionsAtTheFieldLevel) {
  auto word = db::TField::Standalone(db::TFieldType::ftWord, "W");
  word->SetAsInteger(64535 + 1000);
  EXPECT_EQ(word->AsInteger(), 65535);
  EXPECT_THROW(word->SetAsInteger(64536 + 1000), rtl::ERangeError);
  EXPECT_THROW(word->SetAsInteger(-1), rtl::ERangeError);
  auto small = db::TField::Standalone(db::TFieldType::ftSmallint, "S");
  EXPECT_THROW(small->SetAsInteger(32768), rtl::ERangeError);
  auto date = db::TField::Standalone(db::TFieldType::ftDate, "D");
  EXPECT_THROW(date->AsInteger(), db::EDatabaseError);
}

TEST(TableObject, OpensByPathAndDropsAnUnpostedEdit) {
  ASSERT_EQ(engine::Start(), 0);
  pxtest::TempDir dir;
  const std::string path =
      Make(dir.path(), {F("K", FieldType::Long, 4), F("S", FieldType::Short, 2)},
           {{Value::Int(3), Value::Int(30)}, {Value::Int(1), Value::Int(10)}});
  const auto before = pxtest::Snapshot(dir.path());
  db::TTable t;
  t.DatabaseName = "/elsewhere/DATA";  // a full table name wins over it
  t.TableName = path;
  t.SetActive(true);
  ASSERT_EQ(t.FieldCount(), 2);
  EXPECT_EQ(t.Fields(0)->FieldName(), "K");
  EXPECT_EQ(t.Fields(0)->AsInteger(), 1);  // the first record in key order
  EXPECT_THROW(t.Fields(2), rtl::EListError);
  EXPECT_THROW(t.Fields(-1), rtl::EListError);
  t.Edit();
  t.Fields(1)->SetAsInteger(99);
  t.SetActive(false);  // dropped
  EXPECT_EQ(pxtest::Snapshot(dir.path()), before);
  db::TTable byFolder;
  byFolder.DatabaseName = dir.path();
  byFolder.TableName = "T.DB";
  byFolder.SetActive(true);
  EXPECT_EQ(byFolder.RecordCount(), 2);
  db::TTable alias;
  alias.DatabaseName = "MainDB";
  alias.TableName = "T.DB";
  EXPECT_THROW(alias.SetActive(true), db::EDatabaseError);
  db::TTable missing;
  missing.TableName = dir / "NONE.DB";
  EXPECT_THROW(missing.SetActive(true), db::EDBEngineError);
}

// On copies of real keyed tables: the first record gets +1000 in every field that has an integer
// form (no real first record converts in every field), moves to its place in key order, and the
// indexes stay in step; a new key that collides is refused with the table's bytes unchanged.
TEST(TableObject, PostsOnRealKeyedTables) {
  PX_REQUIRE_CORPUS();
  ASSERT_EQ(engine::Start(), 0);
  int posted = 0;
  for (const char* rel :
       {"ksmproj/Valut.DB", "ksmproj/pay.DB", "goldnet/Coins.DB", "aquatox/LOAD6.DB",
        "ckds/PAYMENTHD.DB", "electro/Produtos.DB", "ksmproj/ValutC.db"}) {
    SCOPED_TRACE(rel);
    pxtest::TempDir dir;
    const std::string path = pxtest::CopyFromCorpus(rel, dir.path());
    std::unique_ptr<engine::Table> src;
    ASSERT_TRUE(engine::Table::Open(path, {}, src).ok());
    const size_t n = src->records().size();
    std::vector<engine::Bytes> others;
    for (size_t i = 1; i < n; ++i)
      others.emplace_back(src->records()[i].bytes,
                          src->records()[i].bytes + src->header().recordSize);
    // Collision first: the first record takes the second one's key.
    {
      const auto before = pxtest::Snapshot(dir.path());
      db::TTable t;
      t.TableName = path;
      t.SetActive(true);
      t.Edit();
      const auto& rec2 = src->records()[1];
      bool settable = true;  // only integer keys can be set to another record's exactly
      for (uint16_t k = 0; k < src->keyFieldCount(); ++k) {
        const Value v = src->value(rec2, k);
        if (v.kind != Value::Kind::Int) {
          settable = false;
          break;
        }
        t.Fields(k)->SetAsInteger(static_cast<int32_t>(v.i));
      }
      if (settable) {
        EXPECT_THROW(t.Post(), db::EDBEngineError);
        t.SetActive(false);
        EXPECT_EQ(pxtest::Snapshot(dir.path()), before);
      }
    }
    db::TTable t;
    t.TableName = path;
    t.SetActive(true);
    t.Edit();
    int changed = 0;
    for (int i = 0; i < t.FieldCount(); ++i) {
      try {
        const int32_t v = t.Fields(i)->AsInteger();
        t.Fields(i)->SetAsInteger(v + 1000);
        ++changed;
      } catch (const rtl::Exception&) {
      }
    }
    if (changed == 0) continue;
    t.Post();
    ++posted;
    std::unique_ptr<engine::Table> after;
    ASSERT_TRUE(engine::Table::Open(path, {}, after).ok());
    ASSERT_EQ(after->records().size(), n);
    // Every other record unchanged, in order; the edited one somewhere among them. (Blob
    // references are laid out anew with the family; their contents stay, as the verifier checks.)
    auto same = [&](const uint8_t* a, const uint8_t* b) {
      for (const auto& f : after->fields())
        if (!engine::IsBlobType(f.type) && std::memcmp(a + f.offset, b + f.offset, f.size) != 0)
          return false;
      return true;
    };
    size_t j = 0;
    for (const auto& r : after->records()) {
      if (j < others.size() && same(others[j].data(), r.bytes)) ++j;
    }
    EXPECT_EQ(j, others.size());
    const auto check = pxtest::RunRepair(path, true);
    EXPECT_EQ(check.verify, 0);
    EXPECT_EQ(check.status, 0u) << (check.report.verification.findings.empty()
                                        ? ""
                                        : check.report.verification.findings[0].message);
  }
  EXPECT_GE(posted, 5);
}

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "increase_tests";
    static char* argv[] = {name, nullptr};
    vcl::Application = new vcl::TApplication;
    vcl::Application->Initialize(argc, argv);
  }
};
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

TEST(CodeIncreaseButton, SharesTheDialogAndTouchesNothingElse) {
  auto dialogs = std::make_shared<vcl::ScriptedDialogs>();
  vcl::SetDialogSeam(dialogs);
  pxtest::TempDir dir;
  const std::string path =
      Make(dir.path(), {F("K", FieldType::Long, 4), F("S", FieldType::Short, 2)},
           {{Value::Int(1), Value::Int(2)}});
  vcl::Application->CreateForm(fmRepairPx);
  fmRepairPx->MessageLB->SetCaption("keep");
  fmRepairPx->PBData->SetPosition(40);
  vcl::Screen->SetCursor(-21);
  // Cancelled: no table opened.
  dialogs->openAnswers.push_back(std::nullopt);
  const auto before = pxtest::Snapshot(dir.path());
  fmRepairPx->Button2->Click();
  EXPECT_EQ(pxtest::Snapshot(dir.path()), before);
  // A browse elsewhere first: the tool still names the DATA folder beside the executable.
  dialogs->openAnswers.push_back(path);
  fmRepairPx->ByDirectBtn->Click();
  fmRepairPx->MessageLB->SetCaption("keep");
  fmRepairPx->PBData->SetPosition(40);
  const int items = fmRepairPx->DbList->Items().Count();
  dialogs->openAnswers.push_back(path);
  fmRepairPx->Button2->Click();
  EXPECT_EQ(fmRepairPx->OpenDialog1->FileName, path);  // the shared dialog kept the choice
  EXPECT_EQ(Rows(path), (std::vector<std::vector<std::string>>{{"1001", "1002"}}));
  EXPECT_TRUE(dialogs->shown.empty());
  EXPECT_EQ(fmRepairPx->MessageLB->Caption(), "keep");
  EXPECT_EQ(fmRepairPx->PBData->Position(), 40);
  EXPECT_EQ(vcl::Screen->Cursor(), -21);
  EXPECT_EQ(fmRepairPx->DbList->Items().Count(), items);
  EXPECT_EQ(DataDir, dir.path());
  // A failure reaches the error box.
  const std::string bad = dir / "NOPE.DB";
  dialogs->openAnswers.push_back(bad);
  fmRepairPx->Button2->Click();
  ASSERT_EQ(dialogs->shown.size(), 1u);
  EXPECT_EQ(dialogs->shown[0].caption, vcl::Application->Title);
  EXPECT_NE(dialogs->shown[0].text.find("Table does not exist"), std::string::npos);
  vcl::Application->DestroyMainForm();
  fmRepairPx = nullptr;
  db::FinalizeSessions();
  vcl::SetDialogSeam(nullptr);
}

}  // namespace

namespace {

// What the code increase does through the table object, without its refusal of a table that
// does not verify clean (a table whose index is missing is posted to by a rewrite of the family).
void AddToFirstRecord(const std::string& path) {
  db::TTable t;
  t.TableName = path;
  t.SetActive(true);
  t.Edit();
  for (int i = 0; i < t.FieldCount(); ++i)
    t.Fields(i)->SetAsInteger(t.Fields(i)->AsInteger() + tools::kIncrement);
  t.Post();
  t.SetActive(false);
}

// The code increase refuses a table that does not verify clean, leaving it as it was, and says to
// repair it first; before it changes a sound table it keeps the table as it stood in a recovery
// folder, as a repair does.
TEST(IncreaseCodes, RefusesADamagedTableAndKeepsASoundOneFirst) {
  ASSERT_EQ(engine::Start(), 0);
  pxtest::TempDir dir;
  const std::string path =
      Make(dir.path(), {F("K", FieldType::Long, 4), F("V", FieldType::Short, 2)},
           {{Value::Int(1), Value::Int(2)}, {Value::Int(5), Value::Int(6)}});
  ASSERT_TRUE(fs::remove(dir / "T.PX"));
  const auto damaged = pxtest::Snapshot(dir.path());
  try {
    tools::IncreaseCodes(path);
    ADD_FAILURE() << "a table without its primary index was changed";
  } catch (const db::EDatabaseError& e) {
    EXPECT_NE(e.Message.find("먼저 자료복구를 하십시오"), std::string::npos) << e.Message;
    EXPECT_NE(e.Message.find("index.missing"), std::string::npos) << e.Message;
  }
  EXPECT_EQ(pxtest::Snapshot(dir.path()), damaged);  // no record changed, no index made
  EXPECT_FALSE(fs::exists(dir / "RECOVERY"));
  // Repaired, it is changed, and what stood is kept.
  ASSERT_TRUE(pxtest::RunRepair(path).rebuilt());
  fs::remove_all(dir / "RECOVERY");
  const auto sound = pxtest::Snapshot(dir.path());
  tools::IncreaseCodes(path);
  EXPECT_EQ(Rows(path), (std::vector<std::vector<std::string>>{{"5", "6"}, {"1001", "1002"}}));
  std::vector<std::string> kept;  // the folders, and their names
  std::string stamp;
  for (const auto& e : fs::recursive_directory_iterator(rtl::PathOf(dir / "RECOVERY")))
    if (e.path().filename() == "Backup.Db") {
      kept.push_back(rtl::Utf8Of(e.path().parent_path()) + "/");
      stamp = rtl::Utf8Of(e.path().parent_path().filename());
    }
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(pxtest::ReadFile(kept[0] + "Backup.Db"), sound.at("T.DB"));
  EXPECT_EQ(pxtest::ReadFile(kept[0] + "Backup.PX"), sound.at("T.PX"));
  EXPECT_TRUE(fs::exists(rtl::PathOf(kept[0] + "VERIFY.DB")));
  EXPECT_TRUE(fs::exists(rtl::PathOf(kept[0] + "CHANGE.txt")));
  // restore puts it back.
  engine::RestoreReport restored;
  ASSERT_TRUE(engine::RestoreTable(path, stamp, false, restored).ok());
  EXPECT_EQ(pxtest::Snapshot(dir.path()), sound);
}

// Many posts that move records across a table of small blocks (so data and index blocks split
// and trees grow levels), checked after each against a model.
TEST(TableObject, PostsAgreeWithAModelAndKeepTheIndexesInStep) {
  ASSERT_EQ(engine::Start(), 0);
  pxtest::TempDir dir;
  engine::TableDesign design;
  design.fields = {F("K", FieldType::Long, 4), F("V", FieldType::Long, 4),
                   F("Pad", FieldType::Alpha, 40)};
  design.keyFields = 1;
  design.blockKiB = 1;
  design.secondaries.push_back({{1}, {false}, true, true, "ByV", "", "", 1, {}, {}});
  ASSERT_TRUE(engine::CompleteFields(design.fields).ok());
  std::map<int32_t, int32_t> model;
  std::vector<engine::WriteRecord> recs;
  for (int i = 0; i < 600; ++i) {
    engine::WriteRecord r;
    r.bytes.assign(48, 0);
    engine::EncodeSortableInt(r.bytes.data(), 4, i * 7);
    engine::EncodeSortableInt(r.bytes.data() + 4, 4, (i * 37) % 600);
    r.bytes[8] = 'p';
    model[i * 7] = (i * 37) % 600;
    recs.push_back(std::move(r));
  }
  const std::string path = dir / "M.DB";
  ASSERT_TRUE(engine::CreateTable(path, design, recs).ok());
  std::mt19937 rng(11);
  const engine::PostCounts before = engine::PostCounters();
  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE(step);
    db::TTable t;
    t.TableName = path;
    t.SetActive(true);
    t.Edit();
    const int32_t k = t.Fields(0)->AsInteger();
    int32_t nk = static_cast<int32_t>(rng() % 9000);
    while (model.count(nk)) ++nk;
    const int32_t nv = static_cast<int32_t>(rng() % 5000);
    t.Fields(0)->SetAsInteger(nk);
    t.Fields(1)->SetAsInteger(nv);
    t.Post();
    t.SetActive(false);
    model.erase(k);
    model[nk] = nv;
    std::unique_ptr<engine::Table> now;
    ASSERT_TRUE(engine::Table::Open(path, {}, now).ok());
    ASSERT_EQ(now->records().size(), model.size());
    auto it = model.begin();
    for (const auto& r : now->records()) {
      ASSERT_EQ(now->value(r, 0).i, it->first);
      ASSERT_EQ(now->value(r, 1).i, it->second);
      ++it;
    }
    if (step % 10 == 9) {
      const auto v = pxtest::RunRepair(path, true);
      ASSERT_EQ(v.status, 0u) << v.report.verification.findings[0].message;
    }
  }
  // Every post was written in place (a block left empty is the only reason to rewrite).
  EXPECT_GE(engine::PostCounters().inPlace - before.inPlace, 55u);
  // No journal or temporary file is left behind.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename().string().find(".~"), std::string::npos);
}

// Posts to an unkeyed table write the blocks they change and the header, never the whole
// family: appends go into the last block, or a new block linked after it, and a change stays in
// its slot.
TEST(TableObject, PostsToAnUnkeyedTableWriteOnlyWhatTheyChange) {
  ASSERT_EQ(engine::Start(), 0);
  pxtest::TempDir dir;
  const std::string path =
      Make(dir.path(), {F("N", FieldType::Long, 4), F("V", FieldType::Short, 2)}, {}, false);
  const auto before = engine::PostCounters();
  std::vector<std::vector<std::string>> want;
  for (int i = 1; i <= 800; ++i) {  // 340 records a 2 KiB block: three blocks
    std::unique_ptr<engine::Table> t;
    ASSERT_TRUE(engine::Table::Open(path, {}, t).ok());
    engine::Bytes rec(6, 0);
    engine::EncodeSortableInt(rec.data(), 4, i);
    engine::EncodeSortableInt(rec.data() + 4, 2, i % 100);
    ASSERT_TRUE(engine::PostRecord(*t, -1, rec).ok()) << i;
    want.push_back({std::to_string(i), std::to_string(i % 100)});
  }
  {
    std::unique_ptr<engine::Table> t;
    ASSERT_TRUE(engine::Table::Open(path, {}, t).ok());
    engine::Bytes rec(t->records()[400].bytes, t->records()[400].bytes + 6);
    engine::EncodeSortableInt(rec.data() + 4, 2, 7777);
    ASSERT_TRUE(engine::PostRecord(*t, 400, rec).ok());
    want[400][1] = "7777";
  }
  EXPECT_EQ(engine::PostCounters().inPlace - before.inPlace, 801u);
  EXPECT_EQ(engine::PostCounters().rewritten, before.rewritten);
  EXPECT_EQ(Rows(path), want);
  EXPECT_EQ(pxtest::RunRepair(path, true).status, 0u);
  std::unique_ptr<engine::Table> t;
  ASSERT_TRUE(engine::Table::Open(path, {}, t).ok());
  EXPECT_EQ(t->chain().blocks.size(), 3u);
}

// A post that fails at any step of the file layer, or is killed there (a write there torn in
// half), leaves the table as it was or as it is after the post. One case per step, per kind of
// failure, for posts written in place (a keyed record that moves; an unkeyed record changed in
// its slot) and one that rewrites the family (a keyed table whose primary index is missing).
TEST(TableObject, APostFailingOrKilledAtEveryStepIsAllOrNothing) {
  ASSERT_EQ(engine::Start(), 0);
  enum class Shape { kKeyed, kUnkeyed, kKeyedWithoutIndex };
  for (Shape shape : {Shape::kKeyed, Shape::kUnkeyed, Shape::kKeyedWithoutIndex}) {
    const bool keyed = shape != Shape::kUnkeyed;
    for (pxtest::Fault fault : pxtest::kFaults) {
      bool finished = false;
      for (int n = 0; n < 200 && !finished; ++n) {
        SCOPED_TRACE(std::string(shape == Shape::kKeyed     ? "keyed"
                                 : shape == Shape::kUnkeyed ? "unkeyed"
                                                            : "rewritten") +
                     ", " + pxtest::FaultName(fault) + " at step " + std::to_string(n));
        pxtest::TempDir dir;
        const std::string path =
            Make(dir.path(), {F("K", FieldType::Long, 4), F("V", FieldType::Short, 2)},
                 {{Value::Int(1), Value::Int(1)},
                  {Value::Int(5), Value::Int(2)},
                  {Value::Int(9), Value::Int(3)}},
                 keyed);
        if (shape == Shape::kKeyedWithoutIndex) {
          ASSERT_TRUE(fs::remove(dir / "T.PX"));
        }
        const auto before = Rows(path);
        const auto outcome = pxtest::RunWithFault(fault, n, [&] {
          try {
            AddToFirstRecord(path);
          } catch (const db::EDBEngineError& e) {
            // A full disk is reported as one, failing I/O as failing I/O.
            if (fault != pxtest::Fault::kKilled) {
              EXPECT_EQ(e.ErrorCode(), fault == pxtest::Fault::kIOError ? engine::err::kIOError
                                                                        : engine::err::kDiskFull)
                  << e.what();
            }
            return false;
          }
          return true;
        });
        finished = outcome.finished;
        if (fault == pxtest::Fault::kKilled) {
          ASSERT_FALSE(outcome.failed);
        } else {
          EXPECT_EQ(outcome.failed, !finished);
        }
        // Opening the table finishes or undoes the interrupted post.
        db::TTable t;
        t.TableName = path;
        t.SetActive(true);
        t.SetActive(false);
        const auto now = Rows(path);
        const std::vector<std::vector<std::string>> after =
            keyed ? std::vector<std::vector<std::string>>{{"5", "2"}, {"9", "3"}, {"1001", "1001"}}
                  : std::vector<std::vector<std::string>>{{"1001", "1001"}, {"5", "2"}, {"9", "3"}};
        EXPECT_TRUE(now == before || now == after) << "a mix";
        // Whole: clean, but for the missing primary index of a table the post never reached.
        const bool indexStillMissing =
            shape == Shape::kKeyedWithoutIndex && !fs::exists(dir / "T.PX");
        EXPECT_EQ(pxtest::RunRepair(path, true).status, indexStillMissing ? 1u : 0u);
        for (const auto& e : fs::directory_iterator(dir.path()))
          EXPECT_EQ(e.path().filename().string().find(".~"), std::string::npos) << e.path();
      }
      EXPECT_TRUE(finished);
    }
  }
}

}  // namespace
