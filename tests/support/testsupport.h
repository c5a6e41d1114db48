// Helpers shared by the tests: temporary folders, the real tables beside the project.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "engine/format/field.h"
#include "engine/storage/fsys.h"

#ifdef _WIN32
struct _STARTUPINFOW;
struct _PROCESS_INFORMATION;
#endif

namespace pxtest {

// A field for a table a test writes.
engine::FieldDesc Field(const char* name, engine::FieldType type, uint8_t sizeByte);

// A fresh folder under the system's temporary folder, removed (with its contents) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// ../shared/corpus, or "" when it is not there.
std::string CorpusDir();
// Skips the running test when the corpus is absent.
#define PX_REQUIRE_CORPUS()                                                        \
  do {                                                                             \
    if (pxtest::CorpusDir().empty()) GTEST_SKIP() << "../shared/corpus is absent"; \
  } while (0)

// ../shared/samples (real tables the corpus tests read only in part), or "" when it is not there.
std::string SamplesDir();
#define PX_REQUIRE_SAMPLES()                                                         \
  do {                                                                               \
    if (pxtest::SamplesDir().empty()) GTEST_SKIP() << "../shared/samples is absent"; \
  } while (0)
// Copies every file of one folder of the samples (a data folder of one application) into dir.
void CopySampleFolder(const std::string& folder, const std::string& dir);

// Every file of the corpus with one of the extensions (case-insensitive), as "folder/name", and
// of the samples that joined it (../shared/samples: musteri under the Turkish order, the three
// tables of locadora_cd), as "../samples/folder/name".
std::vector<std::string> CorpusFiles(const std::vector<std::string>& extensions);
// Copies a corpus file (and, with family, every file with the same stem) into dir; returns the
// copied table's path.
std::string CopyFromCorpus(const std::string& relPath, const std::string& dir, bool family = true);

// The process's environment (setenv and unsetenv; the wide environment on Windows).
void SetEnv(const std::string& name, const std::string& value);
void UnsetEnv(const std::string& name);

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
void Touch(const std::string& path, const std::string& content = "x");

// A file layer that ends the process (exit code 42) at its n-th primitive step (0-based), as a
// power cut would; a write there goes half way first (a torn write).
class CrashAt : public engine::FileSystem {
 public:
  explicit CrashAt(int64_t n) : n_(n) {}

 protected:
  engine::Status Inject(engine::IoPoint point, const std::string& path, size_t* length) override;

 private:
  std::mutex stepping_;  // appenders write on threads of their own
  int64_t n_, step_ = 0;
  bool tearing_ = false;
};

#ifdef _WIN32
// CreateProcessW with these arguments, tried again a few times when it fails: under Wine, with
// many processes starting at once, it now and then fails with ERROR_INTERNAL_ERROR (1359) and the
// same call succeeds a moment later. False when every try failed (GetLastError says why, and so
// does a line on stderr).
bool StartProcess(std::wstring& commandLine, bool inheritHandles, unsigned long flags,
                  void* environment, const wchar_t* directory, _STARTUPINFOW& startup,
                  _PROCESS_INFORMATION& process);
#endif

// The failures the write tests inject at every step of the file layer.
enum class Fault { kKilled, kNoSpace, kIOError, kShortWrite };
// A killed process needs fork: on Windows the other faults only (the code under test is the same).
#ifdef _WIN32
inline constexpr Fault kFaults[] = {Fault::kNoSpace, Fault::kIOError, Fault::kShortWrite};
#else
inline constexpr Fault kFaults[] = {Fault::kKilled, Fault::kNoSpace, Fault::kIOError,
                                    Fault::kShortWrite};
#endif
const char* FaultName(Fault f);
struct FaultRun {
  bool finished = false;  // the work ran through: the step was never reached
  bool failed = false;    // the work said it failed (a killed child that reported failure)
};
// Runs `work` with the fault at step n of the file layer: a killed process runs it in a child
// (CrashAt), every other fault in this process (FaultyFileSystem). `work` returns whether it ran
// through.
FaultRun RunWithFault(Fault fault, int64_t n, const std::function<bool()>& work);

}  // namespace pxtest
