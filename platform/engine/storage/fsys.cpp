#include "engine/storage/fsys.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "engine/base/worker.h"
#include "engine/storage/fileio.h"
#include "engine/storage/native.h"
#include "rtl/path.h"

namespace engine {

namespace {
Status Errno(const std::string& what, int e) { return Status::FromSystemError(what, e); }
// Created on first use, so it does not depend on the order in which static objects are set up.
// Empty means that the real file system serves.
std::shared_ptr<FileSystem>& Slot() {
  static std::shared_ptr<FileSystem> fs;
  return fs;
}

}  // namespace

void TakeOverAttributes(int fd, const FileAttributes& like, uint32_t mode, uint32_t ownerBits) {
  native::TakeOver(fd, like.uid, like.gid, mode | ownerBits);
}

const char* IoPointName(IoPoint p) {
  switch (p) {
    case IoPoint::kWrite: return "write";
    case IoPoint::kSync: return "fsync";
    case IoPoint::kClose: return "close";
    case IoPoint::kRename: return "rename";
    case IoPoint::kSyncFolder: return "folder fsync";
    case IoPoint::kLink: return "link";
  }
  return "?";
}

FileAttributes FileAttributes::Of(const std::string& path) {
  FileAttributes a;
  native::Stat st;
  if (!native::StatOf(path, st).ok()) return a;
  a.valid = true;
  a.uid = st.uid;
  a.gid = st.gid;
  a.mode = st.mode;
  a.atimeSec = st.atimeSec;
  a.atimeNsec = st.atimeNsec;
  a.mtimeSec = st.mtimeSec;
  a.mtimeNsec = st.mtimeNsec;
  return a;
}

// An override can refuse a step by its status, or let only part of a write through by lowering the
// length; the pointer is null for steps that are not writes.
Status FileSystem::Inject(IoPoint, const std::string&, size_t*) { return Status::OK(); }

Status FileSystem::WriteAll(int fd, const std::string& path, const uint8_t* data, size_t size,
                            uint64_t offset, bool positioned) {
  // At most 2 MiB a call. Measured here on 120 MB: in 4 MiB writes 0.03-0.29 s (now and then
  // several times slower), in 2 MiB writes 0.017 s; and a file written 2 MiB at a time (from a
  // multiple of it, as an appender writes) is cached in pieces the system maps 2 MiB at a time:
  // one pass of a reader over its mapping took 2-3 ms, 45-54 ms after 1 MiB writes.
  constexpr size_t kWriteChunk = size_t{2} << 20;
  size_t done = 0;
  while (done < size) {
    size_t want = std::min(size - done, kWriteChunk);
    if (Status s = Inject(IoPoint::kWrite, path, &want); !s.ok()) return s;
    if (want == 0) return Status::NoSpace(path + ": no space left on the device");
    size_t n = 0;
    const Status s = positioned ? native::WriteAt(fd, data + done, want, offset + done, n)
                                : native::Write(fd, data + done, want, n);
    if (!s.ok()) return Errno(path, s.systemError());
    if (n == 0) return Errno(path, ENOSPC);
    done += n;
  }
  return Status::OK();
}

Status FileSystem::CopyAll(int in, int out, const std::string& path, uint64_t size) {
  constexpr size_t kChunk = 8u << 20;
  bool inKernel = native::kCopiesInKernel;
  std::vector<uint8_t> buffer;
  uint64_t done = 0;
  while (done < size) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(size - done, kChunk));
    size_t n = 0;
    Status moved;
    if (inKernel) {
      if (Status s = Inject(IoPoint::kWrite, path, &want); !s.ok()) return s;
      if (want == 0) return Status::NoSpace(path + ": no space left on the device");
      moved = native::CopyRange(in, out, want, done, n);
      const int e = moved.systemError();
      if (!moved.ok() && (e == EXDEV || e == EINVAL || e == ENOSYS)) {
        inKernel = false;  // not between these files: through our memory
        continue;
      }
    } else {
      buffer.resize(std::min(want, size_t{1} << 20));
      moved = native::ReadAt(in, buffer.data(), buffer.size(), done, n);
      if (moved.ok() && n > 0)
        if (Status s = WriteAll(out, path, buffer.data(), n, done, true); !s.ok()) return s;
    }
    if (!moved.ok()) return Errno(path, moved.systemError());
    if (n == 0) return Status::IOError(path + ": the file being copied became shorter");
    done += n;
  }
  return Status::OK();
}

