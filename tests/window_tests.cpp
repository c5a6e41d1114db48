// The main window, with the table utility library replaced by a recording double: on Qt's
// offscreen platform, and under Wine (an X server of its own) in the Windows build.
#include <gtest/gtest.h>
#include <sys/stat.h>

#ifndef _WIN32
#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QPixmap>
#include <QWidget>
#endif
#include <filesystem>
#include <fstream>

#include "RepairPx/RepairPx.h"
#include "engine/runtime/engine.h"
#include "rtl/path.h"
#include "rtl/wide.h"
#include "support/fake_tutil.h"
#include "support/testsupport.h"
#include "vcl/forms.h"
#ifdef _WIN32
// Last: the system's macros (MB_OK, MessageBox, ...) would rename the library's names.
#include <windows.h>
#undef MessageBox
#include "vcl/win32.h"
#endif

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// What the Windows API says of a window of ours.
std::string TextOf(HWND h) {
  // The reported length leaves out the terminating null, so the buffer gets one more character.
  // The count GetWindowTextW returns then trims the null again; a window without text gives an
  // empty string.
  std::wstring w(static_cast<size_t>(GetWindowTextLengthW(h)) + 1, L'\0');
  w.resize(static_cast<size_t>(GetWindowTextW(h, w.data(), static_cast<int>(w.size()))));
  return rtl::Utf8(w);
}
// A client rectangle starts at 0,0, so right and bottom are also its width and height. Callers
// rely on that.
RECT ClientOf(HWND h) {
  RECT r{};
  GetClientRect(h, &r);
  return r;
}
// Asks the window itself for its font, so the tests see what was really set. If the window has no
// font of its own, GetObjectW fails and the zeroed structure comes back, with a height of 0.
LOGFONTW FontOf(HWND h) {
  LOGFONTW lf{};
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(h, WM_GETFONT, 0, 0)), sizeof lf, &lf);
  return lf;
}

// A PNG of 32-bit BGRA pixels, top row first: stored (uncompressed) deflate blocks.
bool WritePng(const std::string& path, int width, int height, const uint32_t* bgra) {
  // The reflected CRC-32 that PNG wants: it starts from all ones and is inverted at the end.
  auto crc = [](const std::string& data) {
    uint32_t c = 0xFFFFFFFF;
    for (unsigned char b : data) {
      c ^= b;
      // 0 - (c & 1) is all ones when the low bit is set and zero otherwise, so the polynomial is
      // applied without a branch.
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
  };
  // PNG stores its integers with the high byte first, whatever the machine's own order.
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  // The length counts the data alone, while the checksum covers the type and the data. Readers
  // reject a chunk in which the two are mixed up.
  auto chunk = [&](const std::string& type, const std::string& data) {
    return be32(static_cast<uint32_t>(data.size())) + type + data + be32(crc(type + data));
  };
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw += '\0';  // no filter
    for (int x = 0; x < width; ++x) {
      // Read as a little-endian word, a BGRA pixel is 0xAARRGGBB, so the shifts give red, green,
      // blue: 0x00FF8040 becomes FF 80 40. Alpha is dropped, which matches the three-channel
      // colour type declared in IHDR.
      const uint32_t p = bgra[y * width + x];
      raw += static_cast<char>(p >> 16);
      raw += static_cast<char>(p >> 8);
      raw += static_cast<char>(p);
    }
  }
  // The two-byte zlib header. Read as one number, 0x7801 is 30721 = 31 x 991, and a zlib reader
  // checks that it divides by 31.
  std::string z = "\x78\x01";
  // Adler-32 over the uncompressed bytes, filter bytes included. The sum a starts at 1, so even
  // zero bytes count: a single one gives a = 1, b = 1.
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  // A stored block has a 16-bit length, so the data is cut into pieces of at most 65535 bytes. A
  // 453 x 368 window has 368 rows of 1 + 3 x 453 = 1360 bytes, 500480 in all: seven full blocks
  // and a last one of 41735. The "at == 0" case still writes one empty block when there are no
  // pixels, and the break below then ends the loop, since at would not advance.
  for (size_t at = 0; at < raw.size() || at == 0;) {
    const size_t n = std::min<size_t>(65535, raw.size() - at);
    // The first byte is 1 on the last block only. The length follows with its low byte first, then
    // its complement, by which a reader detects damage. This is the opposite byte order to the PNG
    // fields around it.
    z += static_cast<char>(at + n == raw.size() ? 1 : 0);
    z += static_cast<char>(n);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n);
    z += static_cast<char>(~n >> 8);
    z += raw.substr(at, n);
    at += n;
    if (n == 0) break;
  }
  // The checksum closes the zlib stream, high byte first, with b in the upper half.
  z += be32((b << 16) | a);
  // IHDR's last five bytes are 8 bits per channel, colour type 2 (RGB), then compression, filter
  // and interlace at 0. The string needs its explicit length because it contains null bytes, at
  // which a plain literal would be cut short.
  const std::string png =
      std::string("\x89PNG\r\n\x1a\n", 8) +
      chunk("IHDR", be32(width) + be32(height) + std::string("\x08\x02\x00\x00\x00", 5)) +
      chunk("IDAT", z) + chunk("IEND", "");
  std::ofstream out(rtl::PathOf(path), std::ios::binary | std::ios::trunc);
  out.write(png.data(), static_cast<std::streamsize>(png.size()));
  // If the file could not be opened the stream is in a failed state, and the caller gets false.
  return static_cast<bool>(out);
}
#endif

