#include "engine/storage/replace.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include "engine/storage/fileio.h"
#include "engine/storage/fsys.h"
#include "engine/storage/native.h"
#include "rtl/path.h"

namespace engine {

const Bytes* FamilyImage::Find(const std::string& name) const {
  for (const auto& [n, b] : files)
    if (n == name) return &b;
  return nullptr;
}

std::string TemporaryName(const std::string& folder, const std::string& name) {
  static std::atomic<unsigned> counter{0};
  return folder + ".~" + name + "." + std::to_string(native::ProcessId()) + "." + std::to_string(counter++) + ".tmp";
}

Status WriteNewFamily(const std::string& folder, const FamilyImage& image, const FileAttributes* like) {
  if (!image.staged.empty()) return Status::InvalidArgument("files written already are put in place by ReplaceFamily");
  // A quick refusal before anything is written; the renames below refuse to replace in any case,
  // so a file that appears meanwhile is not overwritten either.
  for (const auto& [name, bytes] : image.files)
    if (native::Exists(folder + name)) return Status::InvalidArgument(folder + name + " exists already");
  std::vector<std::pair<std::string, std::string>> temps;  // temp -> final
  auto cleanup = [&](size_t renamed) {
    for (size_t i = 0; i < temps.size(); ++i) (void)Files().Remove(i < renamed ? temps[i].second : temps[i].first);
  };
  // The .DB is renamed last, so a family without its table is all a failure can show briefly.
  std::vector<size_t> order;
  for (size_t i = 1; i < image.files.size(); ++i) order.push_back(i);
  if (!image.files.empty()) order.push_back(0);
  for (size_t i : order) {
    const auto& [name, bytes] = image.files[i];
    const std::string tmp = TemporaryName(folder, name);
    Status s = Files().WriteNewFile(tmp, bytes, like);
    temps.push_back({tmp, folder + name});
    if (!s.ok()) {
      cleanup(0);
      return s;
    }
  }
  for (size_t i = 0; i < temps.size(); ++i) {
    if (Status s = Files().RenameNoReplace(temps[i].first, temps[i].second); !s.ok()) {
      cleanup(i);
      return s;
    }
  }
  return Files().SyncFolder(folder);
}

std::string JournalPath(const std::string& tablePath) {
  return rtl::ExtractFilePath(tablePath) + ".~" + rtl::ExtractFileName(tablePath) + ".replace";
}

namespace {
// File names in a journal are written with their length first, so any byte may appear in them.
std::string Field(const std::string& s) { return std::to_string(s.size()) + ":" + s; }
bool ReadField(std::istream& in, std::string& out) {
  size_t n = 0;
  char colon = 0;
  if (!(in >> n) || !in.get(colon) || colon != ':' || n > 4096) return false;
  out.resize(n);
  return static_cast<bool>(in.read(out.data(), static_cast<std::streamsize>(n)));
}

constexpr size_t kHeadHashBytes = 4096;

uint64_t Fnv(const uint8_t* p, size_t n) {
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

// What a final file must be to count as the new one: its size and the hash of its head.
struct Expect {
  uint64_t size = 0;
  uint64_t headHash = 0;
  bool known = false;  // journals of version 1 carry neither
};
Expect ExpectOf(ByteView bytes) {
  return {bytes.size(), Fnv(bytes.data(), std::min(bytes.size(), kHeadHashBytes)), true};
}
// The same of a file on disk, from its size and its head only.
bool ExpectOfFile(const std::string& path, Expect& out) {
  Bytes head;
  uint64_t size = 0;
  if (!ReadFileHead(path, kHeadHashBytes, head, size).ok()) return false;
  out = {size, Fnv(head.data(), head.size()), true};
  return true;
}
bool Matches(const std::string& path, const Expect& e) {
  if (!e.known) return true;
  Expect found;
  return ExpectOfFile(path, found) && found.size == e.size && found.headHash == e.headHash;
}

struct Rename {
  std::string temp, final;  // names in the folder
  Expect expect;
};
struct Journal {
  std::vector<Rename> renames;
  std::vector<std::string> removes;
};

std::string Encode(const Journal& j) {
  std::string s = "pxjournal 2\n";
  for (const auto& r : j.renames)
    s += "R " + Field(r.temp) + " " + Field(r.final) + " " + std::to_string(r.expect.size) + " " +
         std::to_string(r.expect.headHash) + "\n";
  for (const auto& d : j.removes) s += "D " + Field(d) + "\n";
  s += "end\n";
  return s;
}

bool Decode(const std::string& text, Journal& j) {
  std::istringstream in(text);
  std::string magic, version;
  if (!(in >> magic >> version) || magic != "pxjournal" || (version != "1" && version != "2")) return false;
  std::string tag;
  while (in >> tag) {
    if (tag == "end") return true;
    if (tag == "R") {
      Rename r;
      in.get();
      if (!ReadField(in, r.temp)) return false;
      in.get();
      if (!ReadField(in, r.final)) return false;
      if (version == "2") {
        if (!(in >> r.expect.size >> r.expect.headHash)) return false;
        r.expect.known = true;
      }
      j.renames.push_back(std::move(r));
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

bool Exists(const std::string& p) { return native::Exists(p); }

Status Apply(const std::string& folder, const Journal& j, FamilyLock& lock) {
  const std::string table = rtl::ExtractFileName(lock.path());
  for (const auto& r : j.renames) {
    if (Exists(folder + r.temp)) {
      if (r.final == table) lock.ReleaseOriginal();
      if (Status s = Files().Rename(folder + r.temp, folder + r.final); !s.ok()) return s;
    } else if (!Exists(folder + r.final) || !Matches(folder + r.final, r.expect)) {
      // Neither the temporary file nor the new final: something removed what the journal
      // promised. Nothing more is renamed; the journal stays for a person to look at.
      return Status::Corruption("the replacement lost " + r.temp + "; " + r.final + " is not the new file");
    }
  }
  for (const auto& d : j.removes)
    if (Status s = Files().Remove(folder + d); !s.ok()) return s;
  return Files().SyncFolder(folder);
}
}  // namespace

Status ReplaceFamily(const std::string& tablePath, const FamilyImage& image, const std::vector<std::string>& obsolete,
                     FamilyLock& lock) {
  if (!lock.held() || lock.mode() != FamilyLock::Mode::kExclusive)
    return Status::InvalidArgument("a family is replaced under its exclusive lock");
  const std::string folder = rtl::ExtractFilePath(tablePath);
  const std::string table = rtl::ExtractFileName(tablePath);
  const FileAttributes tableAttrs = FileAttributes::Of(tablePath);
  Journal j;
  auto dropTemps = [&] {
    for (const auto& r : j.renames) (void)Files().Remove(folder + r.temp);
  };
  std::string newTable;  // the temporary file that becomes the .DB
  // Files the build wrote already: theirs to put in place, and to drop on failure, from here on
  // (first, so that a failure writing the others drops them too).
  for (const auto& [name, tmp] : image.staged) {
    if (rtl::ExtractFilePath(tmp) != folder) {
      dropTemps();
      return Status::InvalidArgument(tmp + " is not beside the table");
    }
    Expect e;
    j.renames.push_back({rtl::ExtractFileName(tmp), name, e});
    if (!ExpectOfFile(tmp, e)) {
      dropTemps();
      return Status::IOError(tmp + ": the new file cannot be read");
    }
    j.renames.back().expect = e;
    if (name == table) newTable = tmp;
  }
  for (const auto& [name, bytes] : image.files) {
    const std::string tmp = TemporaryName(folder, name);
    // A replaced member keeps its owner, group and mode; a new one takes the table's.
    FileAttributes like = FileAttributes::Of(folder + name);
    if (!like.valid) like = tableAttrs;
    j.renames.push_back({rtl::ExtractFileName(tmp), name, ExpectOf(bytes)});
    if (Status s = Files().WriteNewFile(tmp, bytes, &like); !s.ok()) {
      dropTemps();
      return s;
    }
    if (name == table) newTable = tmp;
  }
  for (const auto& o : obsolete) {
    bool kept = false;
    // Where names are compared without regard to case, an old "T.px" is the new "T.PX".
    for (const auto& [name, bytes] : image.files) kept = kept || rtl::SameFileName(name, o);
    for (const auto& [name, tmp] : image.staged) kept = kept || rtl::SameFileName(name, o);
    if (!kept) j.removes.push_back(o);
  }
  // The path keeps naming a locked file when the new .DB is renamed onto it.
  if (!newTable.empty())
    if (Status s = lock.Also(newTable); !s.ok()) {
      dropTemps();
      return s;
    }
  const std::string journal = JournalPath(tablePath);
  const std::string text = Encode(j);
  (void)Files().Remove(journal);
  if (Status s = Files().WriteNewFile(journal, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                                      &tableAttrs);
      !s.ok()) {
    (void)Files().Remove(journal);
    dropTemps();
    return s;
  }
  if (Status s = Apply(folder, j, lock); !s.ok()) return s;  // the journal stays: recovery finishes it
  return Files().Remove(journal);
}

std::string RedoPath(const std::string& tablePath) {
  return rtl::ExtractFilePath(tablePath) + ".~" + rtl::ExtractFileName(tablePath) + ".redo";
}

namespace {
constexpr char kRedoMagic[] = "pxredo1\n";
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
  // The journal holds record bytes: it is no more open to others than the table.
  const FileAttributes like = FileAttributes::Of(tablePath);
  (void)Files().Remove(redo);
  if (Status s = Files().WriteNewFile(redo, journal, &like); !s.ok()) {
    (void)Files().Remove(redo);
    return s;
  }
  if (Status s = ApplyRegions(folder, writes); !s.ok()) return s;  // the journal stays: recovery finishes it
  return Files().Remove(redo);
}

long TemporaryFileOwner(const std::string& n) {
  // .~<name>.<pid>.<n>.tmp
  if (n.rfind(".~", 0) != 0 || n.size() < 7 || n.compare(n.size() - 4, 4, ".tmp") != 0) return 0;
  const std::string body = n.substr(0, n.size() - 4);
  const size_t counterDot = body.rfind('.');
  if (counterDot == std::string::npos || counterDot == 0) return 0;
  const size_t pidDot = body.rfind('.', counterDot - 1);
  if (pidDot == std::string::npos) return 0;
  const std::string pid = body.substr(pidDot + 1, counterDot - pidDot - 1);
  if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::stol(pid);
}

namespace {
// Temporary files of this table's family whose process no longer runs.
std::vector<std::string> AbandonedTemporaries(const std::string& folder, const std::string& table) {
  const size_t dot = table.rfind('.');
  const std::string stem = dot == std::string::npos ? table : table.substr(0, dot);
  std::vector<std::string> out;
  std::vector<std::string> names;
  native::ListFolder(folder, names);
  for (const auto& n : names) {
    if (n.rfind(".~" + stem + ".", 0) != 0) continue;
    const long pid = TemporaryFileOwner(n);
    if (pid <= 0) continue;
    if (native::ProcessRuns(pid)) continue;  // its writer still runs
    out.push_back(n);
  }
  return out;
}
}  // namespace

Status RecoverReplacement(const std::string& tablePath, FamilyLock* held) {
  const std::string folder = rtl::ExtractFilePath(tablePath);
  const std::string table = rtl::ExtractFileName(tablePath);
  const bool work = Exists(RedoPath(tablePath)) || Exists(JournalPath(tablePath)) ||
                    !AbandonedTemporaries(folder, table).empty();
  if (!work) return Status::OK();
  FamilyLock own;
  if (!held) {
    const Status s = own.Acquire(tablePath, FamilyLock::Mode::kExclusive);
    if (s.IsLocked()) return Status::OK();  // the work is a running process's own
    if (s.IsNotFound()) {
      // No table to lock: only temporary files of writers that died can be left.
      for (const auto& n : AbandonedTemporaries(folder, table)) (void)Files().Remove(folder + n);
      return Status::OK();
    }
    if (!s.ok()) return s;
  }
  {
    Bytes redo;
    if (ReadWholeFile(RedoPath(tablePath), redo).ok()) {
      std::vector<RegionWrite> writes;
      if (DecodeRedo(redo, writes))
        if (Status s = ApplyRegions(folder, writes); !s.ok()) return s;
      if (Status s = Files().Remove(RedoPath(tablePath)); !s.ok()) return s;
    }
  }
  const std::string journal = JournalPath(tablePath);
  Bytes text;
  if (ReadWholeFile(journal, text).ok()) {
    Journal j;
    if (Decode(std::string(text.begin(), text.end()), j)) {
      FamilyLock& lock = held ? *held : own;
      // As in the replacement: the new .DB is locked before it is renamed onto the table.
      for (const auto& r : j.renames)
        if (r.final == table && Exists(folder + r.temp)) (void)lock.Also(folder + r.temp);
      if (Status s = Apply(folder, j, lock); !s.ok()) return s;
    }
    // A journal without its end was never finished: the old family stands as it was.
    if (Status s = Files().Remove(journal); !s.ok()) return s;
  }
  // Temporary files of a replacement or a write that never got so far.
  for (const auto& n : AbandonedTemporaries(folder, table)) (void)Files().Remove(folder + n);
  return Status::OK();
}

}  // namespace engine