template <class Fill>
Status FileSystem::NewFile(const std::string& path, const FileAttributes* like, bool keepTimes,
                           Fill fill, Flush flush) {
  const bool take = like && like->valid;
  // Open for reading too: an appender reads back the pieces it wrote again, to hash them.
  int fd = -1;
  if (Status opened = native::Open(
          path,
          native::kRead | native::kWrite | native::kCreate | native::kExclusive | native::kNoFollow,
          fd, take ? 0600 : 0644);
      !opened.ok()) {
    // Somebody else's file (or link) in the place of ours: not ours to write, nor to remove.
    if (opened.systemError() == EEXIST)
      return Status::Untrusted(
          path +
          " exists already: a file this program did not make stands where it writes a new one");
    return Errno(path, opened.systemError());
  }
  auto fail = [&](Status s) {
    (void)native::Close(fd);
    (void)native::Remove(path);
    return s;
  };
  if (take) TakeOverAttributes(fd, *like, like->mode & 07777 & ~uint32_t{06000});  // no set-id bits
  if (Status s = fill(fd); !s.ok()) return fail(s);
  if (take && keepTimes)
    native::SetTimes(fd, like->atimeSec, like->atimeNsec, like->mtimeSec, like->mtimeNsec);
  if (flush == Flush::kNow || (flush == Flush::kStartWriteback && !native::kStartsWriteback)) {
    if (Status s = Inject(IoPoint::kSync, path, nullptr); !s.ok()) return fail(s);
    if (Status s = native::Sync(fd); !s.ok()) return fail(Errno(path, s.systemError()));
  } else if (flush == Flush::kStartWriteback) {
    native::StartWriteback(fd, 0, 0);
  }
  if (Status s = Inject(IoPoint::kClose, path, nullptr); !s.ok()) return fail(s);
  if (Status closed = native::Close(fd); !closed.ok()) {
    (void)native::Remove(path);
    return Errno(path, closed.systemError());
  }
  return Status::OK();
}

Status FileSystem::WriteNewFile(const std::string& path, ByteView bytes, const FileAttributes* like,
                                bool keepTimes) {
  return NewFile(path, like, keepTimes,
                 [&](int fd) { return WriteAll(fd, path, bytes.data(), bytes.size(), 0, false); });
}

// The thread that writes and hashes an appender's buffers behind it, one buffer at a time: the
// appender hands over a full buffer with its place in the file and takes back the one written
// before, so that filling the next overlaps the write (into the system's cache) of the last. A
// write that fails is said at the next hand-over, or when the appender waits for the thread; the
// file then fails as a whole, as it would have at once. Without a thread (one processor, or none
// can be started) the appender writes and hashes where the buffer is full.
struct FileSystem::Appender::Behind {
  Appender& a;
  std::optional<PieceHasher> hasher;
  std::mutex m;
  std::condition_variable cv;
  Bytes job;  // bytes being written, or written last
  uint64_t jobAt = 0;
  bool busy = false, stop = false;
  Status failed;  // the first write that failed
  Worker worker;