// Builds the one application object before the first test runs; every window of every test shares
// it.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Static, because QApplication requires argc and argv to stay valid for as long as it lives,
    // well past the end of SetUp. The name is a writable array since argv holds char*, not const
    // char*.
    static int argc = 1;
    static char name[] = "window_tests";
    static char* argv[] = {name, nullptr};
    vcl::Application = new vcl::TApplication;
    vcl::Application->Initialize(argc, argv);
  }
};
// Registered during static initialization, thus before the tests are run. GoogleTest owns the
// environment and deletes it; the variable exists only so that the call can stand at namespace
// scope.
const auto* kEnv = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

// Gives each test a reset utility double, scripted dialogs and an empty data folder. It does not
// open the window: a test first puts its files and scripted failures in place, then calls
// OpenWindow, because the window lists the folder and starts its utility session while being
// created.
class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    faketutil::Reset();
    dialogs = std::make_shared<vcl::ScriptedDialogs>();
    vcl::SetDialogSeam(dialogs);
    // The folder depends only on the executable's name and place, so all the tests use the same
    // one. It is emptied here as well as in TearDown, in case an earlier run stopped halfway.
    dataDir = rtl::StartupDataDir(rtl::ModuleFileName());
    RemoveDataDir();
    fs::create_directories(dataDir);
    vcl::Screen->SetCursor(vcl::crDefault);
  }
  void TearDown() override {
    // The window goes first, while the scripted dialogs are still installed: closing it can raise
    // a box, and that box must be recorded. The sessions end only after the window that uses them.
    CloseWindow();
    db::FinalizeSessions();
    vcl::SetDialogSeam(nullptr);
    RemoveDataDir();
  }
  // Read-only files made by a test must be writable again to be removed (on Windows).
  void RemoveDataDir() {
    // With the error code a missing folder gives an empty loop instead of an exception. Tests that
    // delete the folder themselves depend on this.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dataDir, ec))
      fs::permissions(e.path(), fs::perms::owner_write, fs::perm_options::add, ec);
    fs::remove_all(dataDir);
  }
  // CreateForm fills in the global fmRepairPx, which then becomes the main form, the one
  // DestroyMainForm takes down in CloseWindow.
  void OpenWindow() {
    vcl::Application->CreateForm(fmRepairPx);
    vcl::Application->MainForm = fmRepairPx;
  }
  // May be called repeatedly: once the pointer is null nothing more is destroyed. Tests can
  // therefore close the window themselves and TearDown can still call this.
  void CloseWindow() {
    if (fmRepairPx) vcl::Application->DestroyMainForm();
    fmRepairPx = nullptr;
  }
  std::vector<std::string> ListItems() const {
    std::vector<std::string> out;
    for (int i = 0; i < fmRepairPx->DbList->Items().Count(); ++i)
      out.push_back(fmRepairPx->DbList->Items()[i]);
    return out;
  }
  // The order is header, indexes, data, rebuild. The expected vectors in the tests follow it.
  std::vector<uint16_t> Bars() const {
    return {fmRepairPx->PBHeader->Position(), fmRepairPx->PBIndexes->Position(),
            fmRepairPx->PBData->Position(), fmRepairPx->PBRebuild->Position()};
  }
  std::shared_ptr<vcl::ScriptedDialogs> dialogs;
  std::string dataDir;
};

