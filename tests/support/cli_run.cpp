/*
 * Runs the program named by PX_PXREPAIR as a child process and hands back its exit code with the
 * text of both output streams. Pxrepair makes a temporary folder, RunProgram sends the child's
 * output to two files in it, and the files are read once the child has ended. RunProgram and Quote
 * exist twice, for Windows and for a POSIX shell, so quoting always suits the way the command line
 * will be split.
 */
#include "support/cli_run.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#endif

#include "rtl/wide.h"
#include "support/testsupport.h"

namespace pxtest {

#ifdef _WIN32
// An argument for the command line as the C runtime splits it.
std::string Quote(const std::string& s) { return "\"" + s + "\""; }

namespace {
// pxrepair.exe with its output in files; env is "NAME=value ..." (values quoted with Quote).
int RunProgram(const std::string& args, const std::string& env, const std::string& out,
               const std::string& err) {
  std::wstring block;
  for (const wchar_t* e = GetEnvironmentStringsW(); *e; e += wcslen(e) + 1)
    block += std::wstring(e) + L'\0';
  std::wstring extra = rtl::Wide(env);
  // Quotes are only removed here, not used for grouping, so a quoted value with a space in it
  // would still be cut at the space by the loop below.
  for (size_t q; (q = extra.find(L'"')) != std::wstring::npos;) extra.erase(q, 1);
  // Each pair goes in front of the inherited ones: "A=1 B=2" leaves the block starting with B=2,
  // then A=1, then the parent's variables.
  for (size_t at = 0; at < extra.size();) {  // NAME=value pairs, none with spaces in it here
    size_t end = extra.find(L' ', at);
    if (end == std::wstring::npos) end = extra.size();
    if (end > at) block = extra.substr(at, end - at) + L'\0' + block;  // first wins
    at = end + 1;
  }
  // Each entry already ends in its own null; this extra one ends the whole block.
  block += L'\0';
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE o = CreateFileW(rtl::Wide(out).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                         0, nullptr);
  HANDLE e = CreateFileW(rtl::Wide(err).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS,
                         0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = o;
  si.hStdError = e;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  std::wstring cmd = L"\"" + rtl::Wide(PX_PXREPAIR) + L"\" " + rtl::Wide(args);
  PROCESS_INFORMATION pi{};
  // Stays the result, 65535, when the process can't be started.
  DWORD code = 0xFFFF;
  if (StartProcess(cmd, true, CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, si, pi)) {
    // Without the wait the exit code read next could be the "still active" value of a running
    // process.
    WaitForSingleObject(pi.hProcess, INFINITE);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
  }
  CloseHandle(o);
  CloseHandle(e);
  return static_cast<int>(code);
}
}  // namespace
#else
std::string Quote(const std::string& s) { return "'" + s + "'"; }

namespace {
int RunProgram(const std::string& args, const std::string& env, const std::string& out,
               const std::string& err) {
  const std::string cmd =
      env + " " + std::string(PX_PXREPAIR) + " " + args + " >" + out + " 2>" + err;
  const int st = std::system(cmd.c_str());
  // A child that exits with 2 gives 2 here; one that didn't end by exiting, such as by a signal,
  // gives -1.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}
}  // namespace
#endif

Result Pxrepair(const std::string& args, const std::string& env) {
  pxtest::TempDir tmp;
  Result r;
  r.code = RunProgram(args, env, tmp / "out", tmp / "err");
  // Binary mode keeps line endings as the program wrote them. A file that can't be opened reads as
  // an empty string.
  auto slurp = [](const std::string& p) {
    std::ifstream in(rtl::PathOf(p), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  r.out = slurp(tmp / "out");
  r.err = slurp(tmp / "err");
  return r;
}

}  // namespace pxtest
