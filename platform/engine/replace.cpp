/*
 * Changes the files of a table family so that an interrupted change can be finished or undone.
 * ReplaceFamily swaps whole files through temporaries, a text journal and renames; WriteRegions
 * patches bytes in place behind a binary redo journal. Both leave the journal behind when applying
 * fails, so that RecoverReplacement can run the same Apply or ApplyRegions step again. None of
 * these functions takes a TableLock, so keeping other writers out is up to the caller.
 */
#include "engine/replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/fsys.h"
#include "rtl/path.h"

namespace engine {

std::string JournalPath(const std::string& tablePath) {
  return rtl::ExtractFilePath(tablePath) + ".~" + rtl::ExtractFileName(tablePath) + ".replace";
}

namespace {
// File names in a journal are written with their length first, so any byte may appear in them.
std::string Field(const std::string& s) { return std::to_string(s.size()) + ":" + s; }
// Reads what Field wrote: 5:T1.DB gives n = 5 and then exactly those five bytes. The cap of 4096
// keeps a damaged length from asking for a huge buffer, and a read that comes up short returns
// false.
bool ReadField(std::istream& in, std::string& out) {
  size_t n = 0;
  char colon = 0;
  if (!(in >> n) || !in.get(colon) || colon != ':' || n > 4096) return false;
  out.resize(n);
  return static_cast<bool>(in.read(out.data(), static_cast<std::streamsize>(n)));
}

struct Journal {
  std::vector<std::pair<std::string, std::string>> renames;  // temp -> final (names in the folder)
  std::vector<std::string> removes;
};

std::string Encode(const Journal& j) {
  std::string s = "pxjournal 1\n";
  for (const auto& [t, f] : j.renames) s += "R " + Field(t) + " " + Field(f) + "\n";
  for (const auto& d : j.removes) s += "D " + Field(d) + "\n";
  s += "end\n";
  return s;
}

// Succeeds only on reaching the end line, so a journal cut off before it is rejected. By then j
// may already hold some entries, which the caller must not use.
bool Decode(const std::string& text, Journal& j) {
  std::istringstream in(text);
  std::string magic, version;
  if (!(in >> magic >> version) || magic != "pxjournal" || version != "1") return false;
  std::string tag;
  while (in >> tag) {
    if (tag == "end") return true;
    if (tag == "R") {
      std::string t, f;
      in.get();
      if (!ReadField(in, t)) return false;
      in.get();
      if (!ReadField(in, f)) return false;
      j.renames.push_back({t, f});
    } else if (tag == "D") {
      std::string d;
      in.get();
      if (!ReadField(in, d)) return false;
      j.removes.push_back(d);
    } else {
      return false;
    }
  }
  return false;  // no "end": the journal itself was not finished
}

bool Exists(const std::string& p) { return ::access(p.c_str(), F_OK) == 0; }

// Can be run again after stopping halfway: a temporary that is still there is renamed, and one
// that is gone while the final name exists counts as already renamed. When both are missing the
// new file is lost.
Status Apply(const std::string& folder, const Journal& j) {
  for (const auto& [t, f] : j.renames) {
    if (Exists(folder + t)) {
      if (Status s = Files().Rename(folder + t, folder + f); !s.ok()) return s;
    } else if (!Exists(folder + f)) {
      return Status::Corruption("the replacement lost " + t);
    }
  }
  for (const auto& d : j.removes)
    if (Status s = Files().Remove(folder + d); !s.ok()) return s;
  // The folder is flushed before the caller deletes the journal; otherwise a crash could lose the
  // renames with nothing left to redo them.
  return Files().SyncFolder(folder);
}
}  // namespace

Status ReplaceFamily(const std::string& tablePath, const FamilyImage& image, const std::vector<std::string>& obsolete) {
  const std::string folder = rtl::ExtractFilePath(tablePath);
  Journal j;
  auto dropTemps = [&] {
    for (const auto& [t, f] : j.renames) (void)Files().Remove(folder + t);
  };
  for (const auto& [name, bytes] : image.files) {
    const std::string tmp = TemporaryName(folder, name);
    const std::string tmpName = rtl::ExtractFileName(tmp);
    // Recorded before the write, so that dropTemps also covers a file that was only partly
    // written.
    j.renames.push_back({tmpName, name});
    if (Status s = Files().WriteNewFile(tmp, bytes); !s.ok()) {
      dropTemps();
      return s;
    }
  }
  for (const auto& o : obsolete) {
    bool kept = false;
    // A name that is also in the new image must stay off the removal list: removals run after the
    // renames and would delete the file just put in place.
    for (const auto& [name, bytes] : image.files) kept = kept || name == o;
    if (!kept) j.removes.push_back(o);
  }
  const std::string journal = JournalPath(tablePath);
  const std::string text = Encode(j);
  (void)Files().Remove(journal);
  if (Status s = Files().WriteNewFile(journal, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
      !s.ok()) {
    (void)Files().Remove(journal);
    dropTemps();
    return s;
  }
  if (Status s = Apply(folder, j); !s.ok()) return s;  // the journal stays: recovery finishes it
  return Files().Remove(journal);
}

std::string RedoPath(const std::string& tablePath) {
  return rtl::ExtractFilePath(tablePath) + ".~" + rtl::ExtractFileName(tablePath) + ".redo";
}

namespace {
constexpr char kRedoMagic[] = "pxredo1\n";
uint64_t Fnv(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}
void Put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
// Layout: magic, then per region u64 name length, name, u64 offset, u64 length, bytes; then
// u64 0xFFFFFFFFFFFFFFFF and the FNV-1a hash of everything before it.
Bytes EncodeRedo(const std::vector<RegionWrite>& writes) {
  Bytes b(kRedoMagic, kRedoMagic + sizeof kRedoMagic - 1);
  for (const auto& w : writes) {
    Put64(b, w.file.size());
    b.insert(b.end(), w.file.begin(), w.file.end());
    Put64(b, w.offset);
    Put64(b, w.bytes.size());
    b.insert(b.end(), w.bytes.begin(), w.bytes.end());
  }
  Put64(b, ~uint64_t{0});
  Put64(b, Fnv(b.data(), b.size()));
  return b;
}
// Accepts only a journal whose hash and end marker both check out. The smallest is 24 bytes: 8 of
// magic, 8 of marker and 8 of hash. After a false return, out may hold some regions.
bool DecodeRedo(const Bytes& b, std::vector<RegionWrite>& out) {
  const size_t m = sizeof kRedoMagic - 1;
  if (b.size() < m + 16 || std::memcmp(b.data(), kRedoMagic, m) != 0) return false;
  if (Fnv(b.data(), b.size() - 8) != Get64(&b[b.size() - 8])) return false;
  size_t p = m;
  while (p + 8 <= b.size() - 8) {
    const uint64_t n = Get64(&b[p]);
    p += 8;
    if (n == ~uint64_t{0}) return p == b.size() - 8;
    if (n > 4096 || p + n + 16 > b.size()) return false;
    RegionWrite w;
    w.file.assign(reinterpret_cast<const char*>(&b[p]), n);
    p += n;
    w.offset = Get64(&b[p]);
    const uint64_t len = Get64(&b[p + 8]);
    p += 16;
    // Compared by subtraction because p + len could overflow; p is at most b.size() after the
    // check on n.
    if (len > b.size() - p) return false;
    w.bytes.assign(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(p + len));
    p += len;
    out.push_back(std::move(w));
  }
  return false;
}
// One flushed write per file.
Status ApplyRegions(const std::string& folder, const std::vector<RegionWrite>& writes) {
  std::map<std::string, std::vector<std::pair<uint64_t, ByteView>>> byFile;
  for (const auto& w : writes) byFile[w.file].push_back({w.offset, ByteView(w.bytes)});
  for (const auto& [file, regions] : byFile)
    if (Status s = Files().WriteAtMany(folder + file, regions); !s.ok()) return s;
  return Status::OK();
}
}  // namespace

Status WriteRegions(const std::string& tablePath, const std::vector<RegionWrite>& writes) {
  const std::string folder = rtl::ExtractFilePath(tablePath);
  for (const auto& w : writes)
    if (w.file.find('/') != std::string::npos) return Status::InvalidArgument("a region names a file outside the folder");
  const std::string redo = RedoPath(tablePath);
  const Bytes journal = EncodeRedo(writes);
  (void)Files().Remove(redo);
  if (Status s = Files().WriteNewFile(redo, journal); !s.ok()) {
    (void)Files().Remove(redo);
    return s;
  }
  if (Status s = ApplyRegions(folder, writes); !s.ok()) return s;  // the journal stays: recovery finishes it
  return Files().Remove(redo);
}

// Applies the redo journal first, then the replacement journal, then sweeps up temporaries. A
// writer still at work on the family would lose its files to that sweep, so none may be running.
Status RecoverReplacement(const std::string& tablePath) {
  const std::string folder = rtl::ExtractFilePath(tablePath);
  {
    Bytes redo;
    std::ifstream rin(RedoPath(tablePath), std::ios::binary);
    if (rin) {
      redo.assign(std::istreambuf_iterator<char>(rin), std::istreambuf_iterator<char>());
      rin.close();
      std::vector<RegionWrite> writes;
      // A redo journal that does not decode is just removed: WriteRegions touches the family only
      // after the whole journal was written.
      if (DecodeRedo(redo, writes))
        if (Status s = ApplyRegions(folder, writes); !s.ok()) return s;
      if (Status s = Files().Remove(RedoPath(tablePath)); !s.ok()) return s;
    }
  }
  const std::string journal = JournalPath(tablePath);
  std::ifstream in(journal, std::ios::binary);
  if (in) {
    std::stringstream ss;
    ss << in.rdbuf();
    Journal j;
    if (Decode(ss.str(), j)) {
      // An error returns before the sweep below, because the temporaries are still needed to
      // finish the renames next time.
      if (Status s = Apply(folder, j); !s.ok()) return s;
    }
    // A journal without its end was never finished: the old family stands as it was.
    if (Status s = Files().Remove(journal); !s.ok()) return s;
  }
  // Temporary files of a replacement or a write that never got so far.
  const std::string prefix = ".~";
  const std::string table = rtl::ExtractFileName(tablePath);
  const size_t dot = table.rfind('.');
  // For ORDERS.DB the stem is ORDERS, so .~ORDERS.PX.1.tmp is swept up along with the table's own
  // leftovers, while .~ORDERS.DB.redo lacks the .tmp ending and is passed over.
  const std::string stem = dot == std::string::npos ? table : table.substr(0, dot);
  if (DIR* d = opendir(folder.empty() ? "." : folder.c_str())) {
    std::vector<std::string> stale;
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.rfind(prefix + stem + ".", 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".tmp") == 0) stale.push_back(n);
    }
    closedir(d);
    for (const auto& n : stale) (void)Files().Remove(folder + n);
  }
  return Status::OK();
}

// F_GETLK only asks whether a write lock on the whole file would conflict and takes nothing. flock
// has no such query, so that lock is tried without waiting and released at once. A file that
// cannot be opened counts as not locked.
bool LockedByAnotherProcess(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool locked = false;
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  if (::fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK) locked = true;
  if (!locked) {
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) locked = errno == EWOULDBLOCK;
    else ::flock(fd, LOCK_UN);
  }
  ::close(fd);
  return locked;
}

// fd_ is set only after every step succeeded, so Locked() and the destructor need no other flag.
// The constructor does not wait for a lock: a caller that wants to wait has to try again with a
// new object.
TableLock::TableLock(const std::string& tablePath) {
  if (LockedByAnotherProcess(tablePath)) {
    why_ = "another process holds a lock on " + tablePath;
    return;
  }
  const int fd = ::open(tablePath.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    why_ = tablePath + ": " + std::strerror(errno);
    return;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    why_ = "another process holds a lock on " + tablePath;
    ::close(fd);
    return;
  }
  fd_ = fd;
}

TableLock::~TableLock() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
  }
}

}  // namespace engine