// dynamic_cast also accepts derived classes, so a class that derives from another one listed here
// has to be tested before it.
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
  // One line for each visual control. Positions are relative to the parent, and a width and height
  // of -1 mean that the control is sized to its text.
  struct Row {
    const char* name;
    const char* cls;
    const char* parent;  // "" = the window
    int left, top, width, height;
    const char* caption;
    int tab;              // -1: takes no focus
    const char* setting;  // one key=value that must be kept, or ""
  } rows[] = {
      {"Image1", "TImage", "", 12, 15, 39, 37, "", -1, ""},
      {"ExitBtn", "TButton", "", 352, 336, 91, 25, "닫 기", 0, ""},
      {"Panel1", "TPanel", "", 56, 4, 394, 325, "", 1, "BevelOuter=bvNone"},
      {"GroupBox1", "TGroupBox", "Panel1", 6, 11, 382, 150, "데이타 선택 및 실행", 0,
       "Color=clBtnFace"},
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
  // The three components beyond the table have no place in the layout: the file dialog, the
  // session and the database checked further down. An exact count also catches a control added to
  // the form but not to the table.
  ASSERT_EQ(fmRepairPx->ComponentCount(), static_cast<int>(std::size(rows)) + 3);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto* c = dynamic_cast<vcl::TControl*>(fmRepairPx->FindComponent(r.name));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ClassOf(c), r.cls);
    // Controls lying directly on the form are given as "", so that the table need not repeat the
    // form's name.
    EXPECT_EQ(c->Parent() == fmRepairPx ? std::string() : c->Parent()->Name(), r.parent);
    EXPECT_EQ(c->Left(), r.left);
    EXPECT_EQ(c->Top(), r.top);
    if (r.width >= 0) {
      EXPECT_EQ(c->Width(), r.width);
      EXPECT_EQ(c->Height(), r.height);
    } else {  // sized to its text
#ifdef _WIN32
      RECT w{};
      GetWindowRect(c->Handle(), &w);
      EXPECT_EQ(c->Width(), w.right - w.left);
#else
      auto* label = static_cast<QLabel*>(c->Widget());
      EXPECT_EQ(c->Width(), label->sizeHint().width());
#endif
      EXPECT_GT(c->Width(), 0);
    }
    EXPECT_EQ(c->Caption(), r.caption);
    // Tab orders count from 0 again within each parent: ExitBtn has 0 on the form, and ByDirectBtn
    // has 0 in GroupBox1.
    EXPECT_EQ(c->TabOrder, r.tab);
    if (*r.setting) {
      // "BevelOuter=bvNone" is split at the first '=' into the key BevelOuter and the value
      // bvNone.
      const std::string kv = r.setting;
      const auto eq = kv.find('=');
      EXPECT_EQ(c->Settings[kv.substr(0, eq)], kv.substr(eq + 1));
    }
