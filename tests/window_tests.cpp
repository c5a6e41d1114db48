// The main window on Qt's offscreen platform, with the table utility library replaced by a
// recording double.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QWidget>
#include <filesystem>

#include "RepairPx/RepairPx.h"
#include "engine/runtime/engine.h"
#include "rtl/path.h"
#include "support/fake_tutil.h"
#include "support/testsupport.h"
#include "vcl/forms.h"

namespace fs = std::filesystem;

namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    static int argc = 1;
    static char name[] = "window_tests";
    static char* argv[] = {name, nullptr};
    vcl::Application = new vcl::TApplication;
    vcl::Application->Initialize(argc, argv);
  }
};
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    faketutil::Reset();
    dialogs = std::make_shared<vcl::ScriptedDialogs>();
    vcl::SetDialogSeam(dialogs);
    dataDir = rtl::StartupDataDir(rtl::ModuleFileName());
    fs::remove_all(dataDir);
    fs::create_directories(dataDir);
    vcl::Screen->SetCursor(vcl::crDefault);
  }
  void TearDown() override {
    CloseWindow();
    db::FinalizeSessions();
    vcl::SetDialogSeam(nullptr);
    fs::remove_all(dataDir);
  }
  void OpenWindow() {
    vcl::Application->CreateForm(fmRepairPx);
    vcl::Application->MainForm = fmRepairPx;
  }
  void CloseWindow() {
    if (fmRepairPx) vcl::Application->DestroyMainForm();
    fmRepairPx = nullptr;
  }
  std::vector<std::string> ListItems() const {
    std::vector<std::string> out;
    for (int i = 0; i < fmRepairPx->DbList->Items().Count(); ++i) out.push_back(fmRepairPx->DbList->Items()[i]);
    return out;
  }
  std::vector<uint16_t> Bars() const {
    return {fmRepairPx->PBHeader->Position(), fmRepairPx->PBIndexes->Position(), fmRepairPx->PBData->Position(),
            fmRepairPx->PBRebuild->Position()};
  }
  std::shared_ptr<vcl::ScriptedDialogs> dialogs;
  std::string dataDir;
};

std::string ClassOf(rtl::TComponent* c) {
  if (dynamic_cast<vcl::TButton*>(c)) return "TButton";
  if (dynamic_cast<vcl::TListBox*>(c)) return "TListBox";
  if (dynamic_cast<vcl::TLabel*>(c)) return "TLabel";
  if (dynamic_cast<vcl::TGroupBox*>(c)) return "TGroupBox";
  if (dynamic_cast<vcl::TPanel*>(c)) return "TPanel";
  if (dynamic_cast<vcl::TImage*>(c)) return "TImage";
  if (dynamic_cast<vcl::TProgressBar*>(c)) return "TProgressBar";
  if (dynamic_cast<vcl::TOpenDialog*>(c)) return "TOpenDialog";
  if (dynamic_cast<db::TSession*>(c)) return "TSession";
  if (dynamic_cast<db::TDatabase*>(c)) return "TDatabase";
  return "?";
}

