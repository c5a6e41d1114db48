// What the Windows build does differently: a table another program holds open against writing,
// folders and files with Korean names, the lock files of other programs beside a table.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/runtime/engine.h"
#include "engine/storage/lock.h"
#include "engine/storage/native.h"
#include "rtl/path.h"
#include "rtl/wide.h"
#include "support/repair_run.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

class OnWindows : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(engine::Start(), 0); }
};

// Another process (hold_file.exe) with the file open for reading, sharing it for reading only.
class Holder {
 public:
  explicit Holder(const std::string& path) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE outRead = nullptr, outWrite = nullptr, inRead = nullptr;
    CreatePipe(&outRead, &outWrite, &sa, 0);
    CreatePipe(&inRead, &input_, &sa, 0);
    SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = outWrite;
    si.hStdInput = inRead;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    std::wstring cmd = L"\"" + rtl::Wide(PX_HOLD_FILE) + L"\" \"" + rtl::Wide(path) + L"\"";
    started_ = pxtest::StartProcess(cmd, true, 0, nullptr, nullptr, si, process_);
    CloseHandle(outWrite);
    CloseHandle(inRead);
    char line[16] = {};
    DWORD n = 0;
    held_ = started_ && ReadFile(outRead, line, 4, &n, nullptr) && n == 4 &&
            std::string(line, 4) == "held";
    CloseHandle(outRead);
  }
  ~Holder() {
    CloseHandle(input_);  // its input ends: it lets go and exits
    if (started_) {
      WaitForSingleObject(process_.hProcess, 10000);
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
  }
  bool held() const { return held_; }

 private:
  HANDLE input_ = nullptr;
  PROCESS_INFORMATION process_{};
  bool started_ = false, held_ = false;
};

// A table that another program opened denying writes is refused by the repair, which waits for
// the lock's time and leaves the table as it was; reading it (verification) is allowed.
TEST_F(OnWindows, ATableHeldOpenAgainstWritingIsRefusedAndLeftUnchanged) {
  PX_REQUIRE_CORPUS();
  pxtest::TempDir dir;
  const std::string table = pxtest::CopyFromCorpus("goldnet/Coins.DB", dir.path());
  const auto before = pxtest::Snapshot(dir.path());
  {
    Holder other(table);
    ASSERT_TRUE(other.held());
    engine::SetLockWaitMs(100);
    const auto run = pxtest::RunRepair(table);
    engine::SetLockWaitMs(5000);
    EXPECT_EQ(run.verify, 0);
    EXPECT_EQ(run.rebuild, engine::err::kTableLocked) << run.report.message;
    EXPECT_EQ(pxtest::Snapshot(dir.path()), before);
  }
  // Once the other program lets go, the repair goes through.
  EXPECT_TRUE(pxtest::RunRepair(table).rebuilt());
}

// Korean folder and file names go through the wide-character API: the table is repaired in
// place, its backup and side tables in RECOVERY/<name>/.
// Both programs carry the application icon, the version information of the project's version and
// a manifest, read back from their files by the system's own resource calls; a table held open
// against us is said in the system's words.
TEST(Resources, BothProgramsCarryIconVersionAndManifest) {
  struct Program {
    const char* path;
    bool window;
  } programs[] = {{PX_PROGRAM, true}, {PX_PXREPAIR, false}};
  for (const auto& p : programs) {
    SCOPED_TRACE(p.path);
    const std::wstring file = rtl::Wide(p.path);
    HMODULE m = LoadLibraryExW(file.c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(m, nullptr);
    HRSRC icon = FindResourceW(m, L"MAINICON", MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
    EXPECT_NE(icon, nullptr);
    HRSRC manifest = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
    ASSERT_NE(manifest, nullptr);
    const auto* bytes = static_cast<const char*>(LockResource(LoadResource(m, manifest)));
    const std::string text(bytes, SizeofResource(m, manifest));
    EXPECT_NE(text.find("<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/"
                        "WindowsSettings\">UTF-8</activeCodePage>"),
              std::string::npos);
    EXPECT_NE(text.find("level=\"asInvoker\""), std::string::npos);
    EXPECT_EQ(
        text.find("Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"") != std::string::npos,
        p.window);
    EXPECT_EQ(text.find(">true</dpiAware>") != std::string::npos, p.window);
    FreeLibrary(m);

    DWORD ignored = 0;
    std::vector<char> info(GetFileVersionInfoSizeW(file.c_str(), &ignored));
    ASSERT_FALSE(info.empty());
    ASSERT_TRUE(GetFileVersionInfoW(file.c_str(), 0, static_cast<DWORD>(info.size()), info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT n = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &n));
    const std::string version = std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
                                std::to_string(HIWORD(fixed->dwFileVersionLS));
    EXPECT_EQ(version, PX_VERSION);
    wchar_t* product = nullptr;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\ProductVersion",
                               reinterpret_cast<void**>(&product), &n));
    EXPECT_EQ(rtl::Utf8(product), PX_VERSION);
  }
}

TEST_F(OnWindows, KoreanFolderAndTableNamesWork) {
  PX_REQUIRE_CORPUS();
  pxtest::TempDir dir;
  const std::string folder = dir / "자료 보관";
  ASSERT_TRUE(engine::native::MakeFolder(folder, 0755).ok());
  const std::string copied = pxtest::CopyFromCorpus("ksmproj/pay.DB", folder);
  const std::string table = folder + "/급여.DB";
  ASSERT_TRUE(engine::native::Rename(copied, table).ok());
  ASSERT_TRUE(engine::native::Rename(folder + "/pay.PX", folder + "/급여.PX").ok());
  const auto run = pxtest::RunRepair(table);
  ASSERT_TRUE(run.rebuilt()) << run.report.message;
  EXPECT_NE(run.report.recoveryFolder.find(std::string("RECOVERY") + rtl::PathDelim + "급여.DB"),
            std::string::npos)
      << run.report.recoveryFolder;
  EXPECT_TRUE(fs::exists(rtl::PathOf(run.report.recoveryFolder + "Backup.Db")));
  EXPECT_TRUE(fs::exists(rtl::PathOf(folder + "/급여.PX")));
  const auto again = pxtest::RunRepair(table, true);
  EXPECT_EQ(again.verify, 0);
  EXPECT_EQ(again.status, 0u);
}

// The lock files other programs keep beside their tables are named in the rebuild's report, with
// whether a process holds them; the repair goes on.
TEST_F(OnWindows, LockFilesOfOtherProgramsAreReported) {
  PX_REQUIRE_CORPUS();
  pxtest::TempDir dir;
  const std::string table = pxtest::CopyFromCorpus("goldnet/Coins.DB", dir.path());
  pxtest::Touch(dir / "PDOXUSRS.LCK");
  pxtest::Touch(dir / "Coins.LCK");
  Holder other(dir / "Coins.LCK");
  ASSERT_TRUE(other.held());
  const auto run = pxtest::RunRepair(table);
  ASSERT_TRUE(run.rebuilt()) << run.report.message;
  std::string notes;
  for (const auto& n : run.report.notes) notes += n + "\n";
  EXPECT_NE(notes.find("PDOXUSRS.LCK (no process holds it)"), std::string::npos) << notes;
  EXPECT_NE(notes.find("Coins.LCK (another process holds it)"), std::string::npos) << notes;
}

}  // namespace