#ifdef _WIN32
    // Every control is a child window of the form, at its parents' offsets.
    EXPECT_EQ(GetParent(c->Handle()), fmRepairPx->Handle());
    RECT w{};
    GetWindowRect(c->Handle(), &w);
    // Converts the rectangle's two corners from screen to form coordinates. ByDirectBtn, at 235 in
    // GroupBox1, itself at 6 in Panel1 at 56, belongs at 56 + 6 + 235 = 297.
    MapWindowPoints(nullptr, fmRepairPx->Handle(), reinterpret_cast<POINT*>(&w), 2);
    EXPECT_EQ(w.left, c->FormLeft());
    EXPECT_EQ(w.top, c->FormTop());
#else
    // Unlike the flat Windows children, the Qt widgets are nested as the controls are.
    EXPECT_EQ(c->Widget()->parentWidget(), (c->Parent() ? c->Parent()->Widget() : nullptr));
#endif
  }
  // The five labels end just before the bars at x 60.
  for (auto* label :
       {fmRepairPx->Label24, fmRepairPx->Label25, fmRepairPx->Label26, fmRepairPx->Label27})
    EXPECT_LT(label->Left(), 60);
  EXPECT_EQ(fmRepairPx->OpenDialog1->Filter, "DB Files|*.db");
  EXPECT_EQ(fmRepairPx->OpenDialog1->DefaultExt, "*.db");
  EXPECT_EQ(fmRepairPx->OpenDialog1->Options.size(), 3u);
  EXPECT_TRUE(fmRepairPx->OpenDialog1->FileName.empty());
  EXPECT_EQ(fmRepairPx->Session1->SessionName, "Session1");
  EXPECT_EQ(fmRepairPx->Database1->DatabaseName, "MainDB");
  EXPECT_FALSE(fmRepairPx->Database1->Connected);
  // The window itself.
#ifdef _WIN32
  const HWND w = fmRepairPx->Handle();
  EXPECT_EQ(TextOf(w), "인덱스 재생성 및 자료복구");
  const RECT client = ClientOf(w);
  // The form's size is that of its client area; the frame and title bar come on top of it.
  EXPECT_EQ(client.right - client.left, 453);
  EXPECT_EQ(client.bottom - client.top, 368);
  const LONG style = GetWindowLongW(w, GWL_STYLE);
  EXPECT_FALSE(style & WS_THICKFRAME);  // cannot be resized
  EXPECT_FALSE(style & WS_MINIMIZEBOX);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_TRUE(style & WS_SYSMENU);
  // A negative height means the height of the characters without the line's internal leading: 12
  // pixels, as in the Qt branch.
  EXPECT_EQ(FontOf(w).lfHeight, -12);
#else
  QWidget* w = fmRepairPx->Widget();
  EXPECT_EQ(w->windowTitle().toStdString(), "인덱스 재생성 및 자료복구");
  EXPECT_EQ(w->size(), QSize(453, 368));
  EXPECT_EQ(w->minimumSize(), w->maximumSize());  // cannot be resized
  EXPECT_FALSE(w->windowFlags() & Qt::WindowMinimizeButtonHint);
  EXPECT_FALSE(w->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_TRUE(w->windowFlags() & Qt::WindowCloseButtonHint);
  // This is the family asked for, not necessarily the one found. The screenshot test checks the
  // font that really draws.
  EXPECT_EQ(w->font().family().toStdString(), "굴림체");
  EXPECT_EQ(w->font().pixelSize(), 12);
#endif
}

