#include "engine/runtime/engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

constexpr char kPrivatePrefix[] = "repairpx-engine-";
constexpr char kOwnerFile[] = "owner.pid";

// The process that made a private folder, from its owner file; 0 when it cannot be told.
pid_t FolderOwner(const std::string& folder) {
  const int fd = ::open((folder + "/" + kOwnerFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[32] = {};
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 0;
  char* end = nullptr;
  const long pid = std::strtol(buf, &end, 10);
  return pid > 0 && pid < (1L << 30) ? static_cast<pid_t>(pid) : 0;
}

// Removes the private folders of this user's engines whose processes no longer run. A folder
// without an owner file, of another user, or a symbolic link is left alone.
void RemoveAbandonedFolders(const std::string& base) {
  DIR* d = ::opendir(base.c_str());
  if (!d) return;
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.rfind(kPrivatePrefix, 0) != 0) continue;
    const std::string path = base + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    const pid_t owner = FolderOwner(path);
    if (owner == 0 || owner == ::getpid()) continue;
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;  // still running (or not ours to ask)
    stale.push_back(path);
  }
  ::closedir(d);
  for (const auto& p : stale) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
  }
}
}  // namespace

std::string PrivateFolderBase() {
  const char* env = std::getenv("TMPDIR");
  return (env && *env) ? env : "/tmp";
}

Result Start() {
  std::lock_guard lock(gMutex);
  if (gRunning) return err::kOk;
  const std::string base = PrivateFolderBase();
  std::string templ = base + "/" + kPrivatePrefix + "XXXXXX";
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data()))
    return Fail(err::kNoTempDir, {"Directory: " + base, std::string("Reason: ") + std::strerror(errno)});
  // The folder names its owner, so that an engine started later can tell a folder abandoned by
  // a process that was killed from one in use.
  const std::string pidText = std::to_string(::getpid()) + "\n";
  const int fd = ::open((std::string(buf.data()) + "/" + kOwnerFile).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  const bool written = fd >= 0 && ::write(fd, pidText.data(), pidText.size()) == static_cast<ssize_t>(pidText.size());
  if (fd >= 0) ::close(fd);
  if (!written) {
    const int e = errno;
    std::error_code ec;
    std::filesystem::remove_all(buf.data(), ec);
    return Fail(err::kNoTempDir, {"Directory: " + base, std::string("Reason: ") + std::strerror(e)});
  }
  gTempDir = buf.data();
  gRunning = true;
  RemoveAbandonedFolders(base);
  return err::kOk;
}

Result Stop() {
  std::lock_guard lock(gMutex);
  if (!gRunning) return err::kOk;
  std::error_code ec;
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
  gLastCall = {cursor, cbType, clientData, bufferLength, buffer, fn};
  const auto key = std::make_pair(cursor, cbType);
  if (!gRunning) return Fail(err::kNotStarted, {"Callback registration"});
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
    auto it = gCallbacks.find({0, kCallbackProgress});
    if (it == gCallbacks.end()) return;
    r = it->second;
  }
  uint8_t rec[kProgressRecordSize] = {};
  rec[0] = static_cast<uint8_t>(percentDone);
  rec[1] = static_cast<uint8_t>(percentDone >> 8);
  std::strncpy(reinterpret_cast<char*>(rec + 2), phaseName ? phaseName : "", kProgressPhaseOffset - 3);
  rec[kProgressPhaseOffset] = phase;
  std::memcpy(r.buffer, rec, std::min<size_t>(r.bufferLength, sizeof rec));
  r.fn(kCallbackProgress, r.clientData, r.buffer);  // called outside the lock: it may register
}

void ProgressReporter::Update(uint64_t done, uint64_t total) {
  const int pct = total == 0 ? 100 : static_cast<int>(std::min<uint64_t>(100, done * 100 / total));
  if (pct <= last_) return;
  last_ = pct;
  ReportProgress(phase_, static_cast<uint16_t>(pct), name_);
}

}  // namespace engine
