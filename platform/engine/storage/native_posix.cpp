// The native layer over POSIX (Linux).
#include "engine/storage/native.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/storage/native_calls.h"

#ifndef RENAME_NOREPLACE
// Gives the engine files, folders, processes and read-only mappings through Linux system calls.
// The calls that give a descriptor or a count return -1 and leave errno for native.cpp, while most
// others make their Status through Failed, which must run before anything else touches errno.
// Opening, reading, writing and range copying start again when a signal interrupts them. Mappings
// share the table gGuarded with a bus error handler: Map enters its range there, the handler puts
// zero pages under a read past a shrunken file's end, Truncated reports it, and the destructor
// frees the slot.
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace engine::native {

namespace {
void Fill(const struct stat& st, Stat& out) {
  out.regular = S_ISREG(st.st_mode);
  out.folder = S_ISDIR(st.st_mode);
  out.link = S_ISLNK(st.st_mode);
  // True if anyone at all has a write bit: 0644 gives true, 0444 false. Whether this process may
  // write is MayWrite's question.
  out.writable = (st.st_mode & 0222) != 0;
  out.device = static_cast<uint64_t>(st.st_dev);
  out.inode = static_cast<uint64_t>(st.st_ino);
  out.size = static_cast<uint64_t>(st.st_size);
  out.links = static_cast<uint64_t>(st.st_nlink);
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644 becomes
  // 0644.
  out.mode = st.st_mode & 07777;
  out.uid = st.st_uid;
  out.gid = st.st_gid;
  out.atimeSec = st.st_atim.tv_sec;
  out.atimeNsec = st.st_atim.tv_nsec;
  out.mtimeSec = st.st_mtim.tv_sec;
  out.mtimeNsec = st.st_mtim.tv_nsec;
}
// A failed call's Status, of errno as the call left it.
Status Failed(const std::string& what) { return Status::FromSystemError(what, errno); }
// What a call on a descriptor acted on, in its Status's words.
constexpr char kOpenFile[] = "the open file";
}  // namespace

int OpenDescriptor(const std::string& path, int flags, uint32_t mode) {
  // Programs started by this process do not inherit the descriptor.
  int f = O_CLOEXEC;
  if ((flags & kRead) && (flags & kWrite))
    f |= O_RDWR;
  else if (flags & kWrite)
    f |= O_WRONLY;
  else
    f |= O_RDONLY;
  if (flags & kCreate) f |= O_CREAT;
  if (flags & kExclusive) f |= O_EXCL;
  if (flags & kNoFollow) f |= O_NOFOLLOW;
  if (flags & kFolder) f |= O_DIRECTORY;
  if (flags & kNoBlock) f |= O_NONBLOCK;
  for (;;) {
    const int fd = ::open(path.c_str(), f, static_cast<mode_t>(mode));
    // Only a hint for read-ahead. posix_fadvise returns its error instead of setting errno, and
    // the open stands either way.
    if (fd >= 0 && (flags & kSequential)) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Not repeated on EINTR: Linux has freed the descriptor by then, and a second close could hit one
// that another thread just opened.
Status Close(int fd) { return ::close(fd) == 0 ? Status::OK() : Failed(kOpenFile); }
Status Duplicate(int fd, int& copy) {
  // The copy shares the file position and any flock with the original, since both name one open
  // file.
  copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return copy >= 0 ? Status::OK() : Failed(kOpenFile);
}

long ReadSome(int fd, void* buffer, size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, buffer, n);
    // May be fewer bytes than asked for, and 0 at the end of the file; a caller that needs all n
    // has to loop.
    if (r >= 0 || errno != EINTR) return static_cast<long>(r);
  }
}

long WriteSome(int fd, const void* data, size_t n) {
  for (;;) {
    const ssize_t r = ::write(fd, data, n);
    // A short count is success too; the rest is the caller's to write.
    if (r >= 0 || errno != EINTR) return static_cast<long>(r);
  }
}

long ReadSomeAt(int fd, void* buffer, size_t n, uint64_t offset) {
  for (;;) {
    // pread leaves the descriptor's own position alone, so threads can read through one descriptor
    // at different offsets.
    const ssize_t r = ::pread(fd, buffer, n, static_cast<off_t>(offset));
    if (r >= 0 || errno != EINTR) return static_cast<long>(r);
  }
}

long WriteSomeAt(int fd, const void* data, size_t n, uint64_t offset) {
  for (;;) {
    const ssize_t r = ::pwrite(fd, data, n, static_cast<off_t>(offset));
    if (r >= 0 || errno != EINTR) return static_cast<long>(r);
  }
}

Status Sync(int fd) { return ::fsync(fd) == 0 ? Status::OK() : Failed(kOpenFile); }
// A size beyond the present end lengthens the file with zeros.
Status Truncate(int fd, uint64_t size) {
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? Status::OK() : Failed(kOpenFile);
}

// Starts writing dirty pages without waiting for them, which makes nothing durable; Sync is still
// needed. A length of 0 means up to the end of the file.
void StartWriteback(int fd, uint64_t offset, uint64_t length) {
#ifdef __linux__
  (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                          SYNC_FILE_RANGE_WRITE);
#else
  (void)fd;
  (void)offset;
  (void)length;
#endif
}

Status StatOf(int fd, Stat& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failed(kOpenFile);
  Fill(st, out);
  return Status::OK();
}

// Without `follow` the link itself is described, the only way out.link comes back true. `out` is
// untouched on failure.
Status StatOf(const std::string& path, Stat& out, bool follow) {
  struct stat st {};
  if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) return Failed(path);
  Fill(st, out);
  return Status::OK();
}