#ifdef _WIN32
// On a screen of 144 dots an inch (150 %) the window lays itself out half as large again, its text
// included, so that it keeps its size on the screen; the controls keep the form data's sizes.
TEST_F(Window, AtAHigherDpiTheWindowAndItsTextScale) {
  // Set before the window opens, since the layout is scaled from it: 144 / 96 = 1.5.
  vcl::win32::SetScreenDpi(144);
  OpenWindow();
  const RECT client = ClientOf(fmRepairPx->Handle());
  EXPECT_EQ(client.right - client.left, 680);  // 453 x 1.5, rounded
  EXPECT_EQ(client.bottom - client.top, 552);
  EXPECT_EQ(FontOf(fmRepairPx->Handle()).lfHeight, -18);
  for (vcl::TControl* c : {static_cast<vcl::TControl*>(fmRepairPx->ExitBtn),
                           static_cast<vcl::TControl*>(fmRepairPx->PBData),
                           static_cast<vcl::TControl*>(fmRepairPx->Label28)}) {
    SCOPED_TRACE(c->Name());
    RECT w{};
    GetWindowRect(c->Handle(), &w);
    MapWindowPoints(nullptr, fmRepairPx->Handle(), reinterpret_cast<POINT*>(&w), 2);
    // MulDiv rounds to the nearest pixel, as the layout must. PBData's top is 4 + 171 + 68 = 243,
    // and 364.5 becomes 365.
    EXPECT_EQ(w.left, MulDiv(c->FormLeft(), 3, 2));
    EXPECT_EQ(w.top, MulDiv(c->FormTop(), 3, 2));
    // One pixel of tolerance, because a width can be rounded by itself or come from two rounded
    // edges.
    EXPECT_NEAR(w.right - w.left, c->Width() * 1.5, 1.0);
  }
  EXPECT_EQ(fmRepairPx->ExitBtn->Width(), 91);
  // The setting is shared by the whole process, so it is reset for the later tests, which expect
  // 453 pixels and a height of -12. The window laid out under it is closed first.
  CloseWindow();
  vcl::win32::SetScreenDpi(0);
}
#endif

// The cycle goes depth first: ExitBtn, then through Panel1 into GroupBox1, whose five controls
// follow by tab order. The containers and the progress bars have tab orders too but are no stops
// in the cycle.
TEST_F(Window, FocusCyclesThroughTheSixCommandsInTabOrder) {
  OpenWindow();
  std::vector<std::string> names;
  for (auto* c : fmRepairPx->FocusCycle()) names.push_back(c->Name());
  EXPECT_EQ(names, (std::vector<std::string>{"ExitBtn", "ByDirectBtn", "RebuildBtn", "DbList",
                                             "Button1", "Button2"}));
  fmRepairPx->Show();
#ifdef _WIN32
  // The dialog manager's Tab order follows it.
  std::vector<std::string> chain;
  HWND h = fmRepairPx->ExitBtn->Handle();
  for (int i = 0; i < 6; ++i) {
    // Finds the component that owns the handle. A stop that belongs to no component adds no name,
    // so the comparison below would fail on a shorter chain.
    for (int n = 0; n < fmRepairPx->ComponentCount(); ++n)
      if (auto* c = dynamic_cast<vcl::TControl*>(fmRepairPx->Components(n)); c && c->Handle() == h)
        chain.push_back(c->Name());
    h = GetNextDlgTabItem(fmRepairPx->Handle(), h, FALSE);
  }
  EXPECT_EQ(chain, names);
#else
  // Qt's own chain follows it.
  QWidget* w = fmRepairPx->ExitBtn->Widget();
  std::vector<std::string> qtChain;
  for (int i = 0; i < 6; ++i) {
    for (int n = 0; n < fmRepairPx->ComponentCount(); ++n)
      if (auto* c = dynamic_cast<vcl::TControl*>(fmRepairPx->Components(n)); c && c->Widget() == w)
        qtChain.push_back(c->Name());
    w = w->nextInFocusChain();
    // Qt's chain also holds widgets that take no focus, and these are passed over. The chain is
    // circular, so the test for ExitBtn keeps the loop from running forever.
    while (w->focusPolicy() == Qt::NoFocus && w != fmRepairPx->ExitBtn->Widget())
      w = w->nextInFocusChain();
  }
  EXPECT_EQ(qtChain, names);
#endif
}

