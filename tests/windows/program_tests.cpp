// RepairPx.exe as a user starts it: a copy of the program folder (the executable and the sample
// tables, some of them damaged), its window driven through the Windows API from this process.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/runtime/engine.h"
#include "rtl/wide.h"
#include "support/repair_run.h"
#include "support/testsupport.h"

namespace fs = std::filesystem;

namespace {

constexpr char kTitle[] = "인덱스 재생성 및 자료복구";

std::string TextOf(HWND h) {
  std::wstring w(static_cast<size_t>(GetWindowTextLengthW(h)) + 1, L'\0');
  w.resize(static_cast<size_t>(GetWindowTextW(h, w.data(), static_cast<int>(w.size()))));
  return rtl::Utf8(w);
}

// The text of a message box's static controls, appended to the string `p` points to (a named
// stdcall function: a lambda has none on 32-bit Windows).
BOOL CALLBACK AppendStaticText(HWND h, LPARAM p) {
  wchar_t klass[16] = {};
  GetClassNameW(h, klass, 16);
  if (std::wstring(klass) == L"Static") *reinterpret_cast<std::string*>(p) += TextOf(h);
  return TRUE;
}

struct Find {
  DWORD pid;
  std::string text;    // "" = any
  std::wstring klass;  // L"" = any
  HWND found = nullptr;
};
BOOL CALLBACK Visit(HWND h, LPARAM p) {
  auto& f = *reinterpret_cast<Find*>(p);
  DWORD pid = 0;
  GetWindowThreadProcessId(h, &pid);
  wchar_t klass[64] = {};
  GetClassNameW(h, klass, 64);
  if ((f.pid == 0 || pid == f.pid) && (f.text.empty() || TextOf(h) == f.text) &&
      (f.klass.empty() || f.klass == klass)) {
    f.found = h;
    return FALSE;
  }
  return TRUE;
}
HWND TopLevel(DWORD pid, const std::string& text, const std::wstring& klass = L"") {
  Find f{pid, text, klass};
  EnumWindows(Visit, reinterpret_cast<LPARAM>(&f));
  return f.found;
}
HWND Child(HWND parent, const std::string& text) {
  Find f{0, text, L""};
  EnumChildWindows(parent, Visit, reinterpret_cast<LPARAM>(&f));
  return f.found;
}

class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = dir_ / "RepairPx.exe";
    ASSERT_TRUE(CopyFileW(rtl::Wide(PX_PROGRAM).c_str(), rtl::Wide(exe_).c_str(), FALSE));
    ASSERT_EQ(CreateDirectoryW(rtl::Wide(dir_ / "DATA").c_str(), nullptr), TRUE);
    for (const auto& e : fs::directory_iterator(rtl::PathOf(PX_SAMPLES)))
      if (e.is_regular_file() && e.path().filename().native()[0] != L'.')
        fs::copy_file(e.path(), rtl::PathOf(dir_ / "DATA") / e.path().filename());
  }
  void TearDown() override {
    if (process_.hProcess) {
      TerminateProcess(process_.hProcess, 99);
      CloseHandle(process_.hProcess);
      CloseHandle(process_.hThread);
    }
  }
  bool Start() {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    std::wstring cmd = L"\"" + rtl::Wide(exe_) + L"\"";
    return pxtest::StartProcess(cmd, false, 0, nullptr, rtl::Wide(dir_.path()).c_str(), si,
                                process_);
  }
  HWND WaitForWindow() {
    for (int i = 0; i < 600; ++i) {
      if (HWND w = TopLevel(process_.dwProcessId, kTitle); w && IsWindowVisible(w)) return w;
      if (WaitForSingleObject(process_.hProcess, 50) == WAIT_OBJECT_0) return nullptr;
    }
    return nullptr;
  }
  // Clicks a button and waits until its command has run, answering every message box it shows
  // (their texts kept in boxes).
  void Click(HWND button) {
    std::atomic<bool> done{false};
    std::thread clicker([&] {
      DWORD_PTR result = 0;
      SendMessageTimeoutW(button, BM_CLICK, 0, 0, SMTO_NORMAL, 300000, &result);
      done = true;
    });
    // A box is found before its text is in it, and stays a while after its answer: it is one box,
    // with the text it shows.
    std::map<HWND, size_t> seen;
    std::map<HWND, int> looks;
    while (!done) {
      if (HWND box = TopLevel(process_.dwProcessId, "", L"#32770")) {
        std::string text;
        EnumChildWindows(box, AppendStaticText, reinterpret_cast<LPARAM>(&text));
        const auto [at, first] = seen.insert({box, boxes.size()});
        if (first) boxes.emplace_back();
        if (!text.empty()) boxes[at->second] = text;
        // Answered once its text is read (or after a second without one).
        if (!text.empty() || ++looks[box] > 50) {
          PostMessageW(box, WM_COMMAND, IDOK, 0);
          std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    clicker.join();
  }
  DWORD WaitForExit() {
    if (WaitForSingleObject(process_.hProcess, 60000) != WAIT_OBJECT_0) return 0xFFFF;
    DWORD code = 0;
    GetExitCodeProcess(process_.hProcess, &code);
    return code;
  }

  pxtest::TempDir dir_;
  std::string exe_;
  PROCESS_INFORMATION process_{};
  std::vector<std::string> boxes;
};

// "전체 자료복구" repairs every table of the sample folder (damaged ones among them) and says what
// became of them all, "닫 기" ends the program with exit code 0, and every table verifies clean
// afterwards, its backup in RECOVERY.
TEST_F(Program, RepairsTheSampleFolderThroughItsWindowAndEndsWithExitCode0) {
  ASSERT_TRUE(Start());
  const HWND window = WaitForWindow();
  ASSERT_NE(window, nullptr) << "the window did not open";
  RECT client{};
  GetClientRect(window, &client);
  EXPECT_EQ(client.right, 453);
  EXPECT_EQ(client.bottom, 368);
  const HWND repairAll = Child(window, "전체 자료복구");
  const HWND exit = Child(window, "닫 기");
  ASSERT_TRUE(repairAll && exit);
  Click(repairAll);
  // ORD_DUPKEY.DB's repeated key is set aside: the outcome of all the tables says so, in the
  // result line and, whole, in one box.
  ASSERT_EQ(boxes.size(), 1u);
  const std::string line = boxes[0].substr(0, boxes[0].find('\n'));
  EXPECT_EQ(line.rfind("전체 자료복구: ", 0), 0u) << boxes[0];
  EXPECT_NE(line.find("성공, 손실 있음: ORD_DUPKEY.DB"), std::string::npos) << boxes[0];
  EXPECT_NE(boxes[0].find("\nORD_DUPKEY.DB: 자료복구 완료, 손실 있음: 400건 중 399건 복구"),
            std::string::npos)
      << boxes[0];
  EXPECT_NE(Child(window, line), nullptr);
  Click(exit);
  EXPECT_EQ(WaitForExit(), 0u);

  ASSERT_EQ(engine::Start(), 0);
  size_t tables = 0;
  for (const auto& e : fs::directory_iterator(rtl::PathOf(dir_ / "DATA"))) {
    if (e.path().extension() != L".DB") continue;
    const std::string table = rtl::Utf8Of(e.path());
    SCOPED_TRACE(table);
    ++tables;
    const auto run = pxtest::RunRepair(table, true);
    EXPECT_EQ(run.verify, 0);
    EXPECT_EQ(run.status, 0u) << "not clean after the repair";
    EXPECT_TRUE(fs::is_directory(rtl::PathOf(dir_ / "DATA/RECOVERY") / e.path().filename()));
  }
  EXPECT_GE(tables, 5u);
}

// An engine that cannot start (its temporary folder would be a file) ends the program with exit
// code 1.
TEST_F(Program, AnEngineThatCannotStartEndsItWithExitCode1) {
  pxtest::Touch(dir_ / "file");
  _wputenv_s(L"TMPDIR", rtl::Wide(dir_ / "file").c_str());
  const bool started = Start();
  _wputenv_s(L"TMPDIR", L"");
  ASSERT_TRUE(started);
  EXPECT_EQ(WaitForExit(), 1u);
}

}  // namespace
