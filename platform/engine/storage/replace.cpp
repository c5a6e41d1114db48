#include "engine/storage/replace.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>

#include "engine/base/ascii.h"
#include "engine/storage/file_digest.h"
#include "engine/storage/fileio.h"
#include "engine/storage/fsys.h"
#include "engine/storage/length_fields.h"
#include "engine/storage/native.h"
#include "engine/storage/pinned.h"
#include "engine/storage/sha256.h"
#include "rtl/path.h"

namespace engine {

const Bytes* FamilyImage::Find(const std::string& name) const {
  for (const auto& [n, b] : files)
    if (n == name) return &b;
  return nullptr;
}

namespace {
constexpr uint64_t kMaxJournal = uint64_t{1} << 30;  // far beyond the records of one post

// The table's folder, held for the whole replacement or recovery, with the table's name and owner
// (whose files a journal may name besides ours).
struct Place {
  std::unique_ptr<PinnedFolder> folder;
  std::string folderPath;  // as the table's path gives it, for messages and staged paths
  std::string table;       // the table's file name
  uint32_t owner = 0;
  Status Open(const std::string& tablePath) {
    folderPath = rtl::ExtractFilePath(tablePath);
    table = rtl::ExtractFileName(tablePath);
    if (Status s = PinnedFolder::OpenPath(folderPath, folder); !s.ok()) return s;
    Entry e;
    owner = folder->Look(table, e).ok() && e.exists() ? e.uid : native::UserId();
    return Status::OK();
  }
  std::string path(const std::string& name) const { return folderPath + name; }
};

// The name of a journal beside a table: ".~<table><suffix>", or where that would pass the system's
// limit on a name, ".~~<hash of the table's name><suffix>".
std::string JournalName(const std::string& table, const char* suffix) {
  const std::string full = ".~" + table + suffix;
  return full.size() <= kMaxFileName ? full : ".~" + ShortStem(table) + suffix;
}
constexpr char kReplaceSuffix[] = ".replace", kRedoSuffix[] = ".redo";

bool IsTableName(const std::string& name) {
  return name.size() > 3 &&
         rtl::SameFileName(std::string_view(name).substr(name.size() - 3), ".DB");
}
}  // namespace

std::string TemporaryName(const std::string& folder, const std::string& name) {
  return folder + TemporaryFileName(name);
}

Status WriteNewFamily(const std::string& folder, const FamilyImage& image,
                      const FileAttributes* like) {
  std::unique_ptr<PinnedFolder> dir;
  if (Status s = PinnedFolder::OpenPath(folder, dir); !s.ok()) return s;
  // Each file held with the name it gets, in the order of the renames: the .DB last, so that a
  // family without its table is all a failure can show briefly. Files written already are the
  // caller's until here, then ours to put in place or drop.
  std::vector<std::pair<HeldFile, std::string>> temps;
  auto fail = [&](Status s) {
    for (auto& [held, name] : temps) (void)dir->RemoveHeld(held);
    for (const auto& [name, tmp] : image.staged) {
      Entry e;
      const std::string n = rtl::ExtractFileName(tmp);
      if (rtl::ExtractFilePath(tmp) == folder && dir->Look(n, e).ok() && e.regular() &&
          TrustedOwner(e.uid, native::UserId()))
        (void)dir->RemoveFile(n, e.identity);
    }
    return s;
  };
  std::vector<std::pair<std::string, std::string>> staged(image.staged.begin(), image.staged.end());
  std::stable_partition(staged.begin(), staged.end(), [&](const auto& st) {
    return !(IsTableName(st.first) && image.files.empty());
  });
  for (const auto& [name, tmp] : staged) {
    if (rtl::ExtractFilePath(tmp) != folder)
      return fail(Status::InvalidArgument(tmp + " is not beside its target"));
    HeldFile held;
    if (Status s = dir->OpenFile(rtl::ExtractFileName(tmp), PinnedFolder::Access::kRead, held);
        !s.ok())
      return fail(s);
    temps.push_back({std::move(held), name});
  }
  // A quick refusal before anything is written; the renames below refuse to replace in any case,
  // so a file that appears meanwhile is not overwritten either.
  std::vector<std::string> finals;
  for (const auto& st : staged) finals.push_back(st.first);
  for (const auto& f : image.files) finals.push_back(f.first);
  for (const auto& f : finals) {
    Entry e;
    if (Status s = dir->Look(f, e); !s.ok()) return fail(s);
    if (e.exists()) return fail(Status::InvalidArgument(folder + f + " exists already"));
  }
  // A family in memory has its .DB first in `files`: it is laid last.
  std::vector<size_t> order;
  for (size_t i = 1; i < image.files.size(); ++i) order.push_back(i);
  if (!image.files.empty()) order.push_back(0);
  for (size_t i : order) {
    const auto& [name, bytes] = image.files[i];
    HeldFile held;
    Status s = dir->MakeTemporary(name, like, held);
    if (s.ok()) s = held.WriteAt(0, bytes);
    if (s.ok()) s = held.Sync();
    if (held.held()) temps.push_back({std::move(held), name});
    if (!s.ok()) return fail(s);
  }
  for (auto& [held, name] : temps)
    if (Status s = dir->PutInPlace(held, name, false); !s.ok()) return fail(s);
  return dir->Sync();
}

std::string JournalPath(const std::string& tablePath) {
  return rtl::ExtractFilePath(tablePath) +
         JournalName(rtl::ExtractFileName(tablePath), kReplaceSuffix);
}

namespace {

// ---- What a journal may name -------------------------------------------------------------------
//
// A journal lies in a folder that others may write: it is input like any other. It may name
// only members of its own table's family and their temporary files, all in the table's folder;
// each file it names must be a regular file of its own (one name, no link) of the table's owner,
// root's or ours, as the replacement makes them; the new files must have the size and digest it
// gives. Every file it names is opened once, as it is checked, and acted on through that
// descriptor. A journal that fails any of this is left alone and said to be foreign
// (docs/architecture.md, "A folder others can write").

bool PlainName(const std::string& n) {
  if (n.empty() || n.size() > kMaxFileName || n == "." || n == "..") return false;
  for (char c : n)
    if (c == '/' || c == '\\' || c == ':' || c == '\0') return false;
  return true;
}

bool Hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// A file of the table's family that a replacement writes or removes besides the table itself:
// <stem>.PX, .MB, .Xnn, .XGn, .Ynn, .YGn, and the .VAL, .TV and .FAM that a restore puts back.
bool IsOtherMember(const std::string& table, const std::string& n) {
  if (!PlainName(n)) return false;
  const size_t td = table.rfind('.'), nd = n.rfind('.');
  if (td == std::string::npos || nd == std::string::npos) return false;
  if (AsciiUpper(n.substr(0, nd)) != AsciiUpper(table.substr(0, td))) return false;
  const std::string ext = AsciiUpper(n.substr(nd + 1));
  if (ext == "PX" || ext == "MB" || ext == "VAL" || ext == "TV" || ext == "FAM") return true;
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

// A file the replacement may act on: a regular file with one name, of ours, root's or the table
// owner's.
Status CheckOurs(const Entry& e, const std::string& path, uint32_t tableUid) {
  if (!e.regular())
    return Status::Untrusted(path + " is not a regular file (" + EntryKindName(e.kind) + ")");
  if (e.links > 1) return Status::Untrusted(path + " has other names (hard links)");
  if (!TrustedOwner(e.uid, tableUid))
    return Status::Untrusted(path + " belongs to another user (uid " + std::to_string(e.uid) + ")");
  return Status::OK();
}

// The file `name` of the table's folder, held when it is ours to act on; NotFound when it is not
// there, Untrusted when it is something else or somebody else's.
Status OpenOurs(const Place& at, const std::string& name, PinnedFolder::Access access,
                HeldFile& out) {
  const Status s = at.folder->OpenFile(name, access, out);
  if (s.IsNotATable()) return Status::Untrusted(s.message());
  if (!s.ok()) return s;
  if (Status c = CheckOurs(out.entry(), at.path(name), at.owner); !c.ok()) {
    out = HeldFile{};
    return c;
  }
  return Status::OK();
}

// Whether a held file is the one a journal names: its size and digest, in the journal's form.
bool Matches(const HeldFile& file, const FileDigest& e, DigestForm form) {
  FileDigest found;
  return file.Digest(found, form).ok() && found == e;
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
// What a journal acts on, held from its check: each temporary file that still stands (by its
// name), and each file to remove as it was looked at.
struct Checked {
  std::map<std::string, HeldFile> temps;
  std::map<std::string, FileIdentity> removes;
};

constexpr char kJournalMagic[] = "pxjournal";
constexpr char kJournalVersion[] = "5";
// Still read, each checked by its own digests: recovery after an older replacement.
constexpr char kPieceShaVersion[] = "4", kWholeShaVersion[] = "3";

std::string Encode(const Journal& j) {
  std::string s = std::string(kJournalMagic) + " " + kJournalVersion + "\n";
  for (const auto& r : j.renames)
    s += "R " + LengthField(r.temp) + " " + LengthField(r.final) + " " +
         std::to_string(r.expect.size) + " " + r.expect.sha + "\n";
  for (const auto& d : j.removes) s += "D " + LengthField(d) + "\n";
  s += "end\n";
  return s;
}

// Decodes a journal of this version. One cut short (its end is not in the file: the replacement
// never started on it) is OutOfRange; an older or foreign one (nothing a replacement of this
// version wrote) is Corruption, saying why.
Status Decode(const std::string& text, Journal& j) {
  std::istringstream in(text);
  std::string magic, version;
  if (!(in >> magic >> version) || magic != kJournalMagic)
    return Status::Corruption("it is no journal of a replacement");
  // Without its end the journal was never finished: the replacement never started on it.
  const bool finished = text.size() >= 5 && text.compare(text.size() - 5, 5, "\nend\n") == 0;
  if (!finished) return Status::OutOfRange("it was not finished");
  if (version == kJournalVersion)
    j.form = DigestForm::kPieceSums;
  else if (version == kPieceShaVersion)
    j.form = DigestForm::kPieceSha;
  else if (version == kWholeShaVersion)
    j.form = DigestForm::kWholeSha;
  else
    return Status::Corruption("it is a journal of another version (" + version + ")");
  std::string tag;
  while (in >> tag) {
    if (tag == "end") return Status::OK();
    if (tag == "R") {
      Rename r;
      in.get();
      if (!ReadLengthField(in, r.temp)) break;
      in.get();
      if (!ReadLengthField(in, r.final)) break;
      if (!(in >> r.expect.size >> r.expect.sha) || r.expect.sha.size() != 64) break;
      j.renames.push_back(std::move(r));
    } else if (tag == "D") {
      std::string d;
      in.get();
      if (!ReadLengthField(in, d)) break;
      j.removes.push_back(d);
    } else {
      break;
    }
  }
  return Status::Corruption("it cannot be read as a journal");
}

// Whether a decoded journal names only what a replacement of this table writes, and how its
// files stand; each file it names is held (`out`) from here on.
Status CheckJournal(const Place& at, const Journal& j, Checked& out) {
  std::vector<std::string> finals;
  for (const auto& r : j.renames) finals.push_back(r.final);
  for (const auto& r : j.renames) {
    std::string member;
    if (!IsMember(at.table, r.final))
      return Status::Untrusted("it names " + r.final + ", which is no file of the table's family");
    if (!TemporaryOf(at.table, r.temp, finals, member) || member != r.final)
      return Status::Untrusted("it names " + r.temp + ", which is no temporary file of " + r.final);
    HeldFile temp;
    // The new .DB is locked before it is renamed onto the table: an exclusive lock wants it open
    // for writing (one this process may not write is held for reading, and renamed unlocked).
    const bool table = r.final == at.table;
    Status s = OpenOurs(
        at, r.temp, table ? PinnedFolder::Access::kReadWrite : PinnedFolder::Access::kRead, temp);
    if (table && !s.ok() && !s.IsNotFound() && !s.IsUntrusted())
      s = OpenOurs(at, r.temp, PinnedFolder::Access::kRead, temp);
    if (s.ok()) {
      if (!Matches(temp, r.expect, j.form))
        return Status::Untrusted(r.temp + " is not the file it names (its size or digest differs)");
      out.temps[r.temp] = std::move(temp);
    } else if (!s.IsNotFound()) {
      return s;
    }
  }
  for (const auto& d : j.removes) {
    if (!IsOtherMember(at.table, d))
      return Status::Untrusted("it would remove " + d + ", which is no file of the table's family");
    Entry e;
    if (Status s = at.folder->Look(d, e); !s.ok()) return Status::Untrusted(s.message());
    if (e.kind == Entry::Kind::kFolder)
      return Status::Untrusted("it would remove " + d + ", which is a folder");
    if (e.exists()) out.removes[d] = e.identity;
  }
  return Status::OK();
}

// The journal's renames and removals, through the files held since its check.
Status Apply(const Place& at, const Journal& j, Checked& held, FamilyLock& lock) {
  for (const auto& r : j.renames) {
    const auto temp = held.temps.find(r.temp);
    if (temp != held.temps.end()) {
      if (r.final == at.table) lock.ReleaseOriginal();
      if (Status s = at.folder->PutInPlace(temp->second, r.final, true); !s.ok()) return s;
      continue;
    }
    // Neither the temporary file nor the new final: something removed what the journal
    // promised. Nothing more is renamed; the journal stays for a person to look at.
    HeldFile final;
    if (!OpenOurs(at, r.final, PinnedFolder::Access::kRead, final).ok() ||
        !Matches(final, r.expect, j.form))
      return Status::Corruption("the replacement lost " + r.temp + "; " + r.final +
                                " is not the new file");
  }
  for (const auto& d : j.removes) {
    const auto checked = held.removes.find(d);
    if (checked == held.removes.end()) continue;  // not there when it was checked
    if (Status s = at.folder->RemoveFile(d, checked->second); !s.ok()) return s;
  }
  return at.folder->Sync();
}

// A journal file of ours to replace or remove (a stale one of this table's), or Untrusted.
Status RemoveStale(const Place& at, const std::string& name) {
  Entry e;
  if (Status s = at.folder->Look(name, e); !s.ok() || !e.exists()) return s;
  if (Status c = CheckOurs(e, at.path(name), at.owner); !c.ok()) return c;
  return at.folder->RemoveFile(name, e.identity);
}

// A new journal, flushed; `out` is its identity, for its removal once the work is done.
Status WriteJournal(const Place& at, const std::string& name, ByteView bytes,
                    const FileAttributes* like, FileIdentity& out) {
  if (Status s = RemoveStale(at, name); !s.ok()) return s;
  HeldFile file;
  Status s = at.folder->MakeFile(name, like, file);
  if (s.ok()) s = file.WriteAt(0, bytes);
  if (s.ok()) s = file.Sync();
  if (s.ok()) s = file.Close();
  if (!s.ok()) {
    if (file.entry().exists()) (void)at.folder->RemoveFile(name, file.entry().identity);
    return s;
  }
  out = file.entry().identity;
  return Status::OK();
}
}  // namespace

Status ReplaceFamily(const std::string& tablePath, const FamilyImage& image,
                     const std::vector<std::string>& obsolete, FamilyLock& lock, bool* committed) {
  if (committed) *committed = false;
  if (!lock.held() || lock.mode() != FamilyLock::Mode::kExclusive)
    return Status::InvalidArgument("a family is replaced under its exclusive lock");
  Place at;
  const std::string folder = rtl::ExtractFilePath(tablePath);
  // The build's files are theirs to put in place, and to drop on failure, from here on.
  auto dropStaged = [&] {
    for (const auto& [name, tmp] : image.staged) {
      Entry e;
      const std::string n = rtl::ExtractFileName(tmp);
      if (at.folder && rtl::ExtractFilePath(tmp) == folder && at.folder->Look(n, e).ok() &&
          e.regular() && TrustedOwner(e.uid, at.owner))
        (void)at.folder->RemoveFile(n, e.identity);
    }
  };
  if (Status s = at.Open(tablePath); !s.ok()) {
    dropStaged();
    return s;
  }
  const FileAttributes tableAttrs = FileAttributes::Of(tablePath);
  Journal j;
  Checked held;
  auto dropTemps = [&] {
    for (auto& [name, file] : held.temps) (void)at.folder->RemoveHeld(file);
    dropStaged();
  };
  const HeldFile* newTable = nullptr;  // the temporary file that becomes the .DB
  for (const auto& [name, tmp] : image.staged) {
    if (rtl::ExtractFilePath(tmp) != folder) {
      dropTemps();
      return Status::InvalidArgument(tmp + " is not beside the table");
    }
    const std::string tmpName = rtl::ExtractFileName(tmp);
    HeldFile file;
    if (Status s = OpenOurs(
            at, tmpName,
            name == at.table ? PinnedFolder::Access::kReadWrite : PinnedFolder::Access::kRead,
            file);
        !s.ok()) {
      dropTemps();
      return s.IsNotFound() ? Status::IOError(tmp + ": the new file is gone") : s;
    }
    j.renames.push_back({tmpName, name, {}});
    // The digest its writer took as it wrote it, else read from the file.
    const auto taken = image.digests.find(tmp);
    if (taken != image.digests.end()) {
      j.renames.back().expect = taken->second;
    } else if (!file.Digest(j.renames.back().expect).ok()) {
      dropTemps();
      return Status::IOError(tmp + ": the new file cannot be read");
    }
    if (name == at.table)
      newTable = &(held.temps[tmpName] = std::move(file));
    else
      held.temps[tmpName] = std::move(file);
  }
  for (const auto& [name, bytes] : image.files) {
    // A replaced member keeps its owner, group and mode; a new one takes the table's.
    FileAttributes like = FileAttributes::Of(at.path(name));
    if (!like.valid) like = tableAttrs;
    HeldFile file;
    Status s = at.folder->MakeTemporary(name, &like, file);
    if (s.ok()) s = file.WriteAt(0, bytes);
    if (s.ok()) s = file.Sync();
    if (!s.ok()) {
      if (file.held()) (void)at.folder->RemoveHeld(file);
      dropTemps();
      return s;
    }
    j.renames.push_back({file.name(), name, DigestOf(bytes)});
    const std::string tmpName = file.name();
    if (name == at.table)
      newTable = &(held.temps[tmpName] = std::move(file));
    else
      held.temps[tmpName] = std::move(file);
  }
  for (const auto& o : obsolete) {
    bool kept = false;
    // Where names are compared without regard to case, an old "T.px" is the new "T.PX".
    for (const auto& [name, bytes] : image.files) kept = kept || rtl::SameFileName(name, o);
    for (const auto& [name, tmp] : image.staged) kept = kept || rtl::SameFileName(name, o);
    if (kept) continue;
    j.removes.push_back(o);
    Entry e;
    if (at.folder->Look(o, e).ok() && e.exists() && e.kind != Entry::Kind::kFolder)
      held.removes[o] = e.identity;
  }
  // The path keeps naming a locked file when the new .DB is renamed onto it.
  if (newTable)
    if (Status s = lock.Also(*newTable); !s.ok()) {
      dropTemps();
      return s;
    }
  const std::string journal = JournalName(at.table, kReplaceSuffix);
  const std::string text = Encode(j);
  FileIdentity written;
  if (Status s = WriteJournal(at, journal,
                              ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                              &tableAttrs, written);
      !s.ok()) {
    dropTemps();
    return s;
  }
  if (committed) *committed = true;
  if (Status s = Apply(at, j, held, lock); !s.ok())
    return s;  // the journal stays: recovery finishes it
  return at.folder->RemoveFile(journal, written);
}

std::string RedoPath(const std::string& tablePath) {
  return rtl::ExtractFilePath(tablePath) +
         JournalName(rtl::ExtractFileName(tablePath), kRedoSuffix);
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
// The members the regions write, each held from its check (by name).
using HeldMembers = std::map<std::string, HeldFile>;
// Whether every region names a member of the table's family (a regular file of ours, root's or
// the table owner's, with one name) and lies within it or at its end; each member is held from
// here on, opened for `access`.
Status CheckRegions(const Place& at, const std::vector<RegionWrite>& writes,
                    PinnedFolder::Access access, HeldMembers& held) {
  for (const auto& w : writes) {
    if (!IsMember(at.table, w.file))
      return Status::Untrusted("it names " + w.file + ", which is no file of the table's family");
    auto it = held.find(w.file);
    if (it == held.end()) {
      HeldFile file;
      if (Status s = OpenOurs(at, w.file, access, file); !s.ok())
        return s.IsNotFound() ? Status::Untrusted(at.path(w.file) + " is not there") : s;
      it = held.emplace(w.file, std::move(file)).first;
    }
    if (w.offset > it->second.entry().identity.size)
      return Status::Untrusted("it writes past the end of " + w.file);
  }
  return Status::OK();
}
// The regions, through the members held; each member flushed once.
Status ApplyRegions(const std::vector<RegionWrite>& writes, HeldMembers& held) {
  for (const auto& w : writes)
    if (Status s = held.at(w.file).WriteAt(w.offset, w.bytes); !s.ok()) return s;
  for (auto& [name, file] : held)
    if (Status s = file.Sync(); !s.ok()) return s;
  return Status::OK();
}
}  // namespace

Status WriteRegions(const std::string& tablePath, const std::vector<RegionWrite>& writes) {
  Place at;
  if (Status s = at.Open(tablePath); !s.ok()) return s;
  // The members are held before the journal is written: a member that cannot be opened changes
  // nothing. They are the table's, whoever owns them (a post writes what its user may write).
  HeldMembers held;
  for (const auto& w : writes) {
    if (!IsMember(at.table, w.file))
      return Status::InvalidArgument("a region names a file outside the family: " + w.file);
    if (held.count(w.file)) continue;
    HeldFile file;
    if (Status s = at.folder->OpenFile(w.file, PinnedFolder::Access::kReadWrite, file); !s.ok())
      return s;
    held.emplace(w.file, std::move(file));
  }
  const std::string redo = JournalName(at.table, kRedoSuffix);
  const Bytes journal = EncodeRedo(writes);
  // The journal holds record bytes: it is no more open to others than the table.
  const FileAttributes like = FileAttributes::Of(tablePath);
  FileIdentity written;
  if (Status s = WriteJournal(at, redo, journal, &like, written); !s.ok()) return s;
  if (Status s = ApplyRegions(writes, held); !s.ok())
    return s;  // the journal stays: recovery finishes it
  return at.folder->RemoveFile(redo, written);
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
// remove: regular files of our own, root's or the table owner's (a file of that name that
// somebody else made is left alone), each with what it was when looked at.
std::vector<std::pair<std::string, FileIdentity>> AbandonedTemporaries(const Place& at) {
  std::vector<std::pair<std::string, FileIdentity>> out;
  std::vector<std::string> names, members;
  at.folder->List(names);
  for (const auto& n : names)
    if (IsMember(at.table, n)) members.push_back(n);
  // Temporaries of members that are not there yet (a new index) carry their own names.
  for (const auto& n : names) {
    std::string member;
    if (n.rfind(".~", 0) != 0 || !TemporaryOf(at.table, n, members, member)) continue;
    const long pid = TemporaryFileOwner(n);
    if (native::ProcessRuns(pid)) continue;  // its writer still runs
    Entry e;
    if (!at.folder->Look(n, e).ok() || !CheckOurs(e, at.path(n), at.owner).ok()) continue;
    out.push_back({n, e.identity});
  }
  return out;
}

void RemoveAbandoned(const Place& at) {
  for (const auto& [n, identity] : AbandonedTemporaries(at))
    (void)at.folder->RemoveFile(n, identity);
}

// The journal file itself: a regular file with one name, of ours, root's or the table owner's,
// read through the descriptor it was checked with. NotFound when there is none.
Status ReadJournalFile(const Place& at, const std::string& name, HeldFile& file, Bytes& out) {
  if (Status s = OpenOurs(at, name, PinnedFolder::Access::kRead, file); !s.ok()) return s;
  if (Status s = file.ReadAll(out, kMaxJournal); !s.ok())
    return s.IsUntrusted() ? Status::Untrusted(at.path(name) +
                                               " is larger than a journal of this program can be")
                           : s;
  return Status::OK();
}

// A journal that may not be acted on: reported, left where it is.
Status Foreign(const std::string& journal, const std::string& why) {
  return Status::Untrusted(journal + " is not a journal this program wrote for this table (" + why +
                           "); it was left alone: move it away once you know where it came from");
}

// A journal beside the table, read whole (ReadJournalFile): `present` says whether there is one
// to go on with. One that may not be read as a journal is Foreign; a failure to read it fails
// where the journals are acted on (`act`), and a look leaves it be.
Status ReadJournal(const Place& at, const std::string& name, bool act, HeldFile& file, Bytes& out,
                   bool& present) {
  present = false;
  const Status read = ReadJournalFile(at, name, file, out);
  if (read.IsUntrusted()) return Foreign(at.path(name), read.message());
  if (!read.ok()) return act && !read.IsNotFound() ? read : Status::OK();
  present = true;
  return Status::OK();
}

bool IsRedo(const Bytes& b) {
  return b.size() >= sizeof kRedoMagic - 1 &&
         std::memcmp(b.data(), kRedoMagic, sizeof kRedoMagic - 1) == 0;
}
}  // namespace

namespace {
// The journals beside the table, each checked as recovery checks it. With `lock` (the exclusive
// lock, held) they are acted on: a redo journal applied, a replacement finished, each then
// removed (one cut short was never started on, and goes); without, only looked at.
Status Journals(const Place& at, FamilyLock* lock) {
  const bool act = lock != nullptr;
  const std::string redoName = JournalName(at.table, kRedoSuffix);
  {
    HeldFile redoFile;
    Bytes redo;
    bool present = false;
    if (Status s = ReadJournal(at, redoName, act, redoFile, redo, present); !s.ok()) return s;
    if (present) {
      std::vector<RegionWrite> writes;
      if (DecodeRedo(redo, writes)) {
        HeldMembers members;
        if (Status c = CheckRegions(
                at, writes, act ? PinnedFolder::Access::kReadWrite : PinnedFolder::Access::kRead,
                members);
            !c.ok())
          return Foreign(at.path(redoName), c.message());
        if (act)
          if (Status s = ApplyRegions(writes, members); !s.ok()) return s;
      } else if (!IsRedo(redo)) {
        return Foreign(at.path(redoName), "it is no redo journal of this version");
      }
      // A journal cut short was never started on: the files stand as they were.
      if (act)
        if (Status s = at.folder->RemoveHeld(redoFile); !s.ok()) return s;
    }
  }
  const std::string journal = JournalName(at.table, kReplaceSuffix);
  HeldFile journalFile;
  Bytes text;
  bool present = false;
  if (Status s = ReadJournal(at, journal, act, journalFile, text, present); !s.ok() || !present)
    return s;
  Journal j;
  const Status decoded = Decode(std::string(text.begin(), text.end()), j);
  if (decoded.ok()) {
    Checked files;
    if (Status c = CheckJournal(at, j, files); !c.ok())
      return Foreign(at.path(journal), c.message());
    if (!act) return Status::OK();
    // As in the replacement: the new .DB is locked before it is renamed onto the table.
    for (const auto& r : j.renames)
      if (r.final == at.table)
        if (const auto t = files.temps.find(r.temp); t != files.temps.end())
          (void)lock->Also(t->second);
    if (Status s = Apply(at, j, files, *lock); !s.ok()) return s;
  } else if (!decoded.IsOutOfRange()) {
    return Foreign(at.path(journal), decoded.message());
  }
  // A journal without its end was never finished: the old family stands as it was.
  return act ? at.folder->RemoveHeld(journalFile) : Status::OK();
}
}  // namespace

Status InspectJournals(const std::string& tablePath) {
  Place at;
  if (Status s = at.Open(tablePath); !s.ok()) return s.IsNotFound() ? Status::OK() : s;
  return Journals(at, nullptr);
}

Status RecoverReplacement(const std::string& tablePath, FamilyLock* held) {
  Place at;
  if (Status s = at.Open(tablePath); !s.ok()) return s.IsNotFound() ? Status::OK() : s;
  Entry redoEntry, journalEntry;
  (void)at.folder->Look(JournalName(at.table, kRedoSuffix), redoEntry);
  (void)at.folder->Look(JournalName(at.table, kReplaceSuffix), journalEntry);
  const bool work =
      redoEntry.exists() || journalEntry.exists() || !AbandonedTemporaries(at).empty();
  if (!work) return Status::OK();
  FamilyLock own;
  if (!held) {
    const Status s = own.Acquire(tablePath, FamilyLock::Mode::kExclusive);
    if (s.IsLocked()) return Status::OK();  // the work is a running process's own
    if (s.IsNotFound()) {
      // No table to lock: only temporary files of writers that died can be left.
      RemoveAbandoned(at);
      return Status::OK();
    }
    if (!s.ok()) return s;
  }
  if (Status s = Journals(at, held ? held : &own); !s.ok()) return s;
  // Temporary files of a replacement or a write that never got so far.
  RemoveAbandoned(at);
  return Status::OK();
}

}  // namespace engine