TEST_F(Window, StartsOnTheTablesBesideTheExecutable) {
  pxtest::Touch(dataDir + "/ORDERS.DB");
  pxtest::Touch(dataDir + "/items.db");
  pxtest::Touch(dataDir + "/.hidden.db");
  pxtest::Touch(dataDir + "/readonly.db");
  // A read-only table must still be listed; a folder must not be, even with a table's name like
  // the one below.
  chmod((dataDir + "/readonly.db").c_str(), 0444);
  fs::create_directory(dataDir + "/OLD.DB");
  OpenWindow();
  EXPECT_EQ(DataDir, dataDir);
  // The extension matches in either case, and the order ignores case: by byte values ORDERS.DB
  // would come before items.db.
  EXPECT_EQ(ListItems(),
            (std::vector<std::string>{".hidden.db", "items.db", "ORDERS.DB", "readonly.db"}));
  EXPECT_EQ(fmRepairPx->DbList->ItemIndex(), -1);
  EXPECT_EQ(fmRepairPx->MessageLB->Caption(), "MessageLB");
  EXPECT_EQ(Bars(), (std::vector<uint16_t>{0, 0, 0, 0}));
  EXPECT_TRUE(fmRepairPx->Session1->Active());
  EXPECT_TRUE(engine::IsRunning());
  ASSERT_NE(fmRepairPx->UtilSession(), nullptr);
  // Opening the window starts the utility session and nothing else: no table is touched until a
  // command is given.
  EXPECT_EQ(faketutil::CallNames(), (std::vector<std::string>{"TUInit"}));
  EXPECT_TRUE(dialogs->shown.empty());
}

