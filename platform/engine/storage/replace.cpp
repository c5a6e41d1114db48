#include "engine/storage/replace.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include "engine/storage/file_digest.h"
#include "engine/storage/fileio.h"
#include "engine/storage/fsys.h"
#include "engine/storage/native.h"
#include "engine/storage/sha256.h"
#include "rtl/path.h"

namespace engine {

const Bytes* FamilyImage::Find(const std::string& name) const {
  for (const auto& [n, b] : files)
    if (n == name) return &b;
  return nullptr;
}

namespace {
constexpr size_t kMaxName = 255;                     // bytes of a file name the file systems take
constexpr uint64_t kMaxJournal = uint64_t{1} << 30;  // far beyond the records of one post

// The short name a temporary file gets where the long one would not fit: the member's name as
// "~" and 16 hexadecimal digits of its FNV-1a hash (the journal names the file it stands for).
std::string ShortStem(const std::string& name) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  static const char kHex[] = "0123456789abcdef";
  std::string s = "~";
  for (int i = 60; i >= 0; i -= 4) s += kHex[(h >> i) & 15];
  return s;
}
}  // namespace

std::string TemporaryName(const std::string& folder, const std::string& name) {
  static std::atomic<unsigned> counter{0};
  const std::string tail =
      "." + std::to_string(native::ProcessId()) + "." + std::to_string(counter++) + ".tmp";
  const std::string full = ".~" + name + tail;
  return folder + (full.size() <= kMaxName ? full : ".~" + ShortStem(name) + tail);
}

