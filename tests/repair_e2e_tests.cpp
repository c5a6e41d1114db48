// The window with the real table utility library, offscreen: "전체 자료복구" over a folder of
// damaged and undamaged real tables.
#include <gtest/gtest.h>

#include <filesystem>

#include "RepairPx/RepairPx.h"
#include "engine/format/blocks.h"
#include "engine/table.h"
#include "support/damage.h"
#include "support/repair_run.h"
#include "support/testsupport.h"
#include "vcl/forms.h"

namespace fs = std::filesystem;

namespace {

// The application, once for every test of the program.
std::shared_ptr<vcl::ScriptedDialogs> StartApplication() {
  if (!vcl::Application) {
    static int argc = 1;
    static char name[] = "repair_e2e_tests";
    static char* argv[] = {name, nullptr};
    vcl::Application = new vcl::TApplication;
    vcl::Application->Initialize(argc, argv);
  }
  auto dialogs = std::make_shared<vcl::ScriptedDialogs>();
  vcl::SetDialogSeam(dialogs);
  return dialogs;
}

void CloseWindow() {
  vcl::Application->DestroyMainForm();
  fmRepairPx = nullptr;
  db::FinalizeSessions();
}

TEST(RepairAll, RepairsEveryListedTableOfARealFolder) {
  PX_REQUIRE_CORPUS();
  auto dialogs = StartApplication();

  pxtest::TempDir dir;
  const std::vector<std::string> tables{"goldnet/Coins.DB",   "ksmproj/pay.DB",
                                        "ckds/PAYMENTHD.DB",  "electro/Produtos.DB",
                                        "mir2004/Monster.DB", "aquatox/LOAD6.DB"};
  for (const auto& t : tables) pxtest::CopyFromCorpus(t, dir.path());
  ASSERT_TRUE(damage::NextLinkPastEnd(dir / "pay.DB"));
  ASSERT_TRUE(damage::DuplicateKey(dir / "Coins.DB"));
  ASSERT_TRUE(damage::StaleIndex(dir / "LOAD6.DB"));
  // The last table listed (its repair sets the caption): its first field's type byte is lost.
  ASSERT_TRUE(damage::Poke(dir / "LOAD6.DB", 0x78, "\x33"));
  ASSERT_TRUE(damage::StaleRecordCount(dir / "Monster.DB", -3));
  std::map<std::string, size_t> recordsBefore;

  vcl::Application->CreateForm(fmRepairPx);
  dialogs->openAnswers.push_back(dir / "Coins.DB");
  fmRepairPx->ByDirectBtn->Click();
  ASSERT_EQ(fmRepairPx->DbList->Items().Count(), 6);
  fmRepairPx->Button1->Click();
  // Coins.DB's repeated key went to KEYVIOL.DB: the outcome of all of them says so.
  const std::string line = "전체 자료복구: 6개 중 5개 성공, 손실 있음: Coins.DB";
  EXPECT_EQ(fmRepairPx->MessageLB->Caption(), line);
  ASSERT_EQ(dialogs->shown.size(), 1u);
  EXPECT_EQ(dialogs->shown[0].text.rfind(line + "\nCoins.DB: 자료복구 완료, 손실 있음: ", 0), 0u)
      << dialogs->shown[0].text;
  EXPECT_EQ(fmRepairPx->DbList->ItemIndex(), 5);
  for (auto* bar :
       {fmRepairPx->PBHeader, fmRepairPx->PBIndexes, fmRepairPx->PBData, fmRepairPx->PBRebuild})
    EXPECT_EQ(bar->Position(), 100);
  for (int i = 0; i < fmRepairPx->DbList->Items().Count(); ++i) {
    const std::string entry = fmRepairPx->DbList->Items()[i];
    SCOPED_TRACE(entry);
    const auto run = pxtest::RunRepair(dir / entry, true);
    EXPECT_EQ(run.status, 0u);
    bool hasBackup = false;
    for (const auto& e : fs::recursive_directory_iterator(dir / ("RECOVERY/" + entry)))
      hasBackup = hasBackup || e.path().filename() == "Backup.Db";
    EXPECT_TRUE(hasBackup);
  }
  {
    std::unique_ptr<engine::Table> t;
    ASSERT_TRUE(engine::Table::Open(dir / "LOAD6.DB", {}, t).ok());
    EXPECT_EQ(t->fields()[0].type, engine::FieldType::Date);
    EXPECT_EQ(t->records().size(),
              3194u);  // the one the stale index damage dropped stays a deleted remnant
  }
  // The duplicate key went to KEYVIOL.DB.
  bool keyviol = false;
  for (const auto& e : fs::recursive_directory_iterator(dir / "RECOVERY/Coins.DB"))
    keyviol = keyviol || e.path().filename() == "KEYVIOL.DB";
  EXPECT_TRUE(keyviol);
  CloseWindow();
}

// A repair of every table of a folder that holds a clean table, tables with losses and a table
// nothing can read: the result line is the outcome of all of them, every box names its table, and
// the whole text, with each backup folder, can be read.
TEST(RepairAll, SaysWhatWasLostAndGoesPastATableNothingCanRead) {
  PX_REQUIRE_CORPUS();
  auto dialogs = StartApplication();
  pxtest::TempDir dir;
  // Listed first: a table of one record (whose block does not tell the record size) with its
  // header zeroed, and nothing to rebuild it from (named as the folder lists it first).
  pxtest::CopyFromCorpus("ksmproj/Conf.DB", dir.path(), false);
  fs::rename(dir / "Conf.DB", dir / "Categorias.DB");
  ASSERT_TRUE(damage::Poke(dir / "Categorias.DB", 0, std::string(2048, '\0')));
  pxtest::CopyFromCorpus("goldnet/Coins.DB", dir.path());
  ASSERT_TRUE(damage::DuplicateKey(dir / "Coins.DB"));
  pxtest::CopyFromCorpus("mir2004/Monster.DB", dir.path());
  pxtest::CopyFromCorpus("ksmproj/pay.DB", dir.path());
  fs::resize_file(dir / "pay.DB", 400000);

  vcl::Application->CreateForm(fmRepairPx);
  dialogs->openAnswers.push_back(dir / "pay.DB");
  fmRepairPx->ByDirectBtn->Click();
  ASSERT_EQ(fmRepairPx->DbList->Items().Count(), 4);
  ASSERT_EQ(fmRepairPx->DbList->Items()[0], "Categorias.DB");
  fmRepairPx->Button1->Click();
  // The unreadable table is named damaged, and the tables after it are repaired.
  ASSERT_EQ(dialogs->shown.size(), 2u);
  EXPECT_EQ(dialogs->shown[0].text,
            "Categorias.DB: 자료 파일 구조가 손상되어 더이상 진행할 수 없습니다.");
  EXPECT_EQ(fmRepairPx->DbList->ItemIndex(), 3);
  EXPECT_FALSE(fs::exists(dir / "RECOVERY/Categorias.DB/Backup.Db"));
  for (const char* t : {"Coins.DB", "Monster.DB", "pay.DB"}) {
    SCOPED_TRACE(t);
    EXPECT_EQ(pxtest::RunRepair(dir / t, true).status, 0u);
  }
  const std::string line =
      "전체 자료복구: 4개 중 1개 성공, 손실 있음: Coins.DB, pay.DB, 복구 못함: Categorias.DB";
  EXPECT_EQ(fmRepairPx->MessageLB->Caption(), line);
  // The whole text: in the last box and in the line's tooltip, a line for each table that did not
  // come back whole. pay.DB, cut off, lost records: its line counts them and names the backup.
  const std::string full = dialogs->shown[1].text;
  EXPECT_EQ(fmRepairPx->MessageLB->Hint(), full);
  EXPECT_EQ(full.rfind(line + "\n", 0), 0u) << full;
  const size_t pay = full.find("\npay.DB: 자료복구 완료, 손실 있음: 9094건 중 ");
  ASSERT_NE(pay, std::string::npos) << full;
  const size_t backup = full.find(". 백업: RECOVERY", pay);
  ASSERT_NE(backup, std::string::npos) << full;
  const size_t start = backup + std::string(". 백업: ").size(), end = full.find('\n', backup);
  const std::string folder =
      full.substr(start, end == std::string::npos ? std::string::npos : end - start);
  EXPECT_TRUE(fs::exists(dir / (folder + "/Backup.Db"))) << folder;
  EXPECT_EQ(fs::file_size(dir / (folder + "/Backup.Db")),
            400000u);  // the damaged original, as it was
  EXPECT_NE(full.find("\nCoins.DB: 자료복구 완료, 손실 있음: "), std::string::npos) << full;
  EXPECT_NE(full.find("\nCategorias.DB: 자료 파일 구조가 손상되어"), std::string::npos) << full;
  EXPECT_EQ(full.find("Monster.DB"), std::string::npos) << "the clean table came back whole";

  // A single repair of the clean table now says success, with no box.
  dialogs->shown.clear();
  fmRepairPx->DbList->SetItemIndex(2);
  fmRepairPx->RebuildBtn->Click();
  EXPECT_EQ(fmRepairPx->MessageLB->Caption(), "자료복구 성공.");
  EXPECT_TRUE(dialogs->shown.empty());
  CloseWindow();
}

// What verify promises holds. About 700 bytes of a real table zeroed from the middle of a record
// to the end of the next: that one is wholly blank (its blank key sorts before the records ahead
// of it, which a rebuild puts right) and the one before lost its last fields. Verify promises no
// rebuild that restores everything, and names the two as suspect; the repair counts them, and the
// window says so rather than success.
TEST(Promises, RecordsZeroedOnDiskAreSuspectThroughVerifyRepairAndTheWindow) {
  PX_REQUIRE_CORPUS();
  auto dialogs = StartApplication();
  pxtest::TempDir dir;
  const std::string table = pxtest::CopyFromCorpus("hortfrut/tbl_Movimentacao.db", dir.path());
  std::unique_ptr<engine::Table> t;
  ASSERT_TRUE(engine::Table::Open(table, {}, t).ok());
  const uint32_t rs = t->header().recordSize;
  const uint16_t block = t->chain().blocks[1];
  ASSERT_GE(engine::BlockRecords(t->file(), block).size(), 3u);
  const uint64_t first = t->file().blockOffset(block) + engine::kBlockHeaderSize;
  const size_t from = 200;  // past the key of the block's first record
  t.reset();
  ASSERT_TRUE(
      damage::Poke(table, static_cast<uint32_t>(first + from), std::string(2 * rs - from, '\0')));
  const auto verified = pxtest::RunRepair(table, true);
  EXPECT_EQ(verified.status, 2u) << "data damage: no rebuild restores the zeroed values";
  size_t suspects = 0;
  for (const auto& f : verified.report.verification.findings)
    suspects += f.code == "record.suspect";
  EXPECT_EQ(suspects, 2u);
  EXPECT_EQ(verified.report.verification.suspectRecords, 2u);

  vcl::Application->CreateForm(fmRepairPx);
  dialogs->openAnswers.push_back(table);
  fmRepairPx->ByDirectBtn->Click();
  fmRepairPx->DbList->SetItemIndex(0);
  fmRepairPx->RebuildBtn->Click();
  const std::string line = fmRepairPx->MessageLB->Caption();
  EXPECT_EQ(line.rfind("자료복구 완료, 확인 필요: 39건 복구, 의심 레코드 2건. 백업: RECOVERY", 0),
            0u)
      << line;
  ASSERT_EQ(dialogs->shown.size(), 1u);
  EXPECT_EQ(dialogs->shown[0].text, "tbl_Movimentacao.db: " + line);
  CloseWindow();
  // The outcome the window read, as the library's calls make it.
  pxtest::TempDir again;
  const std::string copy = pxtest::CopyFromCorpus("hortfrut/tbl_Movimentacao.db", again.path());
  ASSERT_TRUE(
      damage::Poke(copy, static_cast<uint32_t>(first + from), std::string(2 * rs - from, '\0')));
  const auto run = pxtest::RunRepair(copy);
  ASSERT_TRUE(run.rebuilt());
  EXPECT_EQ(run.report.outcome.losses.suspect, 2u);
  EXPECT_FALSE(run.report.outcome.lossless());
}

// A header count raised from 25 to 99 over a whole chain: verify calls it a derived structure (the
// count), the repair brings back every record the file held and calls the count wrong, not a
// loss, and the window says success.
TEST(Promises, AHeaderCountTheWholeChainContradictsIsAWrongCountNotALoss) {
  PX_REQUIRE_CORPUS();
  auto dialogs = StartApplication();
  pxtest::TempDir dir;
  const std::string table = pxtest::CopyFromCorpus("goldnet/Banks.DB", dir.path());
  ASSERT_TRUE(damage::Poke(table, 0x06, std::string("\x63\x00\x00\x00", 4)));  // 99
  const auto verified = pxtest::RunRepair(table, true);
  EXPECT_EQ(verified.status, 1u);
  EXPECT_EQ(verified.report.verification.headerRecords, 99u);
  EXPECT_EQ(verified.report.verification.foundRecords, 25u);
  const auto run = pxtest::RunRepair(table);
  ASSERT_TRUE(run.rebuilt());
  const engine::RepairLosses& l = run.report.outcome.losses;
  EXPECT_TRUE(l.wrongCount);
  EXPECT_EQ(run.report.outcome.report.headerRecords, 99u);
  EXPECT_EQ(l.expected, 25u);
  EXPECT_EQ(l.missing, 0u);
  EXPECT_TRUE(run.report.outcome.lossless());
  // The same damage through the window: success.
  pxtest::TempDir other;
  const std::string copy = pxtest::CopyFromCorpus("goldnet/Banks.DB", other.path());
  ASSERT_TRUE(damage::Poke(copy, 0x06, std::string("\x63\x00\x00\x00", 4)));
  vcl::Application->CreateForm(fmRepairPx);
  dialogs->openAnswers.push_back(copy);
  fmRepairPx->ByDirectBtn->Click();
  fmRepairPx->DbList->SetItemIndex(0);
  fmRepairPx->RebuildBtn->Click();
  EXPECT_EQ(fmRepairPx->MessageLB->Caption(), "자료복구 성공.");
  EXPECT_TRUE(dialogs->shown.empty());
  CloseWindow();
  EXPECT_EQ(pxtest::RunRepair(copy, true).status, 0u);
}

}  // namespace
