/*
 * Keeps and reads the stamped folders under RECOVERY/<table name> that hold a table's backups,
 * notes and side tables. ListRecoveryFolders turns them into entries sorted oldest first and hands
 * over the pinned per-table folder, through which later steps reopen a run by name.
 * CheckRecoveryEntry then decides whether an entry may be relied on, and ReconstructingOptions
 * offers the backups that pass as structure donors. A guessed structure is a note in its folder:
 * RecordGuessedStructure writes it, the listing parses it, and AcceptGuessedStructure settles it
 * by adding a second note. State passes between these functions only through the folders on disk
 * and the RecoveryFolders value, so a list goes stale once a folder changes.
 */
#include "engine/repair/recovery.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "engine/format/field.h"
#include "engine/repair/backup_record.h"
#include "engine/repair/rebuilder.h"
#include "engine/repair/repair.h"
#include "engine/repair/repair_internal.h"
#include "engine/salvage/salvage.h"
#include "engine/storage/fileio.h"
#include "engine/storage/fsys.h"
#include "engine/storage/native.h"
#include "engine/table.h"
#include "rtl/findfile.h"
#include "rtl/path.h"

namespace engine {

namespace {
// The length test comes first so that the loop never indexes past the end. With n = 0 the answer
// is true if the string reaches `from`, so callers must rule out an empty run of digits
// themselves.
bool Digits(const std::string& s, size_t from, size_t n) {
  if (s.size() < from + n) return false;
  for (size_t i = from; i < from + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// The stamp takes 15 characters and its dash one, so the number starts at offset 16. A bare stamp
// counts as 1, which puts it ahead of "-2" made in the same second.
long Suffix(const std::string& s) { return s.size() > 16 ? std::atol(s.c_str() + 16) : 1; }

// A side table of ours kept in a recovery folder, opened through its mapping: a file of
// gigabytes put in its place is not read into memory.
std::unique_ptr<engine::Table> OpenKept(const std::string& path) {
  engine::OpenOptions open;
  open.mapped = true;
  std::unique_ptr<engine::Table> t;
  // Callers read columns 0 and 1 without checking, so a table with fewer than two fields is
  // refused here just like one that does not open.
  if (!engine::Table::Open(path, open, t).ok() || t->fields().size() < 2) return nullptr;
  return t;
}

// Whether the verification kept in a folder found anything but information.
bool ShowsDamage(const std::string& verifyTable) {
  const std::unique_ptr<engine::Table> t = OpenKept(verifyTable);
  // With no readable verification nothing shows that the backup was sound, so it counts as
  // damaged.
  if (!t) return true;
  bool damage = false;
  // Returning false ends the walk, so the first text in column 1 other than "info" decides. A
  // table without records, or with values there that are not text, shows no damage.
  t->EachRecord([&](const engine::RecordPos& r, uint64_t) {
    const engine::Value v = t->value(r, 1);
    damage = v.kind == engine::Value::Kind::Text && v.s != "info";
    return !damage;
  });
  return damage;
}
// The counts a repair wrote into its report table (rebuilder.cpp: the rows by kind).
RepairTally TallyOf(const std::string& reportTable) {
  RepairTally out;
  if (!engine::native::Exists(reportTable)) return out;
  const std::unique_ptr<engine::Table> t = OpenKept(reportTable);
  if (!t) return out;
  // Pairs each row kind with the member it fills, so a further count needs only another pair here.
  const std::pair<const char*, int64_t RepairTally::*> kinds[] = {
      {"header", &RepairTally::counted},        {"recovered", &RepairTally::recovered},
      {"keyviol", &RepairTally::keyViolations}, {"problem", &RepairTally::problems},
      {"lostblobs", &RepairTally::lostBlobs},   {"lostkeys", &RepairTally::lostKeys}};
  // Rows of an unexpected type or an unlisted kind are passed over. `known` turns true with the
  // first recognized row, which tells a tally of zeros from a report that was missing or
  // unreadable. If a kind occurs twice, the later row wins.
  t->EachRecord([&](const engine::RecordPos& r, uint64_t) {
    const engine::Value kind = t->value(r, 0), count = t->value(r, 1);
    if (kind.kind != engine::Value::Kind::Text || count.kind != engine::Value::Kind::Int)
      return true;
    for (const auto& [name, member] : kinds)
      if (kind.s == name) {
        out.*member = count.i;
        out.known = true;
      }
    return true;
  });
  return out;
}
// The record of a guessed structure (RecordGuessedStructure): its fingerprint, its origin and its
// uncertain fields, from the lines "fingerprint: <hex>", "origin: <name>", "uncertain: <i>,...".
bool ReadGuess(const std::string& path, const std::string& folder, GuessedStructure& out) {
  engine::Bytes bytes;
  uint64_t size = 0;
  // Reads at most the first 64 KiB, so an oversized file under the note's name costs little. The
  // key lines stand at the end of the note and must fall within that part.
  if (!engine::ReadFileHead(path, 64 << 10, bytes, size).ok()) return false;
  const std::string text(bytes.begin(), bytes.end());
  out = GuessedStructure{};
  out.folder = folder;
  out.how.origin = engine::StructureOrigin::kInferred;
  bool printed = false;
  for (size_t at = 0; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    // Steps over the newline. For a last line without one, `at` ends up past the text's size,
    // which ends the loop.
    at = end + 1;
    // A key counts only at the very start of a line. The field lines of the note are indented by
    // two spaces, so a field named like a key is not taken for one.
    auto value = [&](const char* key) -> std::optional<std::string> {
      const std::string k = std::string(key) + ": ";
      if (line.rfind(k, 0) != 0) return std::nullopt;
      return line.substr(k.size());
    };
    // The whole value must parse as hexadecimal. Trailing characters or an empty value leave
    // `printed` false, and the note is then not taken as a guess at all.
    if (auto v = value("fingerprint")) {
      char* stop = nullptr;
      out.fingerprint = std::strtoull(v->c_str(), &stop, 16);
      printed = stop && *stop == '\0' && !v->empty();
    } else if (auto o = value("origin")) {
      if (*o == engine::StructureOriginName(engine::StructureOrigin::kFamily))
        out.how.origin = engine::StructureOrigin::kFamily;
    } else if (auto u = value("uncertain")) {
      // For "2,5" the first pass has p = 0, q = 1 and reads 2; the second has p = 2, q = 3 and
      // reads 5. atoi stops at the comma by itself, and empty pieces, as in an empty list, are
      // skipped.
      for (size_t p = 0; p < u->size();) {
        size_t q = u->find(',', p);
        if (q == std::string::npos) q = u->size();
        if (q > p)
          out.how.uncertainFields.push_back(static_cast<uint16_t>(std::atoi(u->c_str() + p)));
        p = q + 1;
      }
    }
  }
  // Without a fingerprint the guess could not be matched to a table's header, so the origin and
  // the uncertain fields alone are not enough.
  return printed;
}
}  // namespace

// Describes the structure as the table at tablePath has it now, so the table must already carry
// the guessed structure. The prose is for people; the last three lines are what ReadGuess parses,
// and the two must change together. `folder` must end in a separator, since the note's name is
// appended directly.
engine::Status RecordGuessedStructure(const std::string& folder, const std::string& tablePath,
                                      const engine::Reconstruction& how) {
  engine::OpenOptions open;
  open.mapped = true;
  std::unique_ptr<engine::Table> t;
  if (engine::Status s = engine::Table::Open(tablePath, open, t); !s.ok()) return s;
  const std::string table = rtl::ExtractFileName(tablePath);
  std::string text = "The repair that made this folder could not read the structure of " + table +
                     " from its header, and guessed it from " + engine::StructureOriginText(how) +
                     ". The table now has that structure:\n";
  std::string uncertain;
  for (size_t i = 0; i < t->fields().size(); ++i) {
    const engine::FieldDesc& f = t->fields()[i];
    const bool unsure = std::find(how.uncertainFields.begin(), how.uncertainFields.end(), i) !=
                        how.uncertainFields.end();
    text += "  " + t->FieldNameUtf8(i) + " " + std::string(engine::FieldTypeLetter(f.type)) +
            (f.type == engine::FieldType::Alpha || f.type == engine::FieldType::RawBytes
                 ? std::to_string(f.sizeByte)
                 : "") +
            (unsure ? "  (its type is a reading of the data)" : "") + "\n";
    // Builds the list ReadGuess splits: uncertain fields 2 and 5 give "2,5", counted from zero in
    // table order.
    if (unsure) uncertain += (uncertain.empty() ? "" : ",") + std::to_string(i);
  }
  text +=
      "Until it is settled, verify and export say that the structure is a guess. Settle it by\n"
      "  pxrepair repair --structure-from <a sound copy of the table> " +
      table +
      "\n"
      "or, where the owner of the data says it is right, by\n"
      "  pxrepair accept-structure " +
      table + "\n";
  // Sixteen hex digits and the terminator need 17 bytes. Zero padding keeps the width fixed, and
  // strtoull in ReadGuess reads the leading zeros back without harm.
  char print[32];
  std::snprintf(print, sizeof print, "%016llx",
                static_cast<unsigned long long>(engine::StructureFingerprint(t->header())));
  text += std::string("fingerprint: ") + print +
          "\norigin: " + engine::StructureOriginName(how.origin) + "\nuncertain: " + uncertain +
          "\n";
  return engine::Files().WriteNewFile(
      folder + kGuessedNote,
      engine::ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Entries are sorted oldest first, so walking them backwards gives the newest guess first. A
// folder that fails CheckRecoveryEntry adds nothing, while one that merely has no backup record
// still counts, because that case comes back as OK.
std::vector<GuessedStructure> UnsettledGuesses(const RecoveryFolders& folders,
                                               const std::string& tablePath) {
  std::vector<GuessedStructure> out;
  if (!folders.untrusted.empty()) return out;
  for (auto it = folders.entries.rbegin(); it != folders.entries.rend(); ++it)
    if (it->guessed && !it->accepted &&
        CheckRecoveryEntry(folders, *it, tablePath, false, nullptr).ok())
      out.push_back(it->guess);
  return out;
}

// A listing that fails reads as no guesses, so callers cannot tell the two apart.
std::vector<GuessedStructure> UnsettledGuesses(const std::string& tablePath) {
  RecoveryFolders folders;
  if (!ListRecoveryFolders(tablePath, folders, false).ok()) return {};
  return UnsettledGuesses(folders, tablePath);
}

// Settles the newest open guess whose fingerprint equals that of the table's present header.
// `folder` is cleared first and set only after the note is written, so it is empty on every
// failure.
engine::Status AcceptGuessedStructure(const std::string& tablePath, std::string& folder) {
  folder.clear();
  engine::TableHeader h;
  if (engine::Status s = engine::ReadDonorHeader(tablePath, h); !s.ok()) return s;
  const uint64_t print = engine::StructureFingerprint(h);
  RecoveryFolders folders;
  if (engine::Status s = ListRecoveryFolders(tablePath, folders, false); !s.ok()) return s;
  for (auto it = folders.entries.rbegin(); it != folders.entries.rend(); ++it) {
    // The fingerprint ties the acceptance to the structure the table has today; a guess about a
    // structure it has since lost is not settled by it.
    if (!it->guessed || it->accepted || it->guess.fingerprint != print) continue;
    std::unique_ptr<engine::PinnedFolder> run;
    const engine::FileAttributes like = engine::FileAttributes::Of(tablePath);
    if (engine::Status s =
            engine::PinnedFolder::Open(*folders.perTable, it->name, {.like = &like}, run);
        !s.ok())
      return s;
    // The wording is for people. The listing looks only for a file of this name and does not read
    // its text.
    const std::string note =
        "The structure that this folder's repair guessed was accepted as "
        "right: verify and export no longer say that it is a guess.\n";
    if (engine::Status s = engine::Files().WriteNewFile(
            run->ioPath() + kAcceptedNote,
            engine::ByteView(reinterpret_cast<const uint8_t*>(note.data()), note.size()));
        !s.ok())
      return s;
    folder = it->path;
    return engine::Status::OK();
  }
  return engine::Status::NotFound(
      "the structure of the table is no guess of a repair's that is "
      "still to be settled");
}

// Accepts "20240131-235959" and the same with "-2" to "-99999". "-1" is refused because the bare
// stamp already means 1, and leading zeros because they would give one number two names. A lone
// trailing dash passes the digit test with zero digits but fails on Suffix, which returns 1. Only
// the shape is checked: month 13 passes.
bool IsRecoveryStamp(const std::string& n) {
  if (n.size() < 15 || !Digits(n, 0, 8) || n[8] != '-' || !Digits(n, 9, 6)) return false;
  if (n.size() == 15) return true;
  return n[15] == '-' && n.size() <= 21 && Digits(n, 16, n.size() - 16) && n[16] != '0' &&
         Suffix(n) > 1;
}

// Local time to the second, in the 15-character form IsRecoveryStamp accepts. Two calls within one
// second return the same text, which is what the numeric suffix is there to tell apart.
std::string RecoveryStampNow() {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  // The two platform calls take their arguments in opposite order.
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  return stamp;
}

// Both names must have passed IsRecoveryStamp. The fixed-width first 15 characters sort by time as
// plain text; the suffix is compared as a number, since as text "-10" would come before "-9".
bool RecoveryStampBefore(const std::string& a, const std::string& b) {
  const std::string x = a.substr(0, 15), y = b.substr(0, 15);
  return x != y ? x < y : Suffix(a) < Suffix(b);
}

// Having no RECOVERY folder, or none for this table, is a success with no entries and a null
// perTable, so callers must test perTable before using it. An owner that does not fit is reported
// in `untrusted` and the listing goes on; refusing is left to the callers.
engine::Status ListRecoveryFolders(const std::string& tablePath, RecoveryFolders& out,
                                   bool verifications) {
  out = RecoveryFolders{};
  const engine::FileAttributes like = engine::FileAttributes::Of(tablePath);
  std::unique_ptr<engine::PinnedFolder> tableFolder, base, perTable;
  if (engine::Status s =
          engine::PinnedFolder::OpenPath(rtl::ExtractFilePath(tablePath), tableFolder);
      !s.ok())
    return s;
  if (engine::Status s = engine::PinnedFolder::Open(*tableFolder, "RECOVERY",
                                                    {.like = &like, .anyOwner = true}, base);
      !s.ok())
    return s.IsNotFound() ? engine::Status::OK() : s;
  // RECOVERY is shared by the folder's tables: root's, ours or this table's owner's, else anybody's
  // to fill.
  if (engine::Entry owner;
      base->Self(owner).ok() &&
      !engine::TrustedOwner(owner.uid, like.valid ? like.uid : native::UserId()))
    out.untrusted = base->path() + " belongs to another user (uid " + std::to_string(owner.uid) +
                    ") than root, you and the table's owner";
  if (engine::Status s = engine::PinnedFolder::Open(*base, rtl::ExtractFileName(tablePath),
                                                    {.like = &like}, perTable);
      !s.ok())
    return s.IsNotFound() ? engine::Status::OK() : s;
  std::vector<std::string> names;
  perTable->List(names);
  // Stamps come first, in order of time, then other names as plain text. The rest of the code
  // relies on the entries being oldest first.
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    const bool x = IsRecoveryStamp(a), y = IsRecoveryStamp(b);
    return x != y ? x : (x ? RecoveryStampBefore(a, b) : a < b);
  });
  for (const auto& n : names) {
    std::unique_ptr<engine::PinnedFolder> run;
    // A stray name or a folder that cannot be opened is noted and skipped, so one bad entry does
    // not hide the other backups.
    if (!IsRecoveryStamp(n) ||
        !engine::PinnedFolder::Open(*perTable, n, {.like = &like}, run).ok()) {
      out.passedOver.push_back(n);
      continue;
    }
    RecoveryEntry e;
    e.name = n;
    e.path = run->path();
    std::vector<std::string> files;
    run->List(files);
    for (const auto& f : files) {
      engine::Entry st;
      if (!run->Look(f, st).ok() || !st.exists()) continue;
      // Something named like a backup file that is not a regular file is remembered as foreign,
      // and CheckRecoveryEntry refuses the whole entry for it. Other irregular entries are
      // ignored.
      if (!st.regular()) {
        if (strncasecmp(f.c_str(), "Backup.", 7) == 0) e.foreign.push_back(f);
        continue;
      }
      e.bytes += st.identity.size;
      // The table's own backup goes to the front whatever order the folder lists its files in.
      if (strcasecmp(f.c_str(), "Backup.Db") == 0) {
        e.backup = true;
        e.backupFiles.insert(e.backupFiles.begin(), f);
      } else if (strncasecmp(f.c_str(), "Backup.", 7) == 0) {
        e.backupFiles.push_back(f);
      }
      if (f == kBackupIncomplete) e.complete = false;
      if (f == kRestoreNote) e.restore = true;
      if (f == kChangeNote) e.change = true;
      // A note that does not parse leaves the entry not guessed, so `guess` may be relied on only
      // where `guessed` is true.
      if (f == kGuessedNote) e.guessed = ReadGuess(run->ioPath() + f, e.path, e.guess);
      if (f == kAcceptedNote) e.accepted = true;
      if (f == kRepairFailedNote) {
        e.failed = true;
        engine::Bytes note;
        uint64_t size = 0;
        if (engine::ReadFileHead(run->ioPath() + f, 4096, note, size).ok())
          e.failure.assign(note.begin(), note.end());
        while (!e.failure.empty() && (e.failure.back() == '\n' || e.failure.back() == '\r'))
          e.failure.pop_back();
      }
    }
    // The first name keeps its place and only the rest are sorted. The size test also keeps
    // begin() + 1 valid for an empty list.
    if (e.backupFiles.size() > 1)
      std::sort(e.backupFiles.begin() + 1, e.backupFiles.end(),
                [](const std::string& a, const std::string& b) { return rtl::NtfsLess(a, b); });
    // Opening two side tables for each folder is costly, so it is done only on request. Without it
    // `damaged` and `repair` keep their initial values and say nothing about the backup.
    if (verifications) {
      e.damaged =
          !e.restore && ShowsDamage(run->ioPath() + "VERIFY.DB");  // a restore keeps what stood
      e.repair = TallyOf(run->ioPath() + "Rebuild.DB");
    }
    out.entries.push_back(std::move(e));
  }
  // Moved out last because the loop opens each run through it. The caller then reopens runs by
  // name in this same pinned folder.
  out.perTable = std::move(perTable);
  return engine::Status::OK();
}

// Ends the sharing where a live file and a backup are two names of one file, since a write in
// place through one name would change the other too. The cheap link count on the live files comes
// first, so that the folders are not listed without need.
engine::Status SettleLinkedBackups(const std::string& tablePath) {
  // Nothing to look for unless a member has a second name (the usual case: none has).
  const engine::Family fam = engine::FindFamily(tablePath);
  std::vector<std::pair<std::string, engine::native::Stat>> live;
  for (const auto& f : fam.AllFiles()) {
    engine::native::Stat st;
    if (engine::native::StatOf(fam.folder + f, st, false).ok() && st.regular && st.links > 1)
      live.push_back({f, st});
  }
  if (live.empty()) return engine::Status::OK();
  RecoveryFolders folders;
  if (engine::Status s = ListRecoveryFolders(tablePath, folders, false);
      !s.ok() || !folders.perTable)
    return s;
  const engine::FileAttributes like = engine::FileAttributes::Of(tablePath);
  for (const auto& e : folders.entries) {
    std::unique_ptr<engine::PinnedFolder> run;
    if (!engine::PinnedFolder::Open(*folders.perTable, e.name, {.like = &like}, run).ok()) continue;
    for (const auto& b : e.backupFiles) {
      engine::native::Stat st;
      if (!engine::native::StatOf(run->ioPath() + b, st, false).ok() || st.links < 2) continue;
      for (const auto& [member, m] : live) {
        // An inode number is unique only within its device, so both must match before the names
        // count as one file.
        if (m.device != st.device || m.inode != st.inode) continue;
        if (engine::Status s = ReplaceByCopy(fam.folder + member, run->ioPath() + b); !s.ok())
          return s;
        // The new directory entry lasts through a crash only once the folder itself is synced.
        if (engine::Status f = engine::Files().SyncFolder(run->ioPath()); !f.ok()) return f;
      }
    }
  }
  return engine::Status::OK();
}

// Refusals come in order: the shared folder's owner, foreign backup entries, a missing folder,
// then the record. `unrecorded` may be null; a caller that passes null accepts a backup without a
// record as if it had been checked.
engine::Status CheckRecoveryEntry(const RecoveryFolders& folders, const RecoveryEntry& entry,
                                  const std::string& tablePath, bool hashes, bool* unrecorded) {
  if (unrecorded) *unrecorded = false;
  if (!folders.untrusted.empty()) return engine::Status::Untrusted(folders.untrusted);
  if (!entry.foreign.empty()) {
    engine::Entry e;
    std::unique_ptr<engine::PinnedFolder> run;
    const engine::FileAttributes like = engine::FileAttributes::Of(tablePath);
    // Looks up the kind of the entry only to word the message. If the folder cannot be opened the
    // refusal stands all the same.
    if (folders.perTable &&
        engine::PinnedFolder::Open(*folders.perTable, entry.name, {.like = &like}, run).ok())
      (void)run->Look(entry.foreign.front(), e);
    return engine::Status::Untrusted(entry.path + entry.foreign.front() + " is " +
                                     engine::EntryKindName(e.kind) +
                                     ", which no repair makes of a backup file");
  }
  if (!folders.perTable) return engine::Status::NotFound(entry.path + ": no such folder");
  const engine::FileAttributes like = engine::FileAttributes::Of(tablePath);
  std::unique_ptr<engine::PinnedFolder> run;
  if (engine::Status s = engine::PinnedFolder::Open(*folders.perTable, entry.name,
                                                    {.like = like.valid ? &like : nullptr}, run);
      !s.ok())
    return s;
  const engine::Status s =
      CheckBackupRecord(*run, rtl::ExtractFileName(tablePath), entry.backupFiles, hashes);
  // Not found here means the record, since a missing folder has already returned above. It is
  // reported as OK with the flag set, leaving the caller to decide.
  if (s.IsNotFound()) {
    if (unrecorded) *unrecorded = true;
    return engine::Status::OK();
  }
  return s;
}

engine::OpenOptions ReconstructingOptions(const std::string& tablePath, const std::string& donor) {
  engine::OpenOptions o;
  o.mapped = true;  // verify, describe and rebuild read under the family lock
  // The table the user names wins over every backup; then the whole backups in
  // RECOVERY/<file name>/<YYYYMMDD-HHMMSS>[-N]/, newest first: only those of trusted folders whose
  // record names this table and their files, and not those whose structure is itself a guess
  // nobody settled, those a repair kept that had to guess the structure (its header could not
  // describe the table), nor those a failed repair kept (the table as it still stood).
  std::vector<engine::StructureDonor> donors;
  // The place in the list is the rank, so the named donor must go in before any backup.
  if (!donor.empty()) donors.push_back({donor, engine::StructureOrigin::kDonor});
  RecoveryFolders folders;
  if (ListRecoveryFolders(tablePath, folders, false).ok() && folders.untrusted.empty()) {
    o.guesses = UnsettledGuesses(folders, tablePath);
    for (auto it = folders.entries.rbegin(); it != folders.entries.rend(); ++it) {
      if (!it->backup || !it->complete || it->failed || it->guessed ||
          !CheckRecoveryEntry(folders, *it, tablePath, false, nullptr).ok())
        continue;
      const std::string backup = it->path + "Backup.Db";
      engine::TableHeader h;
      bool guessed = false;
      // A backup taken after a guessed repair carries the guessed structure in its own header, and
      // using it would let the guess confirm itself. With no open guesses the headers are not
      // read. A header that cannot be read does not exclude its backup here.
      if (!o.guesses.empty() && engine::ReadDonorHeader(backup, h).ok())
        for (const auto& g : o.guesses)
          guessed = guessed || g.fingerprint == engine::StructureFingerprint(h);
      if (!guessed) donors.push_back({backup, engine::StructureOrigin::kBackup});
    }
  }
  o.salvage = engine::Salvage(std::move(donors));
  return o;
}

// Makes a new folder holding the note, the verification if one is given, and a backup of the
// family. Each step runs only if the one before succeeded, and `kept` names a folder only on
// success.
engine::Status KeepTableAsItStands(const std::string& tablePath, const std::string& noteName,
                                   const std::string& noteText,
                                   const engine::Verification* verification, RecoveryFolder& kept) {
  kept = RecoveryFolder();
  if (engine::Status s = NewRecoveryFolder(tablePath, kept); !s.ok())
    return s.Reworded("the recovery folder could not be made: " + s.message());
  const engine::Family family = engine::FindFamily(tablePath);
  const engine::FileAttributes like = engine::FileAttributes::Of(tablePath);
  std::vector<std::string> names;
  engine::Status s = engine::Files().WriteNewFile(
      kept.io(noteName),
      engine::ByteView(reinterpret_cast<const uint8_t*>(noteText.data()), noteText.size()));
  if (s.ok() && verification)
    s = WriteVerificationTable(kept.io("VERIFY.DB"), *verification, &like);
  // StartBackup fills `names`, and FinishBackup needs that list, so the two must stay in this
  // order.
  if (s.ok()) s = StartBackup(family, kept, "Backup.Db", names);
  if (s.ok()) s = FinishBackup(kept, names, family.table, &like);
  // A half-made folder is removed so that later listings do not meet it as a backup.
  if (!s.ok()) {
    (void)kept.Remove();
    kept = RecoveryFolder();
  }
  return s;
}

// Returns the index of the oldest match, or -1 if there is none. The folders must have been listed
// with verifications on, as `damaged` is not worked out otherwise. Folders kept by a restore do
// not match, because the listing sets `damaged` to false for them.
int FirstDamagedBackup(const RecoveryFolders& folders) {
  for (size_t i = 0; i < folders.entries.size(); ++i) {
    const auto& e = folders.entries[i];
    if (e.backup && e.complete && e.damaged && !e.failed) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace engine
