/*
 * Holds the engine's process-wide state behind one mutex: whether it runs, its temporary directory
 * and the registered callbacks. Start creates the directory, Stop removes it and drops the
 * registrations, and a callback can be registered only between the two. Progress passes from
 * ProgressReporter, which lets only rising percentages through, to ReportProgress, which fills the
 * registered buffer and calls the function.
 */
#include "engine/engine.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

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
}  // namespace

Result Start() {
  std::lock_guard lock(gMutex);
  if (gRunning) return err::kOk;
  const char* env = std::getenv("TMPDIR");
  std::string base = (env && *env) ? env : "/tmp";
  std::string templ = base + "/repairpx-engine-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable, terminated copy.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data()))
    return Fail(err::kNoTempDir, {"Directory: " + base, std::string("Reason: ") + std::strerror(errno)});
  gTempDir = buf.data();
  gRunning = true;
  return err::kOk;
}

Result Stop() {
  std::lock_guard lock(gMutex);
  if (!gRunning) return err::kOk;
  std::error_code ec;
  // With the error code overload a failed removal does not throw, and Stop still succeeds.
  std::filesystem::remove_all(gTempDir, ec);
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

Result RegisterCallback(uint32_t cursor, uint32_t cbType, uint32_t clientData, uint16_t bufferLength,
                        void* buffer, CallbackFn fn) {
  std::lock_guard lock(gMutex);
  // Noted before the checks, so LastCallbackCall also shows a call that was refused.
  gLastCall = {cursor, cbType, clientData, bufferLength, buffer, fn};
  const auto key = std::make_pair(cursor, cbType);
  if (!gRunning) return Fail(err::kNotStarted, {"Callback registration"});
  // A null function means unregister; it needs no buffer, hence the buffer check comes after.
  if (!fn) {
    if (gCallbacks.erase(key) == 0) return Fail(err::kInvalidParameter, {"No callback of type " + std::to_string(cbType) + " is registered"});
    return err::kOk;
  }
  if (!buffer || bufferLength == 0) return Fail(err::kInvalidParameter, {"Callback buffer is missing"});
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
    // Only a registration under cursor 0 receives progress.
    auto it = gCallbacks.find({0, kCallbackProgress});
    if (it == gCallbacks.end()) return;
    r = it->second;
  }
  uint8_t rec[kProgressRecordSize] = {};
  rec[0] = static_cast<uint8_t>(percentDone);
  rec[1] = static_cast<uint8_t>(percentDone >> 8);
  // Copies at most up to two bytes before the phase byte; the zeroed record thus keeps a
  // terminator even for a long name.
  std::strncpy(reinterpret_cast<char*>(rec + 2), phaseName ? phaseName : "", kProgressPhaseOffset - 3);
  rec[kProgressPhaseOffset] = phase;
  // A shorter buffer gets just the front of the record.
  std::memcpy(r.buffer, rec, std::min<size_t>(r.bufferLength, sizeof rec));
  r.fn(kCallbackProgress, r.clientData, r.buffer);  // called outside the lock: it may register
}

void ProgressReporter::Update(uint64_t done, uint64_t total) {
  // 3 of 8 gives 300 / 8 = 37; a total of zero counts as finished.
  const int pct = total == 0 ? 100 : static_cast<int>(std::min<uint64_t>(100, done * 100 / total));
  if (pct <= last_) return;
  last_ = pct;
  ReportProgress(phase_, static_cast<uint16_t>(pct), name_);
}

}  // namespace engine