  Behind(Appender& appender, bool digest) : a(appender) {
    if (digest) hasher.emplace();
    (void)worker.Start([this](const WalkStop&) {
      Run();
      return Status::OK();
    });
  }
  ~Behind() {
    if (!worker.busy()) return;
    {
      std::lock_guard<std::mutex> l(m);
      stop = true;
    }
    cv.notify_all();
    (void)worker.Wait();
  }
  // Writes `n` bytes at `at` and hashes them: on the thread, or where there is none.
  Status Write(const uint8_t* data, size_t n, uint64_t at) {
    if (Status s = a.fs_.WriteAll(a.fd_, a.path_, data, n, at, true); !s.ok()) return s;
    a.Written(at, n);
    if (hasher) hasher->Add(data, n);
    return Status::OK();
  }
  void Run() {
    std::unique_lock<std::mutex> l(m);
    for (;;) {
      cv.wait(l, [&] { return busy || stop; });
      if (!busy) return;
      l.unlock();
      Status s = failed.ok() ? Write(job.data(), job.size(), jobAt) : Status::OK();
      l.lock();
      if (!s.ok()) failed = s;
      busy = false;
      cv.notify_all();
    }
  }
  // Takes `bytes` (the file's next ones, at `at`), giving back in their place the buffer written
  // before; a write that failed since comes back instead. Without a thread they are written here.
  Status Post(Bytes& bytes, uint64_t at) {
    if (!worker.busy()) return Write(bytes.data(), bytes.size(), at);
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return !busy; });
    if (!failed.ok()) return failed;
    job.swap(bytes);
    jobAt = at;
    busy = true;
    cv.notify_all();
    return Status::OK();
  }
  // Until the thread is idle (what it was given is in the file, and the hasher is the caller's);
  // how its writes went.
  Status Wait() {
    if (!worker.busy()) return Status::OK();
    std::unique_lock<std::mutex> l(m);
    cv.wait(l, [&] { return !busy; });
    return failed;
  }
};

FileSystem::Appender::Appender(FileSystem& fs, int fd, const std::string& path, size_t bufferSize,
                               bool digest, bool writeBehind)
    : fs_(fs),
      fd_(fd),
      path_(path),
      capacity_(std::max<size_t>(bufferSize, 1)),
      writeBehind_(writeBehind && native::kStartsWriteback) {
  buffer_.reserve(capacity_);
  behind_ = std::make_unique<Behind>(*this, digest);
}

// Bytes still in the buffer are not written here; Finish does that. The destructor is defined at
// this point because unique_ptr needs the complete Hashing type.
FileSystem::Appender::~Appender() = default;

Status FileSystem::Appender::Append(ByteView bytes) {
  const uint8_t* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    if (buffer_.empty() && left >= capacity_) {
      // A piece as large as the buffer goes straight to the file, after what went before it.
      if (Status s = behind_->Wait(); !s.ok()) return s;
      if (Status s = behind_->Write(p, left, written_); !s.ok()) return s;
      written_ += left;
      return Status::OK();
    }
    const size_t take = std::min(left, capacity_ - buffer_.size());
    buffer_.insert(buffer_.end(), p, p + take);
    p += take;
    left -= take;
    if (buffer_.size() == capacity_)
      if (Status s = Flush(); !s.ok()) return s;
  }
  return Status::OK();
}

Status FileSystem::Appender::Flush() {
  if (buffer_.empty()) return Status::OK();
  const size_t n = buffer_.size();
  if (Status s = behind_->Post(buffer_, written_); !s.ok()) return s;
  buffer_.reserve(capacity_);  // the buffer given back (written before) may be new
  written_ += n;
  buffer_.clear();
  return Status::OK();
}

void FileSystem::Appender::Written(uint64_t offset, size_t n) {
  if (writeBehind_) native::StartWriteback(fd_, offset, n);
}