TEST_F(Window, EveryControlAsTheLayoutGivesIt) {
  OpenWindow();
  struct Row {
    const char* name;
    const char* cls;
    const char* parent;  // "" = the window
    int left, top, width, height;
    const char* caption;
    int tab;  // -1: takes no focus
    const char* setting;  // one key=value that must be kept, or ""
  } rows[] = {
      {"Image1", "TImage", "", 12, 15, 39, 37, "", -1, ""},
      {"ExitBtn", "TButton", "", 352, 336, 91, 25, "닫 기", 0, ""},
      {"Panel1", "TPanel", "", 56, 4, 394, 325, "", 1, "BevelOuter=bvNone"},
      {"GroupBox1", "TGroupBox", "Panel1", 6, 11, 382, 150, "데이타 선택 및 실행", 0, "Color=clBtnFace"},
      {"ByDirectBtn", "TButton", "GroupBox1", 235, 19, 133, 25, "찾아보기", 0, ""},
      {"RebuildBtn", "TButton", "GroupBox1", 235, 45, 133, 25, "선택된 자료복구", 1, ""},
      {"DbList", "TListBox", "GroupBox1", 8, 16, 217, 121, "", 2, "ItemHeight=12"},
      {"Button1", "TButton", "GroupBox1", 235, 71, 133, 25, "전체 자료복구", 3, ""},
      {"Button2", "TButton", "GroupBox1", 235, 111, 133, 25, "코드 증가하기", 4, ""},
      {"GroupBox3", "TGroupBox", "Panel1", 6, 171, 382, 149, "진행상태", 1, "ParentColor=False"},
      {"Label24", "TLabel", "GroupBox3", 16, 20, -1, -1, "Header:", -1, ""},
      {"Label25", "TLabel", "GroupBox3", 10, 44, -1, -1, "Indexes:", -1, ""},
      {"Label26", "TLabel", "GroupBox3", 27, 68, -1, -1, "Data:", -1, ""},
      {"Label27", "TLabel", "GroupBox3", 9, 92, -1, -1, "Rebuild:", -1, ""},
      {"Label28", "TLabel", "GroupBox3", 8, 116, -1, -1, "Message:", -1, ""},
      {"MessageLB", "TLabel", "GroupBox3", 60, 116, -1, -1, "MessageLB", -1, ""},
      {"PBHeader", "TProgressBar", "GroupBox3", 60, 19, 315, 16, "", 0, "Max=100"},
      {"PBIndexes", "TProgressBar", "GroupBox3", 60, 44, 315, 16, "", 1, "Max=100"},
      {"PBData", "TProgressBar", "GroupBox3", 60, 68, 315, 16, "", 2, "Max=100"},
      {"PBRebuild", "TProgressBar", "GroupBox3", 60, 92, 315, 16, "", 3, "Max=100"},
  };
  ASSERT_EQ(fmRepairPx->ComponentCount(), static_cast<int>(std::size(rows)) + 3);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto* c = dynamic_cast<vcl::TControl*>(fmRepairPx->FindComponent(r.name));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ClassOf(c), r.cls);
    EXPECT_EQ(c->Parent() == fmRepairPx ? std::string() : c->Parent()->Name(), r.parent);
    EXPECT_EQ(c->Left(), r.left);
    EXPECT_EQ(c->Top(), r.top);
    if (r.width >= 0) {
      EXPECT_EQ(c->Width(), r.width);
      EXPECT_EQ(c->Height(), r.height);
    } else {  // sized to its text
      auto* label = static_cast<QLabel*>(c->Widget());
      EXPECT_EQ(c->Width(), label->sizeHint().width());
      EXPECT_GT(c->Width(), 0);
    }
    EXPECT_EQ(c->Caption(), r.caption);
    EXPECT_EQ(c->TabOrder, r.tab);
    if (*r.setting) {
      const std::string kv = r.setting;
      const auto eq = kv.find('=');
      EXPECT_EQ(c->Settings[kv.substr(0, eq)], kv.substr(eq + 1));
    }
    EXPECT_EQ(c->Widget()->parentWidget(), (c->Parent() ? c->Parent()->Widget() : nullptr));
  }
  // The five labels end just before the bars at x 60.
  for (auto* label : {fmRepairPx->Label24, fmRepairPx->Label25, fmRepairPx->Label26, fmRepairPx->Label27})
    EXPECT_LT(label->Left(), 60);
  EXPECT_EQ(fmRepairPx->OpenDialog1->Filter, "DB Files|*.db");
  EXPECT_EQ(fmRepairPx->OpenDialog1->DefaultExt, "*.db");
  EXPECT_EQ(fmRepairPx->OpenDialog1->Options.size(), 3u);
  EXPECT_TRUE(fmRepairPx->OpenDialog1->FileName.empty());
  EXPECT_EQ(fmRepairPx->Session1->SessionName, "Session1");
  EXPECT_EQ(fmRepairPx->Database1->DatabaseName, "MainDB");
  EXPECT_FALSE(fmRepairPx->Database1->Connected);
  // The window itself.
  QWidget* w = fmRepairPx->Widget();
  EXPECT_EQ(w->windowTitle().toStdString(), "인덱스 재생성 및 자료복구");
  EXPECT_EQ(w->size(), QSize(453, 368));
  EXPECT_EQ(w->minimumSize(), w->maximumSize());  // cannot be resized
  EXPECT_FALSE(w->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(w->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(w->windowFlags() & Qt::WindowCloseButtonHint);
  EXPECT_EQ(w->font().family().toStdString(), "굴림체");
  EXPECT_EQ(w->font().pixelSize(), 12);
}

TEST_F(Window, FocusCyclesThroughTheSixCommandsInTabOrder) {
  OpenWindow();
  std::vector<std::string> names;
  for (auto* c : fmRepairPx->FocusCycle()) names.push_back(c->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"ExitBtn", "ByDirectBtn", "RebuildBtn", "DbList", "Button1", "Button2"}));
  // Qt's own chain follows it.
  fmRepairPx->Show();
  QWidget* w = fmRepairPx->ExitBtn->Widget();
  std::vector<std::string> qtChain;
  for (int i = 0; i < 6; ++i) {
    for (int n = 0; n < fmRepairPx->ComponentCount(); ++n)
      if (auto* c = dynamic_cast<vcl::TControl*>(fmRepairPx->Components(n)); c && c->Widget() == w)
        qtChain.push_back(c->Name());
    w = w->nextInFocusChain();
    while (w->focusPolicy() == Qt::NoFocus && w != fmRepairPx->ExitBtn->Widget()) w = w->nextInFocusChain();
  }
  EXPECT_EQ(qtChain, names);
}

