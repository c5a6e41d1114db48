// pxrepair locks: the lock and control files of data folders, what they hold, and whether
// anything on this machine holds them; --clear moves the ones nothing holds into
// RECOVERY/locks/<stamp>/ (never deletes them).
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/json.h"
#include "engine/format/lockfiles.h"
#include "engine/repair/recovery.h"
#include "engine/storage/fileio.h"
#include "engine/storage/lock.h"
#include "engine/storage/native.h"
#include "engine/storage/pinned.h"
#include "rtl/findfile.h"
#include "rtl/path.h"

namespace cli {
namespace {

constexpr char kSynopsis[] = "usage: pxrepair locks [--clear] [--json] [-q] [--] FOLDER...\n";
constexpr char kHelp[] =
    "Lists the lock and control files of each folder (PDOXUSRS.NET, PARADOX.NET, PDOXUSRS.LCK,\n"
    "PARADOX.LCK, <table>.LCK, PARADOX.DRO; any case): what each holds as far as its bytes tell "
    "(the\n"
    "users of a net file, the net file a directory lock names and the names in its lock table), "
    "and\n"
    "whether a process on this machine holds it open or locked. A file whose layout is not known "
    "is\n"
    "listed with its size.\n"
    "  --clear  move the lock files that nothing holds into RECOVERY/locks/<date-time>/ beside "
    "them\n"
    "           (each taken for this process alone first; a file something holds stays, named).\n"
    "           Every workstation that uses the folder must be out of its programs first.\n"
    "  --json   one JSON object per folder\n"
    "Exit: 0 listed (or every lock file moved), 1 --clear left some, 2 a folder could not be "
    "read,\n"
    "64 usage.\n";

// A larger file is listed by its size alone. --clear can still move it, since Clear goes by who
// holds a file, not by its content.
constexpr uint64_t kMostLockFileBytes = uint64_t{1} << 20;  // the largest seen is 15 KiB

// One lock file as LockFilesOf saw it at one moment. WhatItHolds, HeldText and FileJson only print
// it; Clear takes the paths and the `special` flag from it but asks again who holds the file, as
// that can change after the listing.
struct Found {
  std::string name, path;
  std::string io;  // its path through the held folder
  engine::LockFileKind kind = engine::LockFileKind::kTableLock;
  engine::LockFileInfo info;
  bool link = false, read = false;
  bool special = false;  // no regular file: a link, a pipe, a socket or a device
  std::string unread;    // why its bytes were not read
  bool locked = false;
  std::vector<long> processes;
  // Either sign is enough: a program may have the file open without a lock, and a lock may be seen
  // where no process can be named.
  bool held() const { return locked || !processes.empty(); }
};

// Eight digits with leading zeros, so 0x1A2B comes out as 0x00001A2B; with the ending zero that is
// 11 bytes of the 16.
std::string Hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08X", v);
  return b;
}

// The lock files of `folder`, which is held from here on (`dir`): what --clear moves is reached
// through it.
std::vector<Found> LockFilesOf(const std::string& folder, engine::Status& status,
                               std::unique_ptr<engine::PinnedFolder>& dir) {
  std::vector<Found> out;
  status = engine::PinnedFolder::OpenPath(folder, dir);
  if (!status.ok()) return out;
  std::vector<std::string> names;
  if (!dir->List(names)) {
    status = engine::Status::IOError(folder + ": the folder cannot be read");
    return out;
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return rtl::NtfsLess(a, b); });
  for (const auto& n : names) {
    Found f;
    if (!engine::LockFileKindOf(n, f.kind)) continue;
    f.name = n;
    f.path = dir->path() + n;
    f.io = dir->ioPath() + n;
    engine::Entry e;
    // A file can go between the listing and this look, as when a program ends and removes its
    // lock; it is then passed over without an error.
    if (!dir->Look(n, e).ok() || !e.exists()) continue;
    if (e.kind == engine::Entry::Kind::kFolder)
      continue;  // a folder named like a lock file is none
    if (!e.regular()) {
      // A link, a pipe, a socket or a device in a lock file's name: named, never opened.
      f.special = true;
      f.link = e.kind == engine::Entry::Kind::kLink;
      f.unread =
          std::string(engine::EntryKindName(e.kind)) + "; not " + (f.link ? "followed" : "opened");
    } else if (e.identity.size > kMostLockFileBytes) {
      f.info.size = e.identity.size;
      f.unread = "larger than any lock file; not read";
    } else {
      // Read through the descriptor it was checked with.
      engine::HeldFile held;
      engine::Bytes bytes;
      engine::Status s = dir->OpenFile(n, engine::PinnedFolder::Access::kRead, held);
      // The limit is given again because the file can grow after Look took its size.
      if (s.ok()) s = held.ReadAll(bytes, kMostLockFileBytes);
      if (s.ok()) {
        f.info = engine::ReadLockFile(f.kind, bytes);
        f.read = true;
      } else {
        f.info.size = e.identity.size;
        f.unread = WithoutPath(s.message(), f.path);
      }
    }
    // Set after the branches, because ReadLockFile's result replaces the whole of f.info and the
    // other branches do not fill in the kind.
    f.info.kind = f.kind;
    // Special entries are not probed, so held() stays false for them and tells nothing about their
    // use; HeldText and Clear test `special` first for that reason.
    if (!f.special) {
      f.locked = engine::HeldByAnotherProcess(dir->ioPath() + n);
      f.processes = engine::ProcessesWithFileOpen(dir->ioPath() + n);
    }
    out.push_back(std::move(f));
  }
  return out;
}

