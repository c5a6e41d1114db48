#include "engine/runtime/engine.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <vector>

#include "engine/base/status.h"
#include "engine/storage/native.h"

namespace engine {
namespace {
std::mutex gMutex;
bool gRunning = false;
std::string gTempDir;

struct Registration {
  uint32_t clientData = 0;
  uint16_t bufferLength = 0;
  void* buffer = nullptr;
  CallbackFn fn = nullptr;
};
std::map<std::pair<uint32_t, uint32_t>, Registration> gCallbacks;  // (cursor, type)
CallbackCall gLastCall;

constexpr char kPrivatePrefix[] = "repairpx-engine-";
constexpr char kOwnerFile[] = "owner.pid";

// The process that made a private folder, from its owner file; 0 when it cannot be told.
long FolderOwner(const std::string& folder) {
  int fd = -1;
  if (!native::Open(folder + "/" + kOwnerFile, native::kRead | native::kNoFollow, fd).ok())
    return 0;
  char buf[32] = {};
  size_t n = 0;
  const Status read = native::Read(fd, buf, sizeof buf - 1, n);
  (void)native::Close(fd);
  if (!read.ok() || n == 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(buf, &end, 10);
  return pid > 0 && pid < (1L << 30) ? pid : 0;
}

// Removes the private folders of this user's engines whose processes no longer run. A folder of
// another user, or a symbolic link, is left alone; one without an owner file (an engine killed as
// it started) goes once it is a day old, when no engine can still be starting in it.
void RemoveAbandonedFolders(const std::string& base) {
  std::vector<std::string> names, stale;
  if (!native::ListFolder(base, names).ok()) return;
  for (const auto& name : names) {
    if (name.rfind(kPrivatePrefix, 0) != 0) continue;
    const std::string path = base + "/" + name;
    native::Stat st;
    if (!native::StatOf(path, st, false).ok() || !native::IsFolderOwnedByUs(st)) continue;
    const long owner = FolderOwner(path);
    if (owner == 0) {
      if (std::time(nullptr) - st.mtimeSec > 24 * 3600) stale.push_back(path);
      continue;
    }
    if (owner == native::ProcessId()) continue;
    if (native::ProcessRuns(owner)) continue;  // still running (or not ours to ask)
    stale.push_back(path);
  }
  for (const auto& p : stale) (void)native::RemoveTree(p);  // what cannot go waits for the next
}
}  // namespace

std::string PrivateFolderBase() { return native::TemporaryFolderBase(); }

Result Start() {
  std::lock_guard lock(gMutex);
  if (gRunning) return err::kOk;
  const std::string base = PrivateFolderBase();
  std::string folder;
  if (Status made = native::MakeUniqueFolder(base, kPrivatePrefix, folder); !made.ok())
    return Fail(err::kNoTempDir, {"Directory: " + base,
                                  std::string("Reason: ") + SystemErrorText(made.systemError())});
  // The folder names its owner, so that an engine started later can tell a folder abandoned by
  // a process that was killed from one in use.
  const std::string pidText = std::to_string(native::ProcessId()) + "\n";
  int fd = -1;
  size_t put = 0;
  Status written = native::Open(folder + "/" + kOwnerFile,
                                native::kWrite | native::kCreate | native::kExclusive, fd, 0600);
  if (written.ok()) written = native::Write(fd, pidText.data(), pidText.size(), put);
  if (written.ok() && put != pidText.size()) written = Status::FromSystemError(folder, ENOSPC);
  if (fd >= 0) (void)native::Close(fd);
  if (!written.ok()) {
    const int e = written.systemError();
    (void)native::RemoveTree(folder);
    return Fail(err::kNoTempDir,
                {"Directory: " + base, std::string("Reason: ") + engine::SystemErrorText(e)});
  }
  gTempDir = folder;
  gRunning = true;
  RemoveAbandonedFolders(base);
  return err::kOk;
}

Result Stop() {
  std::lock_guard lock(gMutex);
  if (!gRunning) return err::kOk;
  (void)native::RemoveTree(gTempDir);
  gTempDir.clear();
  gRunning = false;
  gCallbacks.clear();
  return err::kOk;
}

bool IsRunning() {
  std::lock_guard lock(gMutex);
  return gRunning;
}

std::string TempDir() {
  std::lock_guard lock(gMutex);
  return gTempDir;
}

Result RegisterCallback(uint32_t cursor, uint32_t cbType, uint32_t clientData,
                        uint16_t bufferLength, void* buffer, CallbackFn fn) {
  std::lock_guard lock(gMutex);
  gLastCall = {cursor, cbType, clientData, bufferLength, buffer, fn};
  const auto key = std::make_pair(cursor, cbType);
  if (!gRunning) return Fail(err::kNotStarted, {"Callback registration"});
  if (!fn) {
    if (gCallbacks.erase(key) == 0)
      return Fail(err::kInvalidParameter,
                  {"No callback of type " + std::to_string(cbType) + " is registered"});
    return err::kOk;
  }
  if (!buffer || bufferLength == 0)
    return Fail(err::kInvalidParameter, {"Callback buffer is missing"});
  gCallbacks[key] = {clientData, bufferLength, buffer, fn};
  return err::kOk;
}

bool HasCallback(uint32_t cbType) {
  std::lock_guard lock(gMutex);
  for (const auto& [k, r] : gCallbacks)
    if (k.second == cbType) return true;
  return false;
}

CallbackCall LastCallbackCall() {
  std::lock_guard lock(gMutex);
  return gLastCall;
}

void ReportProgress(uint8_t phase, uint16_t percentDone, const char* phaseName) {
  Registration r;
  {
    std::lock_guard lock(gMutex);
    auto it = gCallbacks.find({0, kCallbackProgress});
    if (it == gCallbacks.end()) return;
    r = it->second;
  }
  uint8_t rec[kProgressRecordSize] = {};
  rec[0] = static_cast<uint8_t>(percentDone);
  rec[1] = static_cast<uint8_t>(percentDone >> 8);
  std::strncpy(reinterpret_cast<char*>(rec + 2), phaseName ? phaseName : "",
               kProgressPhaseOffset - 3);
  rec[kProgressPhaseOffset] = phase;
  std::memcpy(r.buffer, rec, std::min<size_t>(r.bufferLength, sizeof rec));
  r.fn(kCallbackProgress, r.clientData, r.buffer);  // called outside the lock: it may register
}

Progress& CallbackProgress() {
  struct ToCallback final : Progress {
    void Report(uint8_t phase, uint16_t percentDone, const char* phaseName) override {
      ReportProgress(phase, percentDone, phaseName);
    }
  };
  static ToCallback toCallback;
  return toCallback;
}

}  // namespace engine