TEST_F(Window, StartsOnTheTablesBesideTheExecutable) {
  pxtest::Touch(dataDir + "/ORDERS.DB");
  pxtest::Touch(dataDir + "/items.db");
  pxtest::Touch(dataDir + "/.hidden.db");
  pxtest::Touch(dataDir + "/readonly.db");
  chmod((dataDir + "/readonly.db").c_str(), 0444);
  fs::create_directory(dataDir + "/OLD.DB");
  OpenWindow();
  EXPECT_EQ(DataDir, dataDir);
  EXPECT_EQ(ListItems(), (std::vector<std::string>{".hidden.db", "items.db", "ORDERS.DB", "readonly.db"}));
  EXPECT_EQ(fmRepairPx->DbList->ItemIndex(), -1);
  EXPECT_EQ(fmRepairPx->MessageLB->Caption(), "MessageLB");
  EXPECT_EQ(Bars(), (std::vector<uint16_t>{0, 0, 0, 0}));
  EXPECT_TRUE(fmRepairPx->Session1->Active());
  EXPECT_TRUE(engine::IsRunning());
  ASSERT_NE(fmRepairPx->UtilSession(), nullptr);
  EXPECT_EQ(faketutil::CallNames(), (std::vector<std::string>{"TUInit"}));
  EXPECT_TRUE(dialogs->shown.empty());
}

TEST_F(Window, NoDataFolderGivesAnEmptyListAndNoMessage) {
  fs::remove_all(dataDir);
  OpenWindow();
  EXPECT_TRUE(ListItems().empty());
  EXPECT_TRUE(dialogs->shown.empty());
}

TEST_F(Window, BrowseConfirmedCancelledAndRepeated) {
  pxtest::TempDir other;
  pxtest::Touch(other / "A.DB");
  pxtest::Touch(other / "b.db");
  pxtest::Touch(dataDir + "/START.DB");
  OpenWindow();
  fmRepairPx->DbList->SetItemIndex(0);
  fmRepairPx->MessageLB->SetCaption("x");
  fmRepairPx->PBData->SetPosition(40);
  // Cancelled: nothing changes.
  dialogs->openAnswers.push_back(std::nullopt);
  fmRepairPx->ByDirectBtn->Click();
  EXPECT_EQ(DataDir, dataDir);
  EXPECT_EQ(ListItems(), (std::vector<std::string>{"START.DB"}));
  EXPECT_EQ(fmRepairPx->DbList->ItemIndex(), 0);
  EXPECT_EQ(fmRepairPx->MessageLB->Caption(), "x");
  EXPECT_EQ(fmRepairPx->PBData->Position(), 40);
  // Confirmed, twice to the same folder (a typed name that does not exist still gives its folder).
  dialogs->openAnswers.push_back(other / "A.DB");
  dialogs->openAnswers.push_back(other / "typed-name.db");
  for (int i = 0; i < 2; ++i) {
    fmRepairPx->ByDirectBtn->Click();
    EXPECT_EQ(DataDir, other.path());
    EXPECT_EQ(ListItems(), (std::vector<std::string>{"A.DB", "b.db"}));
    EXPECT_EQ(fmRepairPx->DbList->ItemIndex(), -1);
    EXPECT_EQ(fmRepairPx->MessageLB->Caption(), "");
    EXPECT_EQ(Bars(), (std::vector<uint16_t>{0, 0, 0, 0}));
  }
  EXPECT_EQ(fmRepairPx->OpenDialog1->FileName, other / "typed-name.db");
  // A folder without tables.
  pxtest::TempDir empty;
  dialogs->openAnswers.push_back(empty / "x.db");
  fmRepairPx->ByDirectBtn->Click();
  EXPECT_TRUE(ListItems().empty());
  EXPECT_EQ(DataDir, empty.path());
  EXPECT_TRUE(dialogs->shown.empty());
}