// A folder or a table named on the command line: the window opens on it; anything else leaves the
// folder beside the program.
TEST_F(Window, StartsOnAFolderOrATableNamedOnTheCommandLine) {
  pxtest::TempDir other;
  pxtest::Touch(other / "A.DB");
  pxtest::Touch(other / "B.DB");
  pxtest::Touch(dataDir + "/HERE.DB");
  // The rows cover a folder, the same folder with a trailing slash, which is dropped from DataDir,
  // a table, which is selected in its folder's list (B.DB is index 1), and two paths that do not
  // exist.
  const struct {
    std::string path, dataDir;
    std::vector<std::string> listed;
    int selected;
    bool missing;  // said in a box: the folder beside the program is listed instead
  } rows[] = {
      {other.path(), other.path(), {"A.DB", "B.DB"}, -1, false},
      {other.path() + "/", other.path(), {"A.DB", "B.DB"}, -1, false},
      {other / "B.DB", other.path(), {"A.DB", "B.DB"}, 1, false},
      {other / "missing.DB", dataDir, {"HERE.DB"}, -1, true},
      {other / "gone", dataDir, {"HERE.DB"}, -1, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    // All rows share one recorder, so boxes from the previous row would otherwise be counted
    // again.
    dialogs->shown.clear();
    StartupPath = r.path;
    OpenWindow();
    // StartupPath is a global read when the window opens. Left set, it would steer the windows of
    // later tests as well.
    StartupPath.clear();
    // Compared as paths, so that on Windows a slash and a backslash count as the same separator.
    EXPECT_EQ(fs::path(DataDir), fs::path(r.dataDir));
    EXPECT_EQ(ListItems(), r.listed);
    EXPECT_EQ(fmRepairPx->DbList->ItemIndex(), r.selected);
    // The list's tooltip says which folder it lists.
    EXPECT_EQ(fmRepairPx->DbList->Hint(), DataDir);
    if (r.missing) {
      ASSERT_EQ(dialogs->shown.size(), 1u);
      EXPECT_EQ(dialogs->shown[0].text, "지정한 폴더나 자료 파일을 찾을 수 없습니다: " + r.path +
                                            "\n대신 이 폴더의 자료를 보여 줍니다: " + DataDir);
      EXPECT_EQ(dialogs->shown[0].flags, 0x10);
    } else {
      EXPECT_TRUE(dialogs->shown.empty());
    }
    CloseWindow();
  }
}

// A list that is empty says why in its tooltip: the folder holds no table, or is not there.
TEST_F(Window, AnEmptyListSaysWhyInItsTooltip) {
  OpenWindow();
  EXPECT_EQ(fmRepairPx->DbList->Hint(), DataDir + "\n이 폴더에는 자료 파일(*.db)이 없습니다.");
  CloseWindow();
  fs::remove_all(dataDir);
  OpenWindow();
  EXPECT_EQ(fmRepairPx->DbList->Hint(), DataDir + "\n이 폴더가 없거나 읽을 수 없습니다.");
  EXPECT_TRUE(dialogs->shown.empty()) << "the folder beside the program is not named";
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
  // A selection, a text and a bar position that differ from the reset state, so that a cancelled
  // dialog can be told from one that clears them.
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
  // Each click takes the next answer. The second one lists the same folder again and must replace
  // the entries, not append to them.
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
  // Makes TUInit return an error, so it has to be set before the window is created.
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
  // One box from opening the window, and one from each of the two refused commands.
  ASSERT_EQ(dialogs->shown.size(), 3u);
  EXPECT_EQ(dialogs->shown[1].text, texts::kNoSession);
  EXPECT_EQ(dialogs->shown[1].caption, "에러");
  EXPECT_EQ(dialogs->shown[1].flags, 0x10);
  CloseWindow();  // closing works; nothing more is shown
  EXPECT_EQ(dialogs->shown.size(), 3u);
}

TEST_F(Window, UtilitySessionFailingAtDestructionShowsTheBoxAndClosingGoesOn) {
  OpenWindow();
  // Set after opening, as it takes effect only when the window's destruction calls TUExit.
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
  // The hook refers to a local variable, so the window must be closed before this body ends. Left
  // to TearDown, TUExit would write to a variable that no longer exists.
  faketutil::script.during = [&](const std::string& call) {
    if (call == "TUExit") engineRanAtExit = engine::IsRunning();
  };
  fmRepairPx->ExitBtn->Click();
  // The button only hides the window; the object still exists and can be asked. CloseWindow then
  // destroys it.
  EXPECT_FALSE(fmRepairPx->Visible());
  CloseWindow();
  EXPECT_TRUE(engineRanAtExit);
  EXPECT_EQ(faketutil::OpenSessions(), 0);
}

TEST_F(Window, ProgressCallbackMovesOnlyTheBarOfItsPhase) {
  OpenWindow();
  uint8_t rec[268] = {};
  auto report = [&](uint32_t type, uint8_t phase, uint16_t pos) {
    // Every byte the callback should not need is filled with 0xEE, so reading the wrong place
    // gives a wrong phase or position instead of a lucky zero. The position lies in bytes 0 and 1,
    // low byte first, and the phase in byte 263.
    std::memset(rec, 0xEE, sizeof rec);
    rec[0] = static_cast<uint8_t>(pos);
    rec[1] = static_cast<uint8_t>(pos >> 8);
    rec[263] = phase;
    return repair::ProgressCallBack(type, 99, rec);
  };
  // Only type 23 is a progress report. Another type moves nothing, even with a valid phase, and 0
  // is returned in either case.
  EXPECT_EQ(report(22, 0, 50), 0u);
  EXPECT_EQ(Bars(), (std::vector<uint16_t>{0, 0, 0, 0}));
  EXPECT_EQ(report(23, 0, 10), 0u);
  EXPECT_EQ(report(23, 1, 20), 0u);
  EXPECT_EQ(report(23, 2, 30), 0u);
  // The phases are not consecutive: 0, 1 and 2 are header, indexes and data, but rebuild is 8.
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
  // A copy, since the removal below replaces the last recorded call.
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
  // Removal is the same call with a null function; the other arguments must match those of the
  // registration.
  EXPECT_EQ(rem.fn, nullptr);
  // With the callback removed, a report of 5 no longer arrives and the bar stays at 64.
  engine::ReportProgress(1, 5);
  EXPECT_EQ(fmRepairPx->PBIndexes->Position(), 64);
  // GetTCursorProps answers false for a non-zero result and raises nothing.
  faketutil::script.curProps = engine::err::kCannotOpenTable;
  EXPECT_FALSE(util->GetTCursorProps("x.db"));
  faketutil::script.curProps = 0;
  EXPECT_TRUE(util->GetTCursorProps("x.db"));
}

// The folder is dropped and the name cut at its first dot, not its last. The first letter stays as
// it is and the rest become lower case, which is why "repair" is not capitalized.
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
#ifdef _WIN32
  // The font that draws the captions has every one of their characters.
  const LOGFONTW lf = FontOf(fmRepairPx->Handle());
  const std::string face = rtl::Utf8(lf.lfFaceName);
  EXPECT_TRUE(face == "굴림체" || face == "GulimChe" || face == "NanumGothicCoding") << face;
  HDC dc = GetDC(fmRepairPx->Handle());
  // A new device context holds the system's default font. The window's own font is selected so
  // that the glyph lookup asks the right one.
  HGDIOBJ old = SelectObject(
      dc, reinterpret_cast<HFONT>(SendMessageW(fmRepairPx->Handle(), WM_GETFONT, 0, 0)));
  for (int i = 0; i < fmRepairPx->ComponentCount(); ++i) {
    auto* c = dynamic_cast<vcl::TControl*>(fmRepairPx->Components(i));
    if (!c || c->Caption().empty()) continue;
    EXPECT_EQ(TextOf(c->Handle()), c->Caption());
    const std::wstring text = rtl::Wide(c->Caption());
    std::vector<WORD> glyphs(text.size());
    // With this flag a character the font lacks comes back as 0xFFFF rather than as the index of a
    // default glyph, which could not be told from a real one.
    GetGlyphIndicesW(dc, text.c_str(), static_cast<int>(text.size()), glyphs.data(),
                     GGI_MARK_NONEXISTING_GLYPHS);
    for (size_t k = 0; k < text.size(); ++k)
      if (text[k] != L' ') {
        EXPECT_NE(glyphs[k], 0xFFFF) << c->Name() << " lacks a glyph";
      }
  }
  SelectObject(dc, old);
  ReleaseDC(fmRepairPx->Handle(), dc);
  // The window as drawn, its client area.
  const RECT client = ClientOf(fmRepairPx->Handle());
  EXPECT_EQ(client.right, 453);
  EXPECT_EQ(client.bottom, 368);
  BITMAPINFO info{};
  // The negative height makes the rows run from the top down, as WritePng reads them; with a
  // positive one the picture would be upside down. At 32 bits a pixel the rows need no padding, so
  // width x height words cover the whole image.
  info.bmiHeader = {
      sizeof info.bmiHeader, client.right, -client.bottom, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  HBITMAP bmp = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ prev = SelectObject(mem, bmp);
  RedrawWindow(fmRepairPx->Handle(), nullptr, nullptr,
               RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
  for (int i = 0; i < 20; ++i) {  // every paint done, as the screen shows it
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
    Sleep(10);
  }
  HDC window = GetDC(fmRepairPx->Handle());
  EXPECT_TRUE(BitBlt(mem, 0, 0, client.right, client.bottom, window, 0, 0, SRCCOPY));
  ReleaseDC(fmRepairPx->Handle(), window);
  const char* out = std::getenv("PX_SCREENSHOT");
  const std::string path = out ? out : std::string(PX_BUILD_DIR) + "/window.png";
  // The pixels belong to the bitmap, so they are written out before it is deleted.
  EXPECT_TRUE(WritePng(path, client.right, client.bottom, static_cast<const uint32_t*>(bits)));
  // A bitmap cannot be deleted while it is selected into a device context, so the former one is
  // put back first.
  SelectObject(mem, prev);
  DeleteObject(bmp);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
#else
  QApplication::processEvents();
  // QFontInfo reports the font Qt actually found for the family requested, here a substitute with
  // Korean glyphs.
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
  // grab draws the widget and its children into a pixmap, so the offscreen platform is enough.
  const QPixmap shot = fmRepairPx->Widget()->grab();
  EXPECT_EQ(shot.size(), QSize(453, 368));
  const char* out = std::getenv("PX_SCREENSHOT");
  const std::string path = out ? out : std::string(PX_BUILD_DIR) + "/window.png";
  EXPECT_TRUE(shot.save(QString::fromStdString(path), "PNG"));
#endif
}

}  // namespace
