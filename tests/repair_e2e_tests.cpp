// The window with the real table utility library, offscreen: "전체 자료복구" over a folder of
// damaged and undamaged real tables.
#include <gtest/gtest.h>

#include <filesystem>

#include "RepairPx/RepairPx.h"
#include "engine/table.h"
#include "support/damage.h"
#include "support/repair_run.h"
#include "support/testsupport.h"
#include "vcl/forms.h"

namespace fs = std::filesystem;

namespace {

TEST(RepairAll, RepairsEveryListedTableOfARealFolder) {
  PX_REQUIRE_CORPUS();
  static int argc = 1;
  static char name[] = "repair_e2e_tests";
  static char* argv[] = {name, nullptr};
  vcl::Application = new vcl::TApplication;
  vcl::Application->Initialize(argc, argv);
  auto dialogs = std::make_shared<vcl::ScriptedDialogs>();
  vcl::SetDialogSeam(dialogs);

  pxtest::TempDir dir;
  const std::vector<std::string> tables{"goldnet/Coins.DB", "ksmproj/pay.DB", "ckds/PAYMENTHD.DB", "electro/Produtos.DB",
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
  EXPECT_TRUE(dialogs->shown.empty()) << dialogs->shown.front().text;
  EXPECT_EQ(fmRepairPx->MessageLB->Caption(), "자료복구 성공.");
  EXPECT_EQ(fmRepairPx->DbList->ItemIndex(), 5);
  for (auto* bar : {fmRepairPx->PBHeader, fmRepairPx->PBIndexes, fmRepairPx->PBData, fmRepairPx->PBRebuild})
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
    EXPECT_EQ(t->records().size(), 3194u);  // the one the stale index damage dropped stays a deleted remnant
  }
  // The duplicate key went to KEYVIOL.DB.
  bool keyviol = false;
  for (const auto& e : fs::recursive_directory_iterator(dir / "RECOVERY/Coins.DB"))
    keyviol = keyviol || e.path().filename() == "KEYVIOL.DB";
  EXPECT_TRUE(keyviol);
  vcl::Application->DestroyMainForm();
  fmRepairPx = nullptr;
  db::FinalizeSessions();
}

}  // namespace