// Every write of an appender names its offset, so that the file's position (which a positioned
// write moves on Windows) never matters.
Status FileSystem::Appender::Overwrite(uint64_t offset, ByteView bytes) {
  if (offset > size() || bytes.size() > size() - offset)
    return Status::InvalidArgument(path_ + ": an overwrite past the end of what was appended");
  const size_t inFile =
      offset < written_ ? static_cast<size_t>(std::min<uint64_t>(bytes.size(), written_ - offset))
                        : 0;
  if (inFile > 0) {
    // The bytes handed to the thread land first, so that they do not land over these.
    if (Status s = behind_->Wait(); !s.ok()) return s;
    if (Status s = fs_.WriteAll(fd_, path_, bytes.data(), inFile, offset, true); !s.ok()) return s;
    if (behind_->hasher)
      for (uint64_t piece = offset / PieceHasher::kPiece;
           piece <= (offset + inFile - 1) / PieceHasher::kPiece; ++piece)
        if (rewritten_.empty() || rewritten_.back() != piece) rewritten_.push_back(piece);
  }
  if (inFile < bytes.size())
    std::memcpy(buffer_.data() + (offset + inFile - written_), bytes.data() + inFile,
                bytes.size() - inFile);
  return Status::OK();
}

Status FileSystem::Appender::Finish(FileDigest* digest) {
  if (Status s = Flush(); !s.ok()) return s;
  if (Status s = behind_->Wait(); !s.ok()) return s;
  if (!behind_->hasher || !digest) return Status::OK();
  PieceHasher& hasher = *behind_->hasher;
  std::sort(rewritten_.begin(), rewritten_.end());
  rewritten_.erase(std::unique(rewritten_.begin(), rewritten_.end()), rewritten_.end());
  Bytes piece(rewritten_.empty() ? 0 : PieceHasher::kPiece);
  for (const uint64_t p : rewritten_) {
    const uint64_t at = p * PieceHasher::kPiece;
    const size_t n = static_cast<size_t>(std::min<uint64_t>(PieceHasher::kPiece, written_ - at));
    const long got = ReadFullyAt(fd_, piece.data(), n, at);
    if (got < 0) return Errno(path_, errno);
    if (got != static_cast<long>(n))
      return Status::IOError(path_ + ": the file became shorter while it was written");
    hasher.Replace(p, ByteView(piece.data(), n));
  }
  *digest = hasher.Finish();
  return Status::OK();
}

Status FileSystem::WriteNewFileBy(const std::string& path,
                                  const std::function<Status(Appender&)>& produce,
                                  const FileAttributes* like, size_t bufferSize, FileDigest* digest,
                                  Keep keep) {
  return NewFile(
      path, like, false,
      [&](int fd) {
        Appender out(*this, fd, path, bufferSize, digest != nullptr, keep == Keep::kFlushed);
        if (Status s = produce(out); !s.ok()) return s;
        return out.Finish(digest);
      },
      keep == Keep::kScratch ? Flush::kNone : Flush::kNow);
}

Status FileSystem::CopyNewFile(const std::string& from, const std::string& path,
                               const FileAttributes* like, bool keepTimes, bool durable) {
  int in = -1;
  if (Status opened = native::Open(from, native::kRead | native::kNoFollow | native::kNoBlock, in);
      !opened.ok()) {
    const int e = opened.systemError();
    if (e == ELOOP || e == ENXIO) return CheckRegularFile(from);
    return e == ENOENT ? Status::NotFound(from + ": no such file") : Errno(from, e);
  }
  native::Stat st;
  if (Status stat = native::StatOf(in, st); !stat.ok() || !st.regular) {
    const int e = stat.systemError();
    (void)native::Close(in);
    const Status why = CheckRegularFile(from);
    return !why.ok() ? why : Errno(from, e);
  }
  const Status s = NewFile(
      path, like, keepTimes,
      [&](int fd) {
        if (Status c = CopyAll(in, fd, path, st.size); !c.ok()) return c;
        native::Stat now;
        if (native::StatOf(in, now).ok() && now.size != st.size)
          return Status::IOError(from + ": the file changed size while it was copied");
        return Status::OK();
      },
      durable ? Flush::kNow : Flush::kStartWriteback);
  (void)native::Close(in);
  return s;
}