// The order of the tests matters: a file that was not read gives its reason, one with an unknown
// layout says so, and only then are the decoded fields used. A table lock adds nothing to the name
// of its kind.
std::string WhatItHolds(const Found& f) {
  std::string s = engine::LockFileKindName(f.kind);
  if (!f.unread.empty()) return s + ": " + f.unread;
  if (!f.info.understood) return s + ": not understood";
  const auto& i = f.info;
  if (f.kind == engine::LockFileKind::kNetFile) {
    s += " " + Hex32(i.netFileId) + "; " + Count(i.users.size(), "user", "users");
    // ANN with number 1 and BOB with number 2 add ": ANN (1), BOB (2)"; without users only the
    // count is written.
    for (size_t u = 0; u < i.users.size(); ++u)
      s += (u ? ", " : ": ") + i.users[u].name + " (" + std::to_string(i.users[u].number) + ")";
  } else if (f.kind == engine::LockFileKind::kDirectoryLock) {
    s += "; its net file " + Hex32(i.netFileId) +
         (i.netFolder.empty() ? "" : " in " + i.netFolder) + "; " +
         Count(i.names.size(), "name", "names") + " in its lock table";
    // Of eleven names eight are written and then ", ...", while the count before them still covers
    // all eleven. FileJson gives the full list.
    for (size_t k = 0; k < i.names.size() && k < 8; ++k) s += (k ? ", " : ": ") + i.names[k];
    if (i.names.size() > 8) s += ", ...";
  }
  return s;
}

// A lock outranks an open file in the wording, and process numbers follow when there are any: a
// locked file open in processes 41 and 57 gives "locked by another process (process 41, 57)". For
// a special file the text is empty, and Locks then leaves out the separator too.
std::string HeldText(const Found& f) {
  if (f.special) return "";
  if (!f.held()) return "nothing on this machine holds it";
  std::string s = f.locked ? "locked by another process" : "open in another process";
  for (size_t k = 0; k < f.processes.size(); ++k)
    s += (k ? ", " : " (process ") + std::to_string(f.processes[k]);
  if (!f.processes.empty()) s += ")";
  return s;
}

// Users and names are left out when the file was not understood, so a reader can tell "none" (an
// empty array) from "not known" (no such member).
std::string FileJson(const Found& f) {
  JsonObject o;
  o.Str("file", f.name)
      .Str("kind", engine::LockFileKindName(f.kind))
      .Int("size", static_cast<int64_t>(f.info.size));
  o.Raw("understood", f.info.understood ? "true" : "false").Raw("link", f.link ? "true" : "false");
  o.Raw("regular", f.special ? "false" : "true");
  o.Raw("held", f.held() ? "true" : "false");
  // JsonObject writes objects only, so each array is put together as text and handed to Raw, which
  // adds it unquoted; without elements it is [].
  std::string pids = "[";
  for (size_t k = 0; k < f.processes.size(); ++k)
    pids += (k ? "," : "") + std::to_string(f.processes[k]);
  o.Raw("processes", pids + "]");
  const auto& i = f.info;
  if (i.understood &&
      (f.kind == engine::LockFileKind::kNetFile || f.kind == engine::LockFileKind::kDirectoryLock))
    o.Int("net_file_id", i.netFileId);
  if (!i.netFolder.empty()) o.Str("net_folder", i.netFolder);
  if (f.kind == engine::LockFileKind::kNetFile && i.understood) {
    std::string users = "[";
    for (size_t u = 0; u < i.users.size(); ++u)
      users += (u ? "," : "") +
               JsonObject().Str("name", i.users[u].name).Int("number", i.users[u].number).Close();
    o.Raw("users", users + "]");
  }
  if (f.kind == engine::LockFileKind::kDirectoryLock && i.understood) {
    std::string names = "[";
    for (size_t k = 0; k < i.names.size(); ++k) names += (k ? "," : "") + JsonString(i.names[k]);
    o.Raw("names", names + "]");
  }
  if (!f.unread.empty()) o.Str("not_read", f.unread);
  return o.Close();
}