Status WriteNewFamily(const std::string& folder, const FamilyImage& image,
                      const FileAttributes* like) {
  auto isTable = [](const std::string& name) {
    return name.size() > 3 &&
           rtl::SameFileName(std::string_view(name).substr(name.size() - 3), ".DB");
  };
  // temp -> final, in the order of the renames: the .DB last, so that a family without its table
  // is all a failure can show briefly.
  std::vector<std::pair<std::string, std::string>> temps;
  std::pair<std::string, std::string> table;
  auto cleanup = [&](size_t renamed) {
    for (size_t i = 0; i < temps.size(); ++i)
      (void)Files().Remove(i < renamed ? temps[i].second : temps[i].first);
  };
  // Files written already are the caller's until here, then ours to rename or drop.
  for (const auto& [name, tmp] : image.staged) {
    if (isTable(name) && image.files.empty())
      table = {tmp, folder + name};
    else
      temps.push_back({tmp, folder + name});
  }
  if (!table.first.empty()) temps.push_back(table);  // for the checks below; moved last afterwards
  for (const auto& [tmp, final] : temps)
    if (rtl::ExtractFilePath(tmp) != folder) {
      cleanup(0);
      return Status::InvalidArgument(tmp + " is not beside its target");
    }
  // A quick refusal before anything is written; the renames below refuse to replace in any case,
  // so a file that appears meanwhile is not overwritten either.
  std::vector<std::string> finals;
  for (const auto& t : temps) finals.push_back(t.second);
  for (const auto& f : image.files) finals.push_back(folder + f.first);
  for (const auto& f : finals)
    if (native::Exists(f)) {
      cleanup(0);
      return Status::InvalidArgument(f + " exists already");
    }
  if (!table.first.empty()) temps.pop_back();
  std::vector<size_t> order;
  for (size_t i = 1; i < image.files.size(); ++i) order.push_back(i);
  if (!image.files.empty()) order.push_back(0);
  for (size_t i : order) {
    const auto& [name, bytes] = image.files[i];
    const std::string tmp = TemporaryName(folder, name);
    Status s = Files().WriteNewFile(tmp, bytes, like);
    temps.push_back({tmp, folder + name});
    if (!s.ok()) {
      if (!table.first.empty()) (void)Files().Remove(table.first);
      cleanup(0);
      return s;
    }
  }
  if (!table.first.empty()) temps.push_back(table);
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

// ---- What a journal may name -------------------------------------------------------------------
//
// A journal lies in a folder that others may write: it is input like any other. It may name
// only members of its own table's family and their temporary files, all in the table's folder;
// each file it names must be a regular file of its own (one name, no link) of the table's owner
// or ours, as the replacement makes them; the new files must have the size and SHA-256 it gives.
// A journal that fails any of this is left alone and said to be foreign (docs/architecture.md,
// "A folder others can write").

bool PlainName(const std::string& n) {
  if (n.empty() || n.size() > 255 || n == "." || n == "..") return false;
  for (char c : n)
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  return true;
}

std::string UpperAscii(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// A file of the table's family that a replacement writes or removes besides the table itself:
// <stem>.PX, .MB, .Xnn, .XGn, .Ynn, .YGn (the .VAL, .TV and .FAM are never rewritten).
bool IsOtherMember(const std::string& table, const std::string& n) {
  if (!PlainName(n)) return false;
  const size_t td = table.rfind('.'), nd = n.rfind('.');
  if (td == std::string::npos || nd == std::string::npos) return false;
  if (UpperAscii(n.substr(0, nd)) != UpperAscii(table.substr(0, td))) return false;
  const std::string ext = UpperAscii(n.substr(nd + 1));
  if (ext == "PX" || ext == "MB") return true;
  return ext.size() == 3 && (ext[0] == 'X' || ext[0] == 'Y') &&
         ((ext[1] == 'G' && Hex(ext[2])) || (Hex(ext[1]) && Hex(ext[2])));
}

bool IsMember(const std::string& table, const std::string& n) {
  return n == table || IsOtherMember(table, n);
}

// The member whose temporary file this is: ".~<member>.<pid>.<n>.tmp", or for a long name
// ".~~<hash>.<pid>.<n>.tmp" (then `member` is found among `candidates`).
bool TemporaryOf(const std::string& table, const std::string& n,
                 const std::vector<std::string>& candidates, std::string& member) {
  if (!PlainName(n) || TemporaryFileOwner(n) <= 0) return false;
  const std::string body = n.substr(2, n.size() - 6);  // without ".~" and ".tmp"
  const size_t counterDot = body.rfind('.');
  const size_t pidDot = body.rfind('.', counterDot - 1);
  const std::string stem = body.substr(0, pidDot);
  if (IsMember(table, stem)) {
    member = stem;
    return true;
  }
  for (const auto& c : candidates)
    if (ShortStem(c) == stem) {
      member = c;
      return true;
    }
  return false;
}

// A file the replacement may act on: a regular file with one name, of ours or the table owner's.
Status CheckOurs(const std::string& path, uint32_t tableUid, bool mayBeMissing) {
  native::Stat st;
  if (native::StatOf(path, st, false) != 0) {
    if (errno == ENOENT && mayBeMissing) return Status::NotFound(path);
    return Status::Untrusted(path + " cannot be looked at: " + engine::SystemErrorText(errno));
  }
  if (!st.regular) return Status::Untrusted(path + " is not a regular file");
  if (st.links > 1) return Status::Untrusted(path + " has other names (hard links)");
  if (st.uid != native::UserId() && st.uid != tableUid)
    return Status::Untrusted(path + " belongs to another user (uid " + std::to_string(st.uid) +
                             ")");
  return Status::OK();
}

uint32_t TableOwner(const std::string& tablePath) {
  native::Stat st;
  return native::StatOf(tablePath, st, false) == 0 ? st.uid : native::UserId();
}

// Whether a file is the one a journal names: its size and digest, in the journal's form.
bool Matches(const std::string& path, const FileDigest& e, DigestForm form) {
  FileDigest found;
  return DigestOfFile(path, found, form) && found == e;
}

struct Rename {
  std::string temp, final;  // names in the folder
  FileDigest expect;
};
struct Journal {
  std::vector<Rename> renames;
  std::vector<std::string> removes;
  DigestForm form = DigestForm::kPieceSums;  // how its digests were taken (by its version)
};

constexpr char kJournalMagic[] = "pxjournal";
constexpr char kJournalVersion[] = "5";
// Still read, each checked by its own digests: recovery after an older replacement.
constexpr char kPieceShaVersion[] = "4", kWholeShaVersion[] = "3";

std::string Encode(const Journal& j) {
  std::string s = std::string(kJournalMagic) + " " + kJournalVersion + "\n";
  for (const auto& r : j.renames)
    s += "R " + Field(r.temp) + " " + Field(r.final) + " " + std::to_string(r.expect.size) + " " +
         r.expect.sha + "\n";
  for (const auto& d : j.removes) s += "D " + Field(d) + "\n";
  s += "end\n";
  return s;
}

// Decodes a journal of this version; an older or foreign one (nothing a replacement of this
// version wrote) says so in `why`.
constexpr char kNotFinished[] = "it was not finished";
bool Decode(const std::string& text, Journal& j, std::string& why) {
  std::istringstream in(text);
  std::string magic, version;
  if (!(in >> magic >> version) || magic != kJournalMagic)
    return why = "it is no journal of a replacement", false;
  // Without its end the journal was never finished: the replacement never started on it.
  const bool finished = text.size() >= 5 && text.compare(text.size() - 5, 5, "\nend\n") == 0;
  if (!finished) return why = kNotFinished, false;
  if (version == kJournalVersion)
    j.form = DigestForm::kPieceSums;
  else if (version == kPieceShaVersion)
    j.form = DigestForm::kPieceSha;
  else if (version == kWholeShaVersion)
    j.form = DigestForm::kWholeSha;
  else
    return why = "it is a journal of another version (" + version + ")", false;
  std::string tag;
  while (in >> tag) {
    if (tag == "end") return true;
    if (tag == "R") {
      Rename r;
      in.get();
      if (!ReadField(in, r.temp)) break;
      in.get();
      if (!ReadField(in, r.final)) break;
      if (!(in >> r.expect.size >> r.expect.sha) || r.expect.sha.size() != 64) break;
      j.renames.push_back(std::move(r));
    } else if (tag == "D") {
      std::string d;
      in.get();
      if (!ReadField(in, d)) break;
      j.removes.push_back(d);
    } else {
      break;
    }
  }
  why = "it cannot be read as a journal";
  return false;
}

// Whether a decoded journal names only what a replacement of this table writes, and how its
// files stand.
Status CheckJournal(const std::string& folder, const std::string& table, const Journal& j,
                    uint32_t tableUid) {
  std::vector<std::string> finals;
  for (const auto& r : j.renames) finals.push_back(r.final);
  for (const auto& r : j.renames) {
    std::string member;
    if (!IsMember(table, r.final))
      return Status::Untrusted("it names " + r.final + ", which is no file of the table's family");
    if (!TemporaryOf(table, r.temp, finals, member) || member != r.final)
      return Status::Untrusted("it names " + r.temp + ", which is no temporary file of " + r.final);
    const Status temp = CheckOurs(folder + r.temp, tableUid, true);
    if (temp.ok()) {
      if (!Matches(folder + r.temp, r.expect, j.form))
        return Status::Untrusted(r.temp +
                                 " is not the file it names (its size or SHA-256 differs)");
    } else if (!temp.IsNotFound()) {
      return temp;
    }
  }
  for (const auto& d : j.removes)
    if (!IsOtherMember(table, d))
      return Status::Untrusted("it would remove " + d +
                               ", which is no index or blob file of the table");
  return Status::OK();
}

bool Exists(const std::string& p) { return native::Exists(p); }

Status Apply(const std::string& folder, const Journal& j, FamilyLock& lock) {
  const std::string table = rtl::ExtractFileName(lock.path());
  for (const auto& r : j.renames) {
    if (Exists(folder + r.temp)) {
      if (r.final == table) lock.ReleaseOriginal();
      if (Status s = Files().Rename(folder + r.temp, folder + r.final); !s.ok()) return s;
    } else if (!Exists(folder + r.final) || !Matches(folder + r.final, r.expect, j.form)) {
      // Neither the temporary file nor the new final: something removed what the journal
      // promised. Nothing more is renamed; the journal stays for a person to look at.
      return Status::Corruption("the replacement lost " + r.temp + "; " + r.final +
                                " is not the new file");
    }
  }
  for (const auto& d : j.removes)
    if (Status s = Files().Remove(folder + d); !s.ok() && !s.IsNotFound()) return s;
  return Files().SyncFolder(folder);
}
}  // namespace

Status ReplaceFamily(const std::string& tablePath, const FamilyImage& image,
                     const std::vector<std::string>& obsolete, FamilyLock& lock, bool* committed) {
  if (committed) *committed = false;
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
    j.renames.push_back({rtl::ExtractFileName(tmp), name, {}});
    // The digest its writer took as it wrote it, else read from the file.
    const auto taken = image.digests.find(tmp);
    if (taken != image.digests.end()) {
      j.renames.back().expect = taken->second;
    } else if (!DigestOfFile(tmp, j.renames.back().expect)) {
      dropTemps();
      return Status::IOError(tmp + ": the new file cannot be read");
    }
    if (name == table) newTable = tmp;
  }
  for (const auto& [name, bytes] : image.files) {
    const std::string tmp = TemporaryName(folder, name);
    // A replaced member keeps its owner, group and mode; a new one takes the table's.
    FileAttributes like = FileAttributes::Of(folder + name);
    if (!like.valid) like = tableAttrs;
    j.renames.push_back({rtl::ExtractFileName(tmp), name, DigestOf(bytes)});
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
  if (Status s = Files().WriteNewFile(
          journal, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
          &tableAttrs);
      !s.ok()) {
    (void)Files().Remove(journal);
    dropTemps();
    return s;
  }
  if (committed) *committed = true;
  if (Status s = Apply(folder, j, lock); !s.ok())
    return s;  // the journal stays: recovery finishes it
  return Files().Remove(journal);
}

std::string RedoPath(const std::string& tablePath) {
  return rtl::ExtractFilePath(tablePath) + ".~" + rtl::ExtractFileName(tablePath) + ".redo";
}

namespace {
constexpr char kRedoMagic[] = "pxredo2\n";
constexpr size_t kDigest = 32;
void Put64(Bytes& b, uint64_t v) {
  for (int i = 0; i < 8; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
uint64_t Get64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
Sha256::Digest RedoDigest(const uint8_t* p, size_t n) {
  Sha256 h;
  h.Update(p, n);
  return h.Finish();
}
// Layout: magic, then per region u64 name length, name, u64 offset, u64 length, bytes; then
// u64 0xFFFFFFFFFFFFFFFF and the SHA-256 of everything before it.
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
  const Sha256::Digest d = RedoDigest(b.data(), b.size());
  b.insert(b.end(), d.begin(), d.end());
  return b;
}
// False when the journal is not whole (it was never started on) or not of this version.
bool DecodeRedo(const Bytes& b, std::vector<RegionWrite>& out) {
  const size_t m = sizeof kRedoMagic - 1;
  if (b.size() < m + 8 + kDigest || std::memcmp(b.data(), kRedoMagic, m) != 0) return false;
  const size_t body = b.size() - kDigest;
  const Sha256::Digest d = RedoDigest(b.data(), body);
  if (std::memcmp(d.data(), &b[body], kDigest) != 0) return false;
  size_t p = m;
  while (p + 8 <= body) {
    const uint64_t n = Get64(&b[p]);
    p += 8;
    if (n == ~uint64_t{0}) return p == body;
    if (n > 4096 || p + n + 16 > body) return false;
    RegionWrite w;
    w.file.assign(reinterpret_cast<const char*>(&b[p]), n);
    p += n;
    w.offset = Get64(&b[p]);
    const uint64_t len = Get64(&b[p + 8]);
    p += 16;
    if (len > body - p) return false;
    w.bytes.assign(b.begin() + static_cast<long>(p), b.begin() + static_cast<long>(p + len));
    p += len;
    out.push_back(std::move(w));
  }
  return false;
}
// Whether every region names a member of the table's family (a regular file of ours or the table
// owner's) and lies within it or at its end.
Status CheckRegions(const std::string& folder, const std::string& table,
                    const std::vector<RegionWrite>& writes, uint32_t tableUid) {
  for (const auto& w : writes) {
    if (!IsMember(table, w.file))
      return Status::Untrusted("it names " + w.file + ", which is no file of the table's family");
    if (Status s = CheckOurs(folder + w.file, tableUid, false); !s.ok()) return s;
    native::Stat st;
    if (native::StatOf(folder + w.file, st, false) != 0 || w.offset > st.size)
      return Status::Untrusted("it writes past the end of " + w.file);
  }
  return Status::OK();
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
  const std::string table = rtl::ExtractFileName(tablePath);
  for (const auto& w : writes)
    if (!IsMember(table, w.file))
      return Status::InvalidArgument("a region names a file outside the family: " + w.file);
  const std::string redo = RedoPath(tablePath);
  const Bytes journal = EncodeRedo(writes);
  // The journal holds record bytes: it is no more open to others than the table.
  const FileAttributes like = FileAttributes::Of(tablePath);
  (void)Files().Remove(redo);
  if (Status s = Files().WriteNewFile(redo, journal, &like); !s.ok()) {
    (void)Files().Remove(redo);
    return s;
  }
  if (Status s = ApplyRegions(folder, writes); !s.ok())
    return s;  // the journal stays: recovery finishes it
  return Files().Remove(redo);
}

long TemporaryFileOwner(const std::string& n) {
  // .~<name>.<pid>.<n>.tmp
  if (n.rfind(".~", 0) != 0 || n.size() < 7 || n.compare(n.size() - 4, 4, ".tmp") != 0) return 0;
  const std::string body = n.substr(0, n.size() - 4);
  const size_t counterDot = body.rfind('.');
  if (counterDot == std::string::npos || counterDot == 0) return 0;
  const size_t pidDot = body.rfind('.', counterDot - 1);
  if (pidDot == std::string::npos || pidDot < 2) return 0;
  const std::string counter = body.substr(counterDot + 1);
  if (counter.empty() || counter.find_first_not_of("0123456789") != std::string::npos) return 0;
  const std::string pid = body.substr(pidDot + 1, counterDot - pidDot - 1);
  if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return std::stol(pid);
}

namespace {
// Temporary files of this table's family whose process no longer runs, and that are ours to
// remove: regular files of our own or the table owner's (a file of that name that somebody
// else made is left alone).
std::vector<std::string> AbandonedTemporaries(const std::string& folder, const std::string& table,
                                              uint32_t tableUid) {
  std::vector<std::string> out, names, members;
  native::ListFolder(folder, names);
  for (const auto& n : names)
    if (IsMember(table, n)) members.push_back(n);
  // Temporaries of members that are not there yet (a new index) carry their own names.
  for (const auto& n : names) {
    std::string member;
    if (n.rfind(".~", 0) != 0 || !TemporaryOf(table, n, members, member)) continue;
    const long pid = TemporaryFileOwner(n);
    if (native::ProcessRuns(pid)) continue;  // its writer still runs
    if (!CheckOurs(folder + n, tableUid, false).ok()) continue;
    out.push_back(n);
  }
  return out;
}

// The journal file itself: a regular file with one name, of ours or the table owner's.
Status ReadJournalFile(const std::string& path, uint32_t tableUid, Bytes& out) {
  if (Status s = CheckOurs(path, tableUid, true); !s.ok()) return s;
  uint64_t size = 0;
  if (Status s = ReadFileHead(path, kMaxJournal, out, size); !s.ok()) return s;
  if (size > kMaxJournal)
    return Status::Untrusted(path + " is larger than a journal of this program can be");
  return Status::OK();
}

// A journal that may not be acted on: reported, left where it is.
Status Foreign(const std::string& journal, const std::string& why) {
  return Status::Untrusted(journal + " is not a journal this program wrote for this table (" + why +
                           "); it was left alone: move it away once you know where it came from");
}
}  // namespace

Status InspectJournals(const std::string& tablePath) {
  const std::string folder = rtl::ExtractFilePath(tablePath);
  const std::string table = rtl::ExtractFileName(tablePath);
  const uint32_t owner = TableOwner(tablePath);
  const std::string redoPath = RedoPath(tablePath);
  Bytes redo;
  const Status redoRead = ReadJournalFile(redoPath, owner, redo);
  if (redoRead.IsUntrusted()) return Foreign(redoPath, redoRead.message());
  if (redoRead.ok()) {
    std::vector<RegionWrite> writes;
    if (DecodeRedo(redo, writes)) {
      if (Status c = CheckRegions(folder, table, writes, owner); !c.ok())
        return Foreign(redoPath, c.message());
    } else if (redo.size() < sizeof kRedoMagic - 1 ||
               std::memcmp(redo.data(), kRedoMagic, sizeof kRedoMagic - 1) != 0) {
      return Foreign(redoPath, "it is no redo journal of this version");
    }
  }
  const std::string journal = JournalPath(tablePath);
  Bytes text;
  const Status read = ReadJournalFile(journal, owner, text);
  if (read.IsUntrusted()) return Foreign(journal, read.message());
  if (read.ok()) {
    Journal j;
    std::string why;
    if (Decode(std::string(text.begin(), text.end()), j, why)) {
      if (Status c = CheckJournal(folder, table, j, owner); !c.ok())
        return Foreign(journal, c.message());
    } else if (why != kNotFinished) {
      return Foreign(journal, why);
    }
  }
  return Status::OK();
}

Status RecoverReplacement(const std::string& tablePath, FamilyLock* held) {
  const std::string folder = rtl::ExtractFilePath(tablePath);
  const std::string table = rtl::ExtractFileName(tablePath);
  const uint32_t owner = TableOwner(tablePath);
  const bool work = Exists(RedoPath(tablePath)) || Exists(JournalPath(tablePath)) ||
                    !AbandonedTemporaries(folder, table, owner).empty();
  if (!work) return Status::OK();
  FamilyLock own;
  if (!held) {
    const Status s = own.Acquire(tablePath, FamilyLock::Mode::kExclusive);
    if (s.IsLocked()) return Status::OK();  // the work is a running process's own
    if (s.IsNotFound()) {
      // No table to lock: only temporary files of writers that died can be left.
      for (const auto& n : AbandonedTemporaries(folder, table, owner))
        (void)Files().Remove(folder + n);
      return Status::OK();
    }
    if (!s.ok()) return s;
  }
  {
    const std::string redoPath = RedoPath(tablePath);
    Bytes redo;
    const Status read = ReadJournalFile(redoPath, owner, redo);
    if (read.IsUntrusted()) return Foreign(redoPath, read.message());
    if (read.ok()) {
      std::vector<RegionWrite> writes;
      if (DecodeRedo(redo, writes)) {
        if (Status c = CheckRegions(folder, table, writes, owner); !c.ok())
          return Foreign(redoPath, c.message());
        if (Status s = ApplyRegions(folder, writes); !s.ok()) return s;
      } else if (redo.size() < sizeof kRedoMagic - 1 ||
                 std::memcmp(redo.data(), kRedoMagic, sizeof kRedoMagic - 1) != 0) {
        return Foreign(redoPath, "it is no redo journal of this version");
      }
      // A journal cut short was never started on: the files stand as they were.
      if (Status s = Files().Remove(redoPath); !s.ok()) return s;
    }
  }
  const std::string journal = JournalPath(tablePath);
  Bytes text;
  const Status read = ReadJournalFile(journal, owner, text);
  if (read.IsUntrusted()) return Foreign(journal, read.message());
  if (read.ok()) {
    Journal j;
    std::string why;
    if (Decode(std::string(text.begin(), text.end()), j, why)) {
      if (Status c = CheckJournal(folder, table, j, owner); !c.ok())
        return Foreign(journal, c.message());
      FamilyLock& lock = held ? *held : own;
      // As in the replacement: the new .DB is locked before it is renamed onto the table.
      for (const auto& r : j.renames)
        if (r.final == table && Exists(folder + r.temp)) (void)lock.Also(folder + r.temp);
      if (Status s = Apply(folder, j, lock); !s.ok()) return s;
    } else if (why != kNotFinished) {
      return Foreign(journal, why);
    }
    // A journal without its end was never finished: the old family stands as it was.
    if (Status s = Files().Remove(journal); !s.ok()) return s;
  }
  // Temporary files of a replacement or a write that never got so far.
  for (const auto& n : AbandonedTemporaries(folder, table, owner)) (void)Files().Remove(folder + n);
  return Status::OK();
}

}  // namespace engine