Status FileSystem::Rename(const std::string& from, const std::string& to) {
  if (Status s = Inject(IoPoint::kRename, from, nullptr); !s.ok()) return s;
  if (Status r = native::Rename(from, to); !r.ok())
    return Errno(from + " -> " + to, r.systemError());
  return Status::OK();
}

Status FileSystem::Link(const std::string& from, const std::string& to) {
  if (Status s = Inject(IoPoint::kLink, to, nullptr); !s.ok()) return s;
  if (Status l = native::Link(from, to); !l.ok()) return Errno(from + " -> " + to, l.systemError());
  return Status::OK();
}

Status FileSystem::RenameNoReplace(const std::string& from, const std::string& to) {
  if (Status s = Inject(IoPoint::kRename, from, nullptr); !s.ok()) return s;
  const Status r = native::RenameNoReplace(from, to);
  if (r.ok()) return Status::OK();
  if (r.systemError() == EEXIST) return Status::InvalidArgument(to + " exists already");
  return Errno(from + " -> " + to, r.systemError());
}

Status FileSystem::Remove(const std::string& path) {
  if (Status r = native::Remove(path); !r.ok() && r.systemError() != ENOENT)
    return Errno(path, r.systemError());
  return Status::OK();
}

Status FileSystem::SyncFile(const std::string& path) {
  // Read access is enough to flush a file here (a backup can be read-only, as its original).
  int fd = -1;
  if (Status opened = native::Open(path,
                                   (native::kStartsWriteback ? native::kRead : native::kWrite) |
                                       native::kNoFollow | native::kNoBlock,
                                   fd);
      !opened.ok())
    return Errno(path, opened.systemError());
  if (native::Stat st; !native::StatOf(fd, st).ok() || !st.regular) {
    (void)native::Close(fd);
    return Status::NotATable(path + " is not a regular file");
  }
  Status s = Inject(IoPoint::kSync, path, nullptr);
  if (s.ok()) {
    if (Status synced = native::Sync(fd); !synced.ok()) s = Errno(path, synced.systemError());
  }
  (void)native::Close(fd);
  return s;
}

Status FileSystem::SyncFolder(const std::string& folder) {
  const std::string f = folder.empty() ? "." : folder;
  if (Status s = Inject(IoPoint::kSyncFolder, f, nullptr); !s.ok()) return s;
  if (Status s = native::SyncFolder(f); !s.ok()) return Errno(f, s.systemError());
  return Status::OK();
}

// The reference to an installed object holds only while SetFileSystem does not replace it.
FileSystem& Files() {
  static FileSystem real;
  auto& s = Slot();
  return s ? *s : real;
}

// A null pointer brings the real file system back.
void SetFileSystem(std::shared_ptr<FileSystem> fs) { Slot() = std::move(fs); }

Status FaultyFileSystem::Inject(IoPoint point, const std::string& path, size_t* length) {
  std::lock_guard<std::mutex> one(stepping_);
  const int64_t step = steps++;
  lastPoint = point;
  if (point == IoPoint::kWrite && byteBudget >= 0) {
    if (byteBudget == 0) return Status::NoSpace(path + ": no space left on the device");
    if (static_cast<int64_t>(*length) > byteBudget) *length = static_cast<size_t>(byteBudget);
    byteBudget -= static_cast<int64_t>(*length);
  }
  if (step != failAt) return Status::OK();
  switch (kind) {
    case Kind::kNoSpace: return Status::NoSpace(path + ": no space left on the device (injected)");
    case Kind::kIOError: return Status::IOError(path + ": input/output error (injected)");
    case Kind::kShortWrite:
      if (point == IoPoint::kWrite && *length > 1) {
        *length /= 2;    // this write goes half way,
        failAt = steps;  // and the next step of the layer fails
        kind = Kind::kNoSpace;
        return Status::OK();
      }
      return Status::NoSpace(path + ": no space left on the device (injected)");
  }
  return Status::OK();
}

}  // namespace engine
