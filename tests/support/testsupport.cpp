/*
 * Gives the tests their surroundings: throwaway folders, writable copies of real tables,
 * environment and file helpers, and a way to run work with one fault at a chosen step of the file
 * layer. A test makes a TempDir, copies or writes a table into it and damages that copy; the code
 * here only reads the shared folder. RunWithFault swaps the engine's file system, in a forked
 * child for a kill and in this process for the other faults. Calling it with n rising from 0 until
 * `finished` is set tries the steps one after another.
 */
#include "support/testsupport.h"

#include <stdlib.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "engine/base/ascii.h"
#include "engine/storage/native.h"
#include "rtl/wide.h"

namespace fs = std::filesystem;

namespace pxtest {

// Sets only the name, type and size byte. engine::CompleteFields has to run on the list before a
// field's size and offset are used, as WriteTable does.
engine::FieldDesc Field(const char* name, engine::FieldType type, uint8_t sizeByte) {
  engine::FieldDesc f;
  f.name = name;
  f.type = type;
  f.sizeByte = sizeByte;
  return f;
}

TempDir::TempDir() {
  if (!engine::native::MakeUniqueFolder(rtl::Utf8Of(fs::temp_directory_path()), "pxtest-", path_)
           .ok())
    throw std::runtime_error("no temporary folder could be made");
}

TempDir::~TempDir() {
  // The error_code overloads keep the clean-up from throwing out of a destructor.
  std::error_code ec;
  // Read-only folders made by tests must be writable again to be removed.
  const fs::path root = rtl::PathOf(path_);
  // An entry gets its permissions before increment steps into it, so a folder a test locked can be
  // opened by the time the walk descends.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  fs::permissions(root, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(root, ec);
}

namespace {

// The shared folder of real tables: PX_SHARED_DIR of the environment when it is set (a folder
// that is not there runs the tests as a checkout without it would), else ../shared beside the
// checkout.
fs::path SharedDir() {
  const char* set = std::getenv("PX_SHARED_DIR");
  // The quoted name is the environment variable; the bare one is a macro set by the build, which
  // is not expanded inside the string.
  return set ? rtl::PathOf(set) : fs::path(PX_SHARED_DIR);
}

}  // namespace

std::string CorpusDir() {
  const fs::path p = SharedDir() / "corpus";
  return fs::is_directory(p) ? rtl::Utf8Of(p) : std::string();
}

std::string SamplesDir() {
  const fs::path p = SharedDir() / "samples";
  return fs::is_directory(p) ? rtl::Utf8Of(p) : std::string();
}

void CopySampleFolder(const std::string& folder, const std::string& dir) {
  fs::create_directories(rtl::PathOf(dir));
  // Takes the folder's own files, without descending. This iterator has no error_code and throws
  // when the folder is not there, so tests check PX_REQUIRE_SAMPLES first.
  for (const auto& e : fs::directory_iterator(rtl::PathOf(SamplesDir()) / rtl::PathOf(folder))) {
    if (!e.is_regular_file()) continue;
    const fs::path to = rtl::PathOf(dir) / e.path().filename();
    fs::copy_file(e.path(), to, fs::copy_options::overwrite_existing);
    // copy_file carries over the source's permissions, so a read-only original would give a copy
    // the test could not damage or repair.
    fs::permissions(to, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
  }
}

namespace {}  // namespace

// The tables of ../shared/samples that the corpus tests read too, as "folder/stem" (every
// member of that family) or "folder/" (every file of the folder).
constexpr const char* kSamplesInTheCorpus[] = {"turkish/musteri", "locadora_cd/"};

std::vector<std::string> CorpusFiles(const std::vector<std::string>& extensions) {
  std::vector<std::string> out;
  const std::string root = CorpusDir();
  if (root.empty()) return out;
  auto take = [&](const fs::path& file) {
    const std::string ext = engine::AsciiUpper(rtl::Utf8Of(file.extension()));
    for (const auto& want : extensions)
      if (ext == "." + engine::AsciiUpper(want)) {
        std::string rel = rtl::Utf8Of(fs::relative(file, rtl::PathOf(root)));
#ifdef _WIN32
        std::replace(rel.begin(), rel.end(), '\\', '/');
#endif
        out.push_back(rel);
      }
  };
  for (const auto& e : fs::recursive_directory_iterator(rtl::PathOf(root)))
    if (e.is_regular_file()) take(e.path());
  // The samples, named relative to the corpus ("../samples/turkish/musteri.DB"), where they are.
  const fs::path samples = rtl::PathOf(root) / ".." / "samples";
  for (const std::string which : kSamplesInTheCorpus) {
    const size_t slash = which.find('/');
    // "turkish/musteri" splits into the folder "turkish" and the stem "MUSTERI"; "locadora_cd/"
    // leaves an empty stem, which lets every file of the folder through to the extension check.
    const fs::path folder = samples / rtl::PathOf(which.substr(0, slash));
    const std::string stem = engine::AsciiUpper(which.substr(slash + 1));
    std::error_code ec;
    // With ec, a samples folder that is not there gives an empty loop instead of an exception, so
    // the corpus alone still works.
    for (const auto& e : fs::directory_iterator(folder, ec))
      if (e.is_regular_file() &&
          (stem.empty() || engine::AsciiUpper(rtl::Utf8Of(e.path().stem())) == stem))
        take(e.path().lexically_normal());
  }
  // Directory iteration has no defined order; sorting gives the tests the same sequence on each
  // machine.
  std::sort(out.begin(), out.end());
  return out;
}

std::string CopyFromCorpus(const std::string& relPath, const std::string& dir, bool family) {
  const fs::path src = rtl::PathOf(CorpusDir()) / rtl::PathOf(relPath);
  const fs::path to = rtl::PathOf(dir);
  // Stems are compared in upper case, because members of one family can differ in case: CD.db
  // brings Cd.px and Cd.val along.
  const std::string stem = engine::AsciiUpper(rtl::Utf8Of(src.stem()));
  if (family) {
    for (const auto& e : fs::directory_iterator(src.parent_path()))
      if (engine::AsciiUpper(rtl::Utf8Of(e.path().stem())) == stem) {
        fs::copy_file(e.path(), to / e.path().filename(), fs::copy_options::overwrite_existing);
        fs::permissions(to / e.path().filename(), fs::perms::owner_read | fs::perms::owner_write,
                        fs::perm_options::add);
      }
  } else {
    fs::copy_file(src, to / src.filename(), fs::copy_options::overwrite_existing);
    fs::permissions(to / src.filename(), fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::add);
  }
  return dir + "/" + rtl::Utf8Of(src.filename());
}

#ifdef _WIN32
// The command line is taken as a mutable string because CreateProcessW may write into that buffer.
bool StartProcess(std::wstring& commandLine, bool inheritHandles, unsigned long flags,
                  void* environment, const wchar_t* directory, STARTUPINFOW& startup,
                  PROCESS_INFORMATION& process) {
  DWORD error = 0;
  for (int attempt = 0; attempt < 6; ++attempt) {
    // The waits double: 100, 200, 400, 800 and 1600 ms before tries two to six, so a call that
    // keeps failing gives up after about 3.1 seconds of waiting.
    if (attempt > 0) Sleep(50u << attempt);
    if (CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, inheritHandles, flags,
                       environment, directory, &startup, &process))
      return true;
    error = GetLastError();
  }
  fprintf(stderr, "CreateProcessW failed for %ls: error %lu\n", commandLine.c_str(), error);
  // Printing may overwrite the thread's last error, so the one from CreateProcessW is put back for
  // the caller.
  SetLastError(error);
  return false;
}

void SetEnv(const std::string& name, const std::string& value) {
  _wputenv_s(rtl::Wide(name).c_str(), rtl::Wide(value).c_str());
}
// An empty value removes the variable in the Windows runtime; it does not leave it set to "".
void UnsetEnv(const std::string& name) { _wputenv_s(rtl::Wide(name).c_str(), L""); }
#else
void SetEnv(const std::string& name, const std::string& value) {
  setenv(name.c_str(), value.c_str(), 1);
}
void UnsetEnv(const std::string& name) { unsetenv(name.c_str()); }
#endif

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(rtl::PathOf(path), std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(rtl::PathOf(path), std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void Touch(const std::string& path, const std::string& content) {
  std::ofstream out(rtl::PathOf(path), std::ios::binary | std::ios::trunc);
  out << content;
}

engine::Status CrashAt::Inject(engine::IoPoint point, const std::string&, size_t* length) {
  std::lock_guard<std::mutex> one(stepping_);
  // The previous step was the torn write; its half has been handed on by now, so the process ends
  // here before anything else is done.
  if (tearing_) _exit(42);
  if (step_++ != n_) return engine::Status::OK();
  // Halving needs at least two bytes: a write of 4096 becomes 2048, while one of a single byte
  // ends the process at once with nothing written.
  if (point == engine::IoPoint::kWrite && *length > 1) {
    *length /= 2;
    tearing_ = true;  // the half goes to the file, then the power goes
    return engine::Status::OK();
  }
  // _exit runs no destructors and flushes no streams, so nothing gets tidied up that a power cut
  // would have left behind.
  _exit(42);
}

const char* FaultName(Fault f) {
  switch (f) {
    case Fault::kKilled: return "killed";
    case Fault::kNoSpace: return "disk full";
    case Fault::kIOError: return "I/O error";
    case Fault::kShortWrite: return "short write";
  }
  return "?";
}

FaultRun RunWithFault(Fault fault, int64_t n, const std::function<bool()>& work) {
  FaultRun out;
#ifdef _WIN32
  if (fault == Fault::kKilled) {
    ADD_FAILURE() << "a killed process is tried on POSIX only (it needs fork)";
    return out;
  }
#else
  if (fault == Fault::kKilled) {
    const pid_t child = fork();
    if (child == 0) {
      engine::SetFileSystem(std::make_shared<CrashAt>(n));
      bool ok = false;
      try {
        ok = work();
      } catch (...) {
      }
      // The child must not return into the test: unwinding would run its copy of the TempDir
      // destructor and delete the folder the parent is about to examine.
      _exit(ok ? 0 : 1);
    }
    int st = 0;
    waitpid(child, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    // Exit code 0 means finished and 1 means failed, which includes an exception from the work.
    // CrashAt's 42 sets neither flag, and that is how a caller recognises a kill that took place.
    out.finished = WIFEXITED(st) && WEXITSTATUS(st) == 0;
    out.failed = WIFEXITED(st) && WEXITSTATUS(st) == 1;
    return out;
  }
#endif
  auto faulty = std::make_shared<engine::FaultyFileSystem>();
  faulty->failAt = n;
  faulty->kind = fault == Fault::kNoSpace   ? engine::FaultyFileSystem::Kind::kNoSpace
                 : fault == Fault::kIOError ? engine::FaultyFileSystem::Kind::kIOError
                                            : engine::FaultyFileSystem::Kind::kShortWrite;
  engine::SetFileSystem(faulty);
  bool ok = false;
  try {
    ok = work();
  } catch (...) {
    // The normal file system must return before the exception leaves, or later code would go on
    // running with the fault.
    engine::SetFileSystem(nullptr);
    throw;
  }
  engine::SetFileSystem(nullptr);
  // Steps count from 0: with n = 5, work that took 5 steps used 0 to 4 and never met the fault.
  // This is independent of `failed`, since work may survive a fault and still return true.
  out.finished = faulty->steps <= n;
  out.failed = !ok;
  return out;
}

}  // namespace pxtest
