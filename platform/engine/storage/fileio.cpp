#include "engine/storage/fileio.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

namespace engine {

namespace {
// A regular file opened for reading, with what fstat says of it.
Status OpenForReading(const std::string& path, int& fd, struct stat& st) {
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e == ENOENT) return Status::NotFound(path + ": no such file");
    return Status::IOError(path + ": " + std::strerror(e));
  }
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    fd = -1;
    return Status::IOError(path + ": not a regular file");
  }
  return Status::OK();
}

FileIdentity IdentityOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<uint64_t>(st.st_size),
          st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}
}  // namespace

long ReadFully(int fd, uint8_t* buffer, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buffer + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return static_cast<long>(got);
}

Status ReadWholeFile(const std::string& path, Bytes& out, FileIdentity* identity) {
  int fd = -1;
  struct stat st {};
  if (Status s = OpenForReading(path, fd, st); !s.ok()) return s;
  if (identity) *identity = IdentityOf(st);
  out.resize(static_cast<size_t>(st.st_size));
  const long got = ReadFully(fd, out.data(), out.size());
  ::close(fd);
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));  // a file that shrank while we read it
  return Status::OK();
}

Status ReadFileHead(const std::string& path, size_t limit, Bytes& head, uint64_t& size) {
  int fd = -1;
  struct stat st {};
  if (Status s = OpenForReading(path, fd, st); !s.ok()) return s;
  size = static_cast<uint64_t>(st.st_size);
  head.resize(static_cast<size_t>(std::min<uint64_t>(limit, size)));
  const long got = ReadFully(fd, head.data(), head.size());
  const int e = errno;
  ::close(fd);
  if (got < 0) return Status::IOError(path + ": " + std::strerror(e));
  head.resize(static_cast<size_t>(got));
  return Status::OK();
}

Status SameBytes(const std::string& a, const std::string& b, bool& same) {
  same = false;
  int fa = -1, fb = -1;
  struct stat sa {}, sb {};
  if (Status s = OpenForReading(a, fa, sa); !s.ok()) return s;
  if (Status s = OpenForReading(b, fb, sb); !s.ok()) {
    ::close(fa);
    return s;
  }
  // Files of other sizes differ; the buffers are no larger than the files (most are small).
  if (sa.st_size != sb.st_size) {
    ::close(fa);
    ::close(fb);
    return Status::OK();
  }
  const size_t chunk = static_cast<size_t>(std::min<off_t>(sa.st_size + 1, off_t{1} << 20));
  const std::unique_ptr<uint8_t[]> x(new uint8_t[chunk]), y(new uint8_t[chunk]);
  Status s;
  for (;;) {
    const long na = ReadFully(fa, x.get(), chunk), nb = ReadFully(fb, y.get(), chunk);
    if (na < 0 || nb < 0) {
      s = Status::IOError((na < 0 ? a : b) + ": " + std::strerror(errno));
      break;
    }
    if (na != nb || std::memcmp(x.get(), y.get(), static_cast<size_t>(na)) != 0) break;
    if (na == 0) {
      same = true;
      break;
    }
  }
  ::close(fa);
  ::close(fb);
  return s;
}

// ---- mapped files ----

namespace {

// The mappings a bus error may come from (a file that shrank under its mapping): begin and end
// addresses, read by the signal handler without a lock.
struct GuardedRange {
  std::atomic<uintptr_t> begin{0}, end{0};
  std::atomic<bool> truncated{false};
};
constexpr int kGuardedRanges = 256;
GuardedRange gGuarded[kGuardedRanges];
std::mutex gGuardedMutex;
struct sigaction gPreviousBusAction {};
bool gHandlerInstalled = false;

void OnBusError(int sig, siginfo_t* info, void* context) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  const uintptr_t pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (auto& g : gGuarded) {
    const uintptr_t b = g.begin.load(), e = g.end.load();
    if (b == 0 || at < b || at >= e) continue;
    // Zero pages over the rest of the mapping: the read that faulted is made again and finds zeros.
    const uintptr_t page = at & ~(pageSize - 1);
    if (::mmap(reinterpret_cast<void*>(page), e - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED) {
      g.truncated.store(true);
      return;
    }
  }
  // Not one of ours: as it would have been without us.
  if ((gPreviousBusAction.sa_flags & SA_SIGINFO) && gPreviousBusAction.sa_sigaction) {
    gPreviousBusAction.sa_sigaction(sig, info, context);
  } else if (gPreviousBusAction.sa_handler != SIG_DFL && gPreviousBusAction.sa_handler != SIG_IGN) {
    gPreviousBusAction.sa_handler(sig);
  } else {
    ::signal(SIGBUS, SIG_DFL);
    ::raise(SIGBUS);
  }
}

// A slot for a mapping, the handler installed on first use; -1 when all are taken.
int GuardRange(uintptr_t begin, uintptr_t end) {
  std::lock_guard lock(gGuardedMutex);
  if (!gHandlerInstalled) {
    struct sigaction sa {};
    sa.sa_sigaction = &OnBusError;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGBUS, &sa, &gPreviousBusAction) != 0) return -1;
    gHandlerInstalled = true;
  }
  for (int i = 0; i < kGuardedRanges; ++i) {
    if (gGuarded[i].begin.load() != 0) continue;
    gGuarded[i].truncated.store(false);
    gGuarded[i].end.store(end);
    gGuarded[i].begin.store(begin);
    return i;
  }
  return -1;
}

}  // namespace

struct FileBytes::Mapping {
  void* base = nullptr;
  size_t length = 0;
  int slot = -1;
  ~Mapping() {
    if (slot >= 0) {
      std::lock_guard lock(gGuardedMutex);
      gGuarded[slot].begin.store(0);
      gGuarded[slot].end.store(0);
    }
    ::munmap(base, length);
  }
};

FileBytes::FileBytes(Bytes bytes) {
  auto owned = std::make_shared<const Bytes>(std::move(bytes));
  view_ = ByteView(*owned);
  owned_ = std::move(owned);
}

FileBytes FileBytes::Borrowed(ByteView bytes) {
  FileBytes b;
  b.view_ = bytes;
  return b;
}

Status FileBytes::Map(const std::string& path, FileBytes& out, FileIdentity* identity) {
  int fd = -1;
  struct stat st {};
  if (Status s = OpenForReading(path, fd, st); !s.ok()) return s;
  const size_t length = static_cast<size_t>(st.st_size);
  void* base = length ? ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
  ::close(fd);
  if (base != MAP_FAILED) {
    const uintptr_t pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    const uintptr_t b = reinterpret_cast<uintptr_t>(base);
    auto m = std::make_shared<Mapping>();
    m->base = base;
    m->length = length;
    m->slot = GuardRange(b, (b + length + pageSize - 1) & ~(pageSize - 1));
    if (m->slot >= 0) {
      if (identity) *identity = IdentityOf(st);
      out.owned_.reset();
      out.view_ = ByteView(static_cast<const uint8_t*>(base), length);
      out.map_ = std::move(m);
      return Status::OK();
    }
    // No guard left for it: read it whole instead (the mapping goes with m).
  }
  Bytes bytes;
  if (Status s = ReadWholeFile(path, bytes, identity); !s.ok()) return s;
  out = FileBytes(std::move(bytes));
  return Status::OK();
}

void FileBytes::ReleaseResident() const {
  if (map_) (void)::madvise(map_->base, map_->length, MADV_DONTNEED);
}

bool FileBytes::truncated() const { return map_ && map_->slot >= 0 && gGuarded[map_->slot].truncated.load(); }

}  // namespace engine