std::string LinkTarget(const std::string& path) {
  // realpath resolves every link on the way and needs the target to exist. For a dangling link the
  // text stored in it is given instead, which may be relative; a path that is neither gives "".
  if (char* real = ::realpath(path.c_str(), nullptr)) {
    std::string out(real);
    std::free(real);
    return out;
  }
  char buf[4096];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  // readlink writes no terminating zero, so the length must come from n.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// access follows links, so a dangling link does not exist by this answer.
bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }
bool MayWrite(const std::string& path) { return ::access(path.c_str(), W_OK) == 0; }
Status Remove(const std::string& path) {
  return ::unlink(path.c_str()) == 0 ? Status::OK() : Failed(path);
}
Status Rename(const std::string& from, const std::string& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? Status::OK() : Failed(from + " -> " + to);
}

Status RenameNoReplace(const std::string& from, const std::string& to) {
#ifdef SYS_renameat2
  if (::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
    return Status::OK();
  // Only answers that mean "not supported here" go on to the hard link; others, EEXIST for a taken
  // name among them, are final.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return Failed(from + " -> " + to);
#endif
  // A file system without the flag: a hard link cannot replace either.
  if (::link(from.c_str(), to.c_str()) != 0) return Failed(from + " -> " + to);
  // Between the two calls the file has both names; if unlink fails it keeps both, and the error is
  // reported although `to` exists.
  return ::unlink(from.c_str()) == 0 ? Status::OK() : Failed(from + " -> " + to);
}

Status Link(const std::string& from, const std::string& to) {
  return ::link(from.c_str(), to.c_str()) == 0 ? Status::OK() : Failed(from + " -> " + to);
}

Status MakeFolder(const std::string& path, uint32_t mode) {
  return ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? Status::OK() : Failed(path);
}

Status MakeUniqueFolder(const std::string& base, const std::string& prefix, std::string& folder) {
  // mkdtemp replaces the six X's in place and makes the folder with mode 0700: base "/tmp" and
  // prefix "job-" could give "/tmp/job-a1B2c3". `folder` stays empty on failure.
  std::string templ = base + "/" + prefix + "XXXXXX";
  folder.clear();
  if (!::mkdtemp(templ.data())) return Failed(base);
  folder = templ;
  return Status::OK();
}

// A path that does not exist is no error, and links inside the tree are removed, not followed.
Status RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  return !ec ? Status::OK() : Status::FromSystemError(path, ec.default_error_condition().value());
}

