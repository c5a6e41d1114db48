// The door's files (pinned.h), as both systems hold them: a descriptor read and written at
// offsets, each step through the file layer.
#include "engine/storage/pinned.h"

#include <atomic>
#include <cerrno>
#include <cstring>

#include "engine/storage/native.h"

namespace engine {

const char* EntryKindName(Entry::Kind kind) {
  switch (kind) {
    case Entry::Kind::kNone: return "nothing";
    case Entry::Kind::kRegular: return "a regular file";
    case Entry::Kind::kFolder: return "a folder";
    case Entry::Kind::kLink: return "a symbolic link";
    case Entry::Kind::kPipe: return "a pipe (FIFO)";
    case Entry::Kind::kOther: return "a socket or a device";
  }
  return "?";
}

bool TrustedOwner(uint32_t uid, uint32_t tableOwner) {
  return uid == 0 || uid == native::UserId() || uid == tableOwner;
}

std::string ShortStem(const std::string& name) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  static const char kHex[] = "0123456789abcdef";
  std::string s = "~";
  for (int i = 60; i >= 0; i -= 4) s += kHex[(h >> i) & 15];
  return s;
}

std::string TemporaryFileName(const std::string& name) {
  static std::atomic<unsigned> counter{0};
  const std::string tail =
      "." + std::to_string(native::ProcessId()) + "." + std::to_string(counter++) + ".tmp";
  const std::string full = ".~" + name + tail;
  return full.size() <= kMaxFileName ? full : ".~" + ShortStem(name) + tail;
}

// ---- What both systems' folders do alike ------------------------------------------------------

Status PinnedFolder::MakeTemporary(const std::string& forName, const FileAttributes* like,
                                   HeldFile& out) const {
  return MakeFile(TemporaryFileName(forName), like, out);
}

Status PinnedFolder::RemoveHeld(const HeldFile& file) const {
  return RemoveFile(file.name_, file.entry_.identity);
}

// ---- HeldFile ----------------------------------------------------------------------------------

HeldFile::~HeldFile() {
  if (fd_ >= 0) (void)native::Close(fd_);
}

HeldFile::HeldFile(HeldFile&& o) noexcept
    : fd_(o.fd_),
      name_(std::move(o.name_)),
      path_(std::move(o.path_)),
      entry_(o.entry_),
      handle_(o.handle_) {
  o.fd_ = -1;
  o.handle_ = nullptr;
}

HeldFile& HeldFile::operator=(HeldFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) (void)native::Close(fd_);
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    path_ = std::move(o.path_);
    entry_ = o.entry_;
    handle_ = o.handle_;
    o.fd_ = -1;
    o.handle_ = nullptr;
  }
  return *this;
}

Status HeldFile::ReadAt(uint64_t offset, size_t n, uint8_t* out, size_t& got) const {
  got = 0;
  if (fd_ < 0) return Status::InvalidArgument(path_ + ": no file is held");
  const long r = ReadFullyAt(fd_, out, n, offset);
  if (r < 0) return Status::FromSystemError(path_, errno);
  got = static_cast<size_t>(r);
  return Status::OK();
}

Status HeldFile::ReadAll(Bytes& out, uint64_t limit) const {
  uint64_t size = 0;
  if (Status s = Size(size); !s.ok()) return s;
  if (size > limit)
    return Status::Untrusted(path_ + " is larger (" + std::to_string(size) +
                             " bytes) than such a file of this program can be");
  out.resize(static_cast<size_t>(size));
  size_t got = 0;
  if (Status s = ReadAt(0, out.size(), out.data(), got); !s.ok()) return s;
  out.resize(got);  // a file that shrank while it was read
  return Status::OK();
}

Status HeldFile::WriteAt(uint64_t offset, ByteView bytes) {
  if (fd_ < 0) return Status::InvalidArgument(path_ + ": no file is held");
  return Files().WriteAll(fd_, path_, bytes.data(), bytes.size(), offset, true);
}

Status HeldFile::Truncate(uint64_t size) {
  if (fd_ < 0) return Status::InvalidArgument(path_ + ": no file is held");
  const Status s = native::Truncate(fd_, size);
  return s.ok() ? s : Status::FromSystemError(path_, s.systemError());
}

Status HeldFile::Sync() {
  if (fd_ < 0) return Status::InvalidArgument(path_ + ": no file is held");
  if (Status s = Files().Step(IoPoint::kSync, path_); !s.ok()) return s;
  const Status synced = native::Sync(fd_);
  return synced.ok() ? synced : Status::FromSystemError(path_, synced.systemError());
}

Status HeldFile::Size(uint64_t& size) const {
  native::Stat st;
  if (fd_ < 0) return Status::FromSystemError(path_, EBADF);
  if (Status s = native::StatOf(fd_, st); !s.ok())
    return Status::FromSystemError(path_, s.systemError());
  size = st.size;
  return Status::OK();
}

Status HeldFile::Digest(FileDigest& out, DigestForm form) const {
  if (fd_ < 0 || !DigestOfDescriptor(fd_, out, form))
    return Status::IOError(path_ + ": the file cannot be read");
  return Status::OK();
}

Status HeldFile::Close() {
  if (fd_ < 0) return Status::OK();
  Status s = Files().Step(IoPoint::kClose, path_);
  const int fd = fd_;
  fd_ = -1;
  handle_ = nullptr;
  if (Status closed = native::Close(fd); !closed.ok() && s.ok())
    s = Status::FromSystemError(path_, closed.systemError());
  return s;
}

}  // namespace engine