// RECOVERY/locks/<YYYYMMDD-HHMMSS>[-N]/ beside the lock files, each folder opened as itself below
// the one before: RECOVERY must be root's or ours (the lock files of a folder are nobody's table,
// so nobody else's folder may take them), locks and the new folder are made ours, without write
// bits for others, so that what is moved there is nobody else's to remove.
engine::Status LockRecoveryFolder(const engine::PinnedFolder& data,
                                  std::unique_ptr<engine::PinnedFolder>& out) {
  std::unique_ptr<engine::PinnedFolder> base, locks;
  if (engine::Status s =
          engine::PinnedFolder::Open(data, "RECOVERY", {.create = true, .anyOwner = true}, base);
      !s.ok())
    return s;
  engine::Entry owner;
  if (engine::Status s = base->Self(owner); !s.ok()) return s;
  if (!engine::TrustedOwner(owner.uid, engine::native::UserId()))
    return engine::Status::Untrusted(
        base->path() + " belongs to another user (uid " + std::to_string(owner.uid) +
        "), and lock files are moved only into a folder of root's or this user's: move it "
        "away, or have it given to root, and clear the locks again");
  if (engine::Status s = engine::PinnedFolder::Open(*base, "locks", {.create = true}, locks);
      !s.ok())
    return s;
  // Taken once, so that the names tried below differ in their suffix alone: the bare stamp, then
  // -2, -3 and so on up to -9999.
  const std::string stamp = engine::RecoveryStampNow();
  for (int n = 1; n < 10000; ++n) {
    const std::string name = stamp + (n == 1 ? "" : "-" + std::to_string(n));
    // Exclusive: a folder that exists already is refused, so two runs within one second do not
    // share one and a moved file cannot meet an older file of its name.
    const engine::Status s =
        engine::PinnedFolder::Open(*locks, name, {.create = true, .exclusive = true}, out);
    if (s.code() == engine::Status::Code::kInvalidArgument) continue;  // exists: the next name
    return s;
  }
  return engine::Status::IOError(locks->path() + ": no free folder name");
}

// Moves what nothing holds; true when every lock file went.
int Clear(const std::string& folder, const engine::PinnedFolder& dir, std::vector<Found>& files,
          bool json, int verbosity) {
  // claims[k] belongs to claimed[k]: both grow together, and only by a file that was taken. The
  // claims are kept until after the move, so a file is not given up between its check and its
  // move. `claimed` points into `files`, which must not change meanwhile.
  std::vector<std::unique_ptr<engine::FileClaim>> claims;
  std::vector<const Found*> claimed;
  std::vector<std::pair<std::string, std::string>> left;  // file, why
  for (const auto& f : files) {
    if (f.special) {
      // The kind's name is what stands before the semicolon in the text LockFilesOf made, so ";
      // not moved" takes the place of "; not followed" or "; not opened". That semicolon must stay
      // there.
      left.push_back({f.name, f.unread.substr(0, f.unread.find(';')) + "; not moved"});
      continue;
    }
    auto claim = std::make_unique<engine::FileClaim>();
    // What the listing found is not relied on: each file is claimed anew, and a failure becomes
    // the reason it stays.
    engine::Status s = claim->Take(f.io);
    // Open in another process (where the system tells): held, even without a lock.
    if (s.ok() && !engine::ProcessesWithFileOpen(f.path).empty())
      s = engine::Status::Locked(f.path + ": open in another process");
    if (!s.ok()) {
      left.push_back({f.name, WithoutPath(s.message(), f.path)});
      continue;
    }
    claims.push_back(std::move(claim));
    claimed.push_back(&f);
  }
  std::vector<std::string> moved;
  std::unique_ptr<engine::PinnedFolder> recovery;
  // The folder is made only when there is something to put into it, so a run in which every file
  // stays makes no empty one.
  if (!claimed.empty()) {
    if (engine::Status s = LockRecoveryFolder(dir, recovery); !s.ok()) {
      for (const Found* f : claimed)
        left.push_back({f->name, "the recovery folder could not be made: " + s.message()});
      claimed.clear();
    }
  }
  for (size_t k = 0; k < claimed.size(); ++k) {
    // Moved under its own name while the claim is held, and released only afterwards. A failure
    // concerns this file alone; the others are still tried.
    if (engine::Status s = claims[k]->MoveTo(recovery->ioPath() + claimed[k]->name); !s.ok())
      left.push_back({claimed[k]->name, s.message()});
    else
      moved.push_back(claimed[k]->name);
    claims[k]->Release();
  }
  if (json) {
    std::string m = "[", l = "[";
    for (size_t k = 0; k < moved.size(); ++k) m += (k ? "," : "") + JsonString(moved[k]);
    for (size_t k = 0; k < left.size(); ++k)
      l += (k ? "," : "") +
           JsonObject().Str("file", left[k].first).Str("why", left[k].second).Close();
    JsonObject o;
    o.Str("folder", folder).Raw("moved", m + "]").Raw("left", l + "]");
    // `recovery` is set here: a name gets into `moved` only after the folder was opened. With
    // nothing moved it may be null, hence the test.
    if (!moved.empty()) o.Str("recovery_folder", recovery->path());
    std::printf("%s\n", o.Close().c_str());
  } else if (verbosity > 0) {
    for (const auto& n : moved)
      std::printf("moved %s to %s\n", Printable(n).c_str(), Printable(recovery->path()).c_str());
    for (const auto& [n, why] : left)
      std::printf("left %s: %s\n", Printable(n).c_str(), Printable(why).c_str());
    std::printf("%s: %s moved, %s left\n", Printable(folder).c_str(),
                Count(moved.size(), "lock file", "lock files").c_str(),
                std::to_string(left.size()).c_str());
    if (!moved.empty())
      std::printf("  they can be put back from %s (move them into the folder again)\n",
                  Printable(recovery->path()).c_str());
  }
  // Special files and failed moves count as left too. A folder without lock files ends in kExitOk.
  return left.empty() ? kExitOk : kExitDamage;
}

}  // namespace