// Names are added to what the vector already holds, in the order the system gives them, unsorted.
Status ListFolder(const std::string& path, std::vector<std::string>& names) {
  DIR* d = ::opendir(path.empty() ? "." : path.c_str());
  if (!d) return Failed(path);
  while (dirent* e = ::readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  ::closedir(d);
  return Status::OK();
}

// Syncing a file does not make its name durable; flushing the folder does that for files created
// or renamed in it.
Status SyncFolder(const std::string& path) {
  const int fd = OpenDescriptor(path.empty() ? "." : path, kRead | kFolder, 0);
  if (fd < 0) return Failed(path);
  // Not every file system flushes folders; where it refuses (EINVAL) the renames stand anyway.
  const int r = ::fsync(fd);
  // Kept before close can change errno.
  const int e = errno;
  ::close(fd);
  if (r != 0 && e != EINVAL && e != ENOTSUP) return Status::FromSystemError(path, e);
  return Status::OK();
}

// The owner is set before the mode because a change of owner can clear the setuid and setgid bits
// that fchmod then sets.
void TakeOver(int fd, uint32_t uid, uint32_t gid, uint32_t mode) {
  struct stat st {};
  if (::fchown(fd, uid, gid) != 0) {
    (void)!::fchown(fd, static_cast<uid_t>(-1), gid);  // the group alone, where we are in it
    // With the group not handed over, its bits would grant rights to the wrong people: 0660
    // becomes 0600.
    if (::fstat(fd, &st) == 0 && st.st_gid != gid)
      mode &= ~uint32_t{S_IRWXG};  // our group is not theirs
  }
  (void)::fchmod(fd, mode);
}

void SetTimes(int fd, int64_t atimeSec, int64_t atimeNsec, int64_t mtimeSec, int64_t mtimeNsec) {
  const struct timespec times[2] = {{atimeSec, atimeNsec}, {mtimeSec, mtimeNsec}};
  (void)::futimens(fd, times);
}

// Copies between equal offsets of both files and moves neither descriptor's position; fewer than n
// bytes may be copied.
long CopySome(int in, int out, size_t n, uint64_t offset) {
  off_t from = static_cast<off_t>(offset), to = static_cast<off_t>(offset);
  for (;;) {
    const ssize_t r = ::copy_file_range(in, &from, out, &to, n, 0);
    if (r >= 0 || errno != EINTR) {
      // These refusals are told as EXDEV, the answer for files on different file systems, so a
      // caller has one number to test.
      if (r < 0 && (errno == EOPNOTSUPP || errno == EBADF)) errno = EXDEV;
      return static_cast<long>(r);
    }
  }
}

int ProcessId() { return static_cast<int>(::getpid()); }
uint32_t UserId() { return static_cast<uint32_t>(::geteuid()); }
// Signal 0 sends nothing and only checks. EPERM means that the process exists but is another
// user's, so only ESRCH counts as gone.
bool ProcessRuns(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH; }

std::string TemporaryFolderBase() {
  const char* env = std::getenv("TMPDIR");
  // A TMPDIR that is set but empty counts as unset.
  return (env && *env) ? env : "/tmp";
}

bool IsFolderOwnedByUs(const Stat& st) { return st.folder && st.uid == ::geteuid(); }

// ---- mappings ----

namespace {

// The mappings a bus error may come from (a file that shrank under its mapping): begin and end
// addresses, read by the signal handler without a lock.
struct GuardedRange {
  // A begin of 0 marks a free slot; end is the first address past the range.
  std::atomic<uintptr_t> begin{0}, end{0};
  std::atomic<bool> truncated{false};
};
// This bounds how many mappings can exist at once: with all slots taken, Map fails.
constexpr int kGuardedRanges = 256;
GuardedRange gGuarded[kGuardedRanges];
// Guards the taking and freeing of slots. The handler must not wait for it, since the thread it
// interrupted could be the holder.
std::mutex gGuardedMutex;
struct sigaction gPreviousBusAction {};
bool gHandlerInstalled = false;

void OnBusError(int sig, siginfo_t* info, void* context) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(info->si_addr);
  // Ranges end on page boundaries, so the address is rounded down to its page below: with
  // 4096-byte pages, 0x5123 becomes 0x5000.
  const uintptr_t pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (auto& g : gGuarded) {
    const uintptr_t b = g.begin.load(), e = g.end.load();
    if (b == 0 || at < b || at >= e) continue;
    // Zero pages over the rest of the mapping: the read that faulted is made again and finds zeros.
    const uintptr_t page = at & ~(pageSize - 1);
    // MAP_FIXED replaces the pages in place, from the faulting one to the range's end: page 0x5000
    // with end 0x9000 covers 0x4000 bytes. Later reads there do not fault again.
    if (::mmap(reinterpret_cast<void*>(page), e - page, PROT_READ,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED) {
      // The reader cannot tell these zeros from file content, so Truncated has to be asked after
      // reading.
      g.truncated.store(true);
      return;
    }
  }
  // Not one of ours: as it would have been without us.
  if ((gPreviousBusAction.sa_flags & SA_SIGINFO) && gPreviousBusAction.sa_sigaction) {
    // SA_SIGINFO decides which of the two handler forms the earlier owner installed; calling the
    // other would pass the wrong arguments.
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
    // SA_NODEFER leaves SIGBUS unblocked inside the handler, so the raise in its last branch takes
    // effect at once.
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGBUS, &sa, &gPreviousBusAction) != 0) return -1;
    gHandlerInstalled = true;
  }
  for (int i = 0; i < kGuardedRanges; ++i) {
    if (gGuarded[i].begin.load() != 0) continue;
    gGuarded[i].truncated.store(false);
    gGuarded[i].end.store(end);
    // Stored last, because a begin other than 0 is what makes the handler look at the slot; end
    // must be right by then.
    gGuarded[i].begin.store(begin);
    return i;
  }
  return -1;
}

}  // namespace

