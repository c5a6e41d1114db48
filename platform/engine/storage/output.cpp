// Outputs at the paths the user names (output.h), through the door's folders and files.
#include "engine/storage/output.h"

#include <cerrno>
#include <cstdio>

#include "engine/storage/native.h"
#include "engine/storage/pinned.h"
#include "engine/storage/replace.h"
#include "rtl/path.h"

#ifdef _WIN32
#include <io.h>
#endif

namespace engine {

namespace {
// Refuses what stands at an output's name, unless it is nothing (or, with `replace`, a regular
// file).
Status Refusal(const std::string& target, const Entry& e, bool replace) {
  if (!e.exists()) return Status::OK();
  if (e.regular())
    return replace ? Status::OK() : Status::InvalidArgument(target + " exists already");
  return Status::NotATable(target + " is " + EntryKindName(e.kind) +
                           ", and an output is written only to a new file or in place of a "
                           "regular one");
}

// Temporary files of this name that an earlier run of ours left (a kill, a crash), their process
// gone: regular files of our own with one name.
void RemoveAbandoned(const PinnedFolder& folder, const std::string& name) {
  std::vector<std::string> names;
  if (!folder.List(names)) return;
  const std::string a = ".~" + name + ".", b = ".~" + ShortStem(name) + ".";
  for (const auto& n : names) {
    if (n.rfind(a, 0) != 0 && n.rfind(b, 0) != 0) continue;
    const long pid = TemporaryFileOwner(n);
    if (pid <= 0 || native::ProcessRuns(pid)) continue;
    // Exactly this name's: what lies between the prefix and the process id is nothing.
    const size_t prefix = n.rfind(a, 0) == 0 ? a.size() : b.size();
    if (n.compare(prefix, std::to_string(pid).size() + 1, std::to_string(pid) + ".") != 0) continue;
    Entry e;
    if (!folder.Look(n, e).ok() || !e.regular() || e.links != 1 || e.uid != native::UserId())
      continue;
    (void)folder.RemoveFile(n, e.identity);
  }
}
}  // namespace

// ---- OutputFile --------------------------------------------------------------------------------

OutputFile::OutputFile() = default;

OutputFile::~OutputFile() {
  if (stream_) std::fclose(stream_);
  if (file_ && file_->held())
    (void)folder_->RemoveHeld(*file_);
  else if (!lentName_.empty())
    (void)folder_->RemoveFile(lentName_, lent_);  // only while it is still the file made
  file_.reset();
}

Status OutputFile::Open(const std::string& target, bool replace) {
  target_ = target;
  replace_ = replace;
  name_ = rtl::ExtractFileName(target);
  if (name_.empty() || name_ == "." || name_ == "..")
    return Status::InvalidArgument(target + " names no file");
  if (Status s = PinnedFolder::OpenPath(rtl::ExtractFilePath(target), folder_); !s.ok()) return s;
  Entry e;
  if (Status s = folder_->Look(name_, e); !s.ok()) return s;
  if (Status s = Refusal(target, e, replace); !s.ok()) return s;
  RemoveAbandoned(*folder_, name_);
  file_ = std::make_unique<HeldFile>();
  return folder_->MakeTemporary(name_, nullptr, *file_);
}

std::FILE* OutputFile::Stream() {
  if (stream_ || !file_ || !file_->held()) return stream_;
  // Over a second descriptor of the same open file, so that closing the stream leaves the held
  // one to put the file in place with.
  int fd = -1;
  if (!native::Duplicate(file_->fd(), fd).ok()) return nullptr;
#ifdef _WIN32
  stream_ = _fdopen(fd, "wb");
#else
  stream_ = fdopen(fd, "wb");
#endif
  if (!stream_) (void)native::Close(fd);
  return stream_;
}

std::string OutputFile::ioPath() {
  if (!file_ || !file_->held()) return lentName_.empty() ? "" : folder_->path() + lentName_;
#ifndef _WIN32
  static const bool procFd = native::Exists("/proc/self/fd");
  if (procFd) return "/proc/self/fd/" + std::to_string(file_->fd());
#endif
  lentName_ = file_->name();
  lent_ = file_->entry().identity;
  const std::string path = file_->path();
  (void)file_->Close();
  return path;
}

// A failure of the temporary file, told of the output it becomes.
Status OutputFile::Named(const Status& s) const {
  if (s.ok() || !file_) return s;
  const std::string& temp = file_->path();
  std::string m = s.message();
  for (size_t at; !temp.empty() && (at = m.find(temp)) != std::string::npos;)
    m.replace(at, temp.size(), target_);
  return s.Reworded(m);
}

Status OutputFile::ReadAt(uint64_t offset, size_t n, uint8_t* out, size_t& got) const {
  return Named(file_->ReadAt(offset, n, out, got));
}
Status OutputFile::WriteAt(uint64_t offset, ByteView bytes) {
  return Named(file_->WriteAt(offset, bytes));
}
Status OutputFile::Truncate(uint64_t size) { return Named(file_->Truncate(size)); }
Status OutputFile::Sync() { return Named(file_->Sync()); }
Status OutputFile::Size(uint64_t& size) const { return Named(file_->Size(size)); }

Status OutputFile::Commit() {
  if (file_ && !file_->held() && !lentName_.empty()) {
    // Taken up again from the library it was lent to: the very file made, or nothing.
    HeldFile again;
    Status s = folder_->OpenFile(lentName_, PinnedFolder::Access::kReadWrite, again);
    if (s.ok() && !SameFile(again.entry().identity, lent_))
      s = Status::Untrusted(again.path() + " is no longer the file that was written");
    if (!s.ok()) return Named(s);
    *file_ = std::move(again);
    lentName_.clear();
  }
  if (!file_ || !file_->held()) return Status::InvalidArgument(target_ + ": nothing to put there");
  Status s;
  if (stream_) {
    if (std::fflush(stream_) != 0 || std::ferror(stream_))
      s = Status::FromSystemError(target_, errno ? errno : EIO);
    if (std::fclose(stream_) != 0 && s.ok()) s = Status::FromSystemError(target_, errno);
    stream_ = nullptr;
  }
  if (s.ok()) s = Named(file_->Sync());
  if (s.ok()) s = folder_->PutInPlace(*file_, name_, replace_);
  if (s.ok()) s = file_->Close();
  if (!s.ok()) {
    (void)folder_->RemoveHeld(*file_);
    file_.reset();
    return s;
  }
  file_.reset();
  (void)folder_->Sync();
  return Status::OK();
}

// ---- OutputFolder ------------------------------------------------------------------------------

OutputFolder::OutputFolder() = default;
OutputFolder::~OutputFolder() = default;

const std::string& OutputFolder::path() const { return folder_->path(); }
std::string OutputFolder::ioPath() const { return folder_->ioPath(); }

Status OutputFolder::Open(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 &&
         rtl::kPlatformSeparators.dirSeparators.find(p.back()) != std::string_view::npos)
    p.pop_back();
  const std::string parent = rtl::ExtractFilePath(p), name = rtl::ExtractFileName(p);
  if (name.empty() || name == "." || name == "..") return PinnedFolder::OpenPath(p, folder_);
  // The folders on the way are the user's path; the last one is opened as itself below them.
  native::Stat st;
  if (!parent.empty() && !native::StatOf(parent, st).ok()) {
    OutputFolder above;
    if (Status s = above.Open(parent); !s.ok()) return s;
  }
  std::unique_ptr<PinnedFolder> up;
  if (Status s = PinnedFolder::OpenPath(parent, up); !s.ok()) return s;
  Entry e;
  if (Status s = up->Look(name, e); !s.ok()) return s;
  if (!e.exists()) {
    const Status made = native::MakeFolder(up->ioPath() + name, 0777);
    if (!made.ok() && made.systemError() != EEXIST)
      return Status::FromSystemError(up->path() + name, made.systemError());
  }
  return PinnedFolder::Open(*up, name, {.anyOwner = true}, folder_);
}

Status OutputFolder::Write(const std::string& name, ByteView bytes, bool replace,
                           std::string& written) {
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  for (int k = 1; k < 100000; ++k) {
    const std::string n = k == 1 ? name : stem + "-" + std::to_string(k) + ext;
    Entry e;
    if (Status s = folder_->Look(n, e); !s.ok()) return s;
    if (e.exists() && !(replace && e.regular())) continue;  // taken: the next free name
    HeldFile file;
    Status s =
        e.exists() ? folder_->MakeTemporary(n, nullptr, file) : folder_->MakeFile(n, nullptr, file);
    if (s.IsUntrusted() && !e.exists()) continue;  // made by somebody else meanwhile
    if (s.ok()) s = file.WriteAt(0, bytes);
    if (s.ok() && e.exists()) s = folder_->PutInPlace(file, n, true);
    if (s.ok()) s = file.Close();
    if (!s.ok()) {
      if (file.entry().exists()) (void)folder_->RemoveFile(file.name(), file.entry().identity);
      return s;
    }
    written = n;
    return Status::OK();
  }
  return Status::IOError(folder_->path() + name + ": no free name for the file");
}

}  // namespace engine