int Locks(const std::vector<std::string>& args) {
  bool json = false, clear = false;
  int verbosity = 1;
  ArgParser p("locks", kSynopsis, kHelp);
  p.Flag("clear", 0, &clear);
  p.Flag("json", 0, &json);
  p.Verbosity(&verbosity);
  std::vector<std::string> operands;
  if (int rc = p.Parse(args, operands); rc >= 0) return rc;
  if (operands.empty()) return p.UsageError("no folder named");
  // The highest code over all folders wins, which works because the codes grow with severity: 0,
  // then 1 when --clear left files, then 2 for an unreadable folder. One bad folder does not stop
  // the rest.
  int worst = kExitOk;
  // Said before the first file is moved, even with -q; --json leaves it out.
  if (clear && !json)
    std::fprintf(stderr,
                 "pxrepair locks: every workstation that uses these folders must be out of its "
                 "programs: a lock file "
                 "taken from under a program that runs can cost its data.\n");
  for (const auto& operand : operands) {
    engine::native::Stat st;
    // A table names its folder.
    const std::string folder =
        engine::native::StatOf(operand, st).ok() && !st.folder ? rtl::FolderOf(operand) : operand;
    engine::Status s;
    // Has to live until this operand is done: the `io` paths in `files` go through the folder it
    // holds.
    std::unique_ptr<engine::PinnedFolder> dir;
    std::vector<Found> files = LockFilesOf(folder, s, dir);
    if (!s.ok()) {
      PrintError("locks", folder, FromStatus(s, folder), json);
      worst = std::max(worst, kExitUnreadable);
      continue;
    }
    if (clear) {
      worst = std::max(worst, Clear(folder, *dir, files, json, verbosity));
      continue;
    }
    if (json) {
      std::string list = "[";
      for (size_t k = 0; k < files.size(); ++k) list += (k ? "," : "") + FileJson(files[k]);
      std::printf("%s\n",
                  JsonObject().Str("folder", folder).Raw("files", list + "]").Close().c_str());
    } else if (verbosity > 0) {
      std::printf("%s: %s\n", Printable(folder).c_str(),
                  Count(files.size(), "lock file", "lock files").c_str());
      for (const auto& f : files) {
        const std::string held = HeldText(f);
        std::printf("  %-14s %8llu bytes  %s%s%s\n", Printable(f.name).c_str(),
                    static_cast<unsigned long long>(f.info.size), Printable(WhatItHolds(f)).c_str(),
                    held.empty() ? "" : "; ", held.c_str());
      }
    }
  }
  return worst;
}

}  // namespace cli