TEST_F(Window, UtilitySessionFailingAtCreationShowsOneBoxAndTheWindowStillOpens) {
  pxtest::Touch(dataDir + "/T.DB");
  faketutil::script.init = engine::err::kTooManySessions;
  OpenWindow();
  ASSERT_EQ(dialogs->shown.size(), 1u);
  EXPECT_EQ(dialogs->shown[0].text, "Too many utility sessions. Scripted TUInit failure.");
  EXPECT_EQ(dialogs->shown[0].caption, vcl::Application->Title);
  EXPECT_EQ(dialogs->shown[0].flags, 0x10);
  EXPECT_EQ(fmRepairPx->UtilSession(), nullptr);
  EXPECT_EQ(ListItems(), (std::vector<std::string>{"T.DB"}));
  // The repair commands refuse without touching the missing object.
  fmRepairPx->DbList->SetItemIndex(0);
  fmRepairPx->RebuildBtn->Click();
  fmRepairPx->Button1->Click();
  ASSERT_EQ(dialogs->shown.size(), 3u);
  EXPECT_EQ(dialogs->shown[1].text, texts::kNoSession);
  EXPECT_EQ(dialogs->shown[1].caption, "에러");
  EXPECT_EQ(dialogs->shown[1].flags, 0x10);
  CloseWindow();  // closing works; nothing more is shown
  EXPECT_EQ(dialogs->shown.size(), 3u);
}

TEST_F(Window, UtilitySessionFailingAtDestructionShowsTheBoxAndClosingGoesOn) {
  OpenWindow();
  faketutil::script.exit = engine::err::kInvalidHandle;
  CloseWindow();
  ASSERT_EQ(dialogs->shown.size(), 1u);
  EXPECT_EQ(dialogs->shown[0].text, "Invalid session handle. Scripted TUExit failure.");
  EXPECT_EQ(fmRepairPx, nullptr);
  // The utility session ended before Session1 closed: the engine still ran during TUExit.
  EXPECT_EQ(faketutil::CallNames().back(), "TUExit");
}

TEST_F(Window, ExitButtonClosesTheWindowAndEndsTheSessionFirst) {
  OpenWindow();
  fmRepairPx->Show();
  EXPECT_TRUE(fmRepairPx->Visible());
  bool engineRanAtExit = false;
  faketutil::script.during = [&](const std::string& call) {
    if (call == "TUExit") engineRanAtExit = engine::IsRunning();
  };
  fmRepairPx->ExitBtn->Click();
  EXPECT_FALSE(fmRepairPx->Visible());
  CloseWindow();
  EXPECT_TRUE(engineRanAtExit);
  EXPECT_EQ(faketutil::OpenSessions(), 0);
}

TEST_F(Window, ProgressCallbackMovesOnlyTheBarOfItsPhase) {
  OpenWindow();
  uint8_t rec[268] = {};
  auto report = [&](uint32_t type, uint8_t phase, uint16_t pos) {
    std::memset(rec, 0xEE, sizeof rec);
    rec[0] = static_cast<uint8_t>(pos);
    rec[1] = static_cast<uint8_t>(pos >> 8);
    rec[263] = phase;
    return repair::ProgressCallBack(type, 99, rec);
  };
  EXPECT_EQ(report(22, 0, 50), 0u);
  EXPECT_EQ(Bars(), (std::vector<uint16_t>{0, 0, 0, 0}));
  EXPECT_EQ(report(23, 0, 10), 0u);
  EXPECT_EQ(report(23, 1, 20), 0u);
  EXPECT_EQ(report(23, 2, 30), 0u);
  EXPECT_EQ(report(23, 8, 40), 0u);
  EXPECT_EQ(Bars(), (std::vector<uint16_t>{10, 20, 30, 40}));
  for (uint8_t phase : {3, 4, 5, 6, 7, 9, 255}) EXPECT_EQ(report(23, phase, 77), 0u);
  EXPECT_EQ(Bars(), (std::vector<uint16_t>{10, 20, 30, 40}));
  report(23, 0, 150);     // above 100, unchanged
  report(23, 2, 0xFFFF);  // "-1" read as unsigned
  EXPECT_EQ(Bars(), (std::vector<uint16_t>{150, 20, 0xFFFF, 40}));
}