size_t MappingGranularity() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }

bool Mapping::Map(int fd, size_t length, uint64_t offset) {
  if (length == 0) return false;
  // The offset has to be a multiple of MappingGranularity, or mmap refuses it.
  void* base = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(offset));
  if (base == MAP_FAILED) return false;
  const uintptr_t pageSize = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t b = reinterpret_cast<uintptr_t>(base);
  // The end is rounded up to a whole page, as the system maps it: begin 0x10000 and length 5000
  // give 0x12000, two pages of 4096.
  slot_ = GuardRange(b, (b + length + pageSize - 1) & ~(pageSize - 1));
  if (slot_ < 0) {  // no guard left for it: the caller reads it whole instead
    ::munmap(base, length);
    return false;
  }
  base_ = base;
  length_ = length;
  return true;
}

Mapping::~Mapping() {
  if (!base_) return;
  {
    std::lock_guard lock(gGuardedMutex);
    // Freed before the unmapping: afterwards the system may give these addresses to another
    // mapping, which the old slot would then cover.
    gGuarded[slot_].begin.store(0);
    gGuarded[slot_].end.store(0);
  }
  ::munmap(base_, length_);
}

void Mapping::Release() const {
  // Drops the pages from memory but keeps the mapping; the next read fetches them from the file
  // again.
  if (base_) (void)::madvise(base_, length_, MADV_DONTNEED);
}

bool Mapping::Truncated() const { return base_ && gGuarded[slot_].truncated.load(); }

}  // namespace engine::native