TEST_F(Window, RegistrationAndRemovalPassTheSameFiveArguments) {
  OpenWindow();
  repair::TBDEUtil* util = fmRepairPx->UtilSession();
  util->RegisterCallBack();
  const engine::CallbackCall reg = engine::LastCallbackCall();
  EXPECT_EQ(reg.cursor, 0u);
  EXPECT_EQ(reg.cbType, 23u);
  EXPECT_EQ(reg.clientData, 0u);
  EXPECT_EQ(reg.bufferLength, 268);
  EXPECT_EQ(reg.buffer, util->CbInfo);
  EXPECT_EQ(reg.fn, &repair::ProgressCallBack);
  engine::ReportProgress(1, 64);
  EXPECT_EQ(fmRepairPx->PBIndexes->Position(), 64);
  util->UnRegisterCallBack();
  const engine::CallbackCall rem = engine::LastCallbackCall();
  EXPECT_EQ(rem.cursor, reg.cursor);
  EXPECT_EQ(rem.cbType, reg.cbType);
  EXPECT_EQ(rem.clientData, reg.clientData);
  EXPECT_EQ(rem.bufferLength, reg.bufferLength);
  EXPECT_EQ(rem.buffer, reg.buffer);
  EXPECT_EQ(rem.fn, nullptr);
  engine::ReportProgress(1, 5);
  EXPECT_EQ(fmRepairPx->PBIndexes->Position(), 64);
  // GetTCursorProps answers false for a non-zero result and raises nothing.
  faketutil::script.curProps = engine::err::kCannotOpenTable;
  EXPECT_FALSE(util->GetTCursorProps("x.db"));
  faketutil::script.curProps = 0;
  EXPECT_TRUE(util->GetTCursorProps("x.db"));
}

TEST(Title, FromTheExecutableName) {
  EXPECT_EQ(vcl::TitleFromExeName("/opt/RepairPx"), "Repairpx");
  EXPECT_EQ(vcl::TitleFromExeName("/opt/REPAIR.PX.EXE"), "Repair");
  EXPECT_EQ(vcl::TitleFromExeName("repair"), "repair");
}

// Writes build/window.png and checks that every caption's characters exist in the font that
// renders it (no empty boxes).
TEST_F(Window, ScreenshotShowsKoreanCaptionsInAKoreanFont) {
  pxtest::Touch(dataDir + "/고객.DB");
  pxtest::Touch(dataDir + "/ORDERS.DB");
  OpenWindow();
  fmRepairPx->Show();
  QApplication::processEvents();
  const QFontInfo info(fmRepairPx->Widget()->font());
  EXPECT_EQ(info.family().toStdString(), "NanumGothicCoding");
  for (int i = 0; i < fmRepairPx->ComponentCount(); ++i) {
    auto* c = dynamic_cast<vcl::TControl*>(fmRepairPx->Components(i));
    if (!c || c->Caption().empty()) continue;
    const QFontMetrics fm(c->Widget()->font());
    for (QChar ch : QString::fromStdString(c->Caption()))
      if (!ch.isSpace()) {
        EXPECT_TRUE(fm.inFont(ch)) << c->Name() << " lacks a glyph";
      }
  }
  const QPixmap shot = fmRepairPx->Widget()->grab();
  EXPECT_EQ(shot.size(), QSize(453, 368));
  const char* out = std::getenv("PX_SCREENSHOT");
  const std::string path = out ? out : std::string(PX_BUILD_DIR) + "/window.png";
  EXPECT_TRUE(shot.save(QString::fromStdString(path), "PNG"));
}

}  // namespace
