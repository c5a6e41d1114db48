// pxrepair restore: a backup that a repair kept, back in place of the table; --list shows them.
#include "engine/repair/restore.h"

#include <cstdio>
#include <string>
#include <vector>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/json.h"
#include "engine/repair/recovery.h"
#include "engine/storage/lock.h"
#include "rtl/path.h"

namespace cli {
namespace {

constexpr char kSynopsis[] =
    "usage: pxrepair restore [--from STAMP] [--dry-run] [--list] [--json] [-q] [--] TABLE\n";
constexpr char kHelp[] =
    "Puts a backup that a repair kept (RECOVERY/<table>/<date-time>/Backup.Db, Backup.PX, ...) "
    "back\n"
    "in place of the table's family, byte for byte, in one step that a crash cannot leave "
    "halfway.\n"
    "What stands there first is kept in a new recovery folder, so a restore can be undone by\n"
    "restoring that one. The table need not exist any more.\n"
    "  --from STAMP  the recovery folder to restore from (default: the newest whole backup)\n"
    "  --dry-run     say what would be put back and removed, and change nothing\n"
    "  --list        list the recovery folders of the table: when, what each holds, its repair's "
    "counts\n"
    "  --json        one JSON object\n"
    "Exit: 0 done, 2 could not restore (no such backup, the table locked, ...), 64 usage.\n";

// "20261217-054012[-N]" as "2026-12-17 05:40:12".
std::string TimeOfStamp(const std::string& s) {
  // Cuts at fixed positions, stepping over the dash at 8. A suffix such as -2 is ignored, so two
  // folders of the same second show the same time. The name must have the full form: substr throws
  // when the start lies beyond the end.
  return s.substr(0, 4) + "-" + s.substr(4, 2) + "-" + s.substr(6, 2) + " " + s.substr(9, 2) + ":" +
         s.substr(11, 2) + ":" + s.substr(13, 2);
}

// What a folder holds, in a few words.
std::string Holds(const engine::RecoveryEntry& e) {
  // The first case that fits gives the words, so the order counts. Whether there is a whole backup
  // comes first, then what made the folder, and only then the state of the table: a folder marked
  // both restore and damaged is described as made by a restore.
  std::string what;
  if (!e.backup)
    what = "no backup (a verification only)";
  else if (!e.complete)
    what = "a backup that is not whole (the work that made it stopped while it copied the table)";
  else if (e.restore)
    what = "the table as it stood before a restore";
  else if (e.change)
    what = "the table as it stood before the code increase changed it";
  else if (e.failed)
    what = std::string("the table as it was found") + (e.damaged ? " damaged" : "") +
           ", kept by a repair that FAILED and changed nothing (" + e.failure + ")";
  else if (e.damaged)
    what = "the table as it was found damaged";
  else
    what = "the table as it was found";
  // Added for a backup that is not whole as well, where it tells how many files it has.
  if (e.backup) what += " (" + Count(e.backupFiles.size(), "file", "files") + ")";
  const auto& r = e.repair;
  // Without known counts nothing is said of a repair, so that zeros are not mistaken for a result.
  if (r.known) {
    what += "; its repair: " + std::to_string(r.recovered) + " of " +
            Count(static_cast<uint64_t>(r.counted), "record", "records") + " came back";
    // Key violations and problem records are given as one number: 3 and 2 become "5 set aside".
    // The JSON list keeps them apart.
    if (r.keyViolations + r.problems)
      what += ", " + std::to_string(r.keyViolations + r.problems) + " set aside";
    if (r.lostBlobs)
      what += ", " + Count(static_cast<uint64_t>(r.lostBlobs), "blob", "blobs") + " lost";
    if (r.lostKeys)
      what += ", " + Count(static_cast<uint64_t>(r.lostKeys), "key", "keys") + " to enter again";
  }
  return what;
}

// Quotes each item through JsonString. An empty vector gives [], so the key it is used for is
// always an array.
std::string JsonList(const std::vector<std::string>& items) {
  std::string list = "[";
  for (size_t i = 0; i < items.size(); ++i) list += (i ? "," : "") + JsonString(items[i]);
  return list + "]";
}

// Serves restore --list. It only reads and takes no lock of its own, so a folder may come or go
// while it prints.
int List(const std::string& table, bool json, int verbosity) {
  engine::RecoveryFolders folders;
  if (engine::Status s = engine::ListRecoveryFolders(table, folders); !s.ok()) {
    PrintError("restore", table, FromStatus(s, table), json);
    return kExitUnreadable;
  }
  // Comes before the verbosity test, so --json prints its object even with -q.
  if (json) {
    std::string list = "[";
    for (size_t i = 0; i < folders.entries.size(); ++i) {
      const auto& e = folders.entries[i];
      JsonObject o;
      o.Str("stamp", e.name).Str("time", TimeOfStamp(e.name)).Str("folder", e.path);
      o.Raw("backup", e.backup ? "true" : "false").Raw("complete", e.complete ? "true" : "false");
      o.Raw("damaged", e.damaged ? "true" : "false").Raw("restore", e.restore ? "true" : "false");
      // change and repair_failed are written only when true, unlike the four flags above, which
      // are given for each folder.
      if (e.change) o.Raw("change", "true");
      if (e.failed) o.Raw("repair_failed", "true").Str("failure", e.failure);
      o.Int("bytes", static_cast<int64_t>(e.bytes)).Raw("files", JsonList(e.backupFiles));
      // The repair object is left out when no counts are known; a reader must not take its absence
      // for a repair that saved nothing.
      if (e.repair.known) {
        JsonObject r;
        r.Int("counted", e.repair.counted)
            .Int("recovered", e.repair.recovered)
            .Int("key_violations", e.repair.keyViolations);
        r.Int("problems", e.repair.problems)
            .Int("lost_blobs", e.repair.lostBlobs)
            .Int("lost_keys", e.repair.lostKeys);
        o.Raw("repair", r.Close());
      }
      list += (i ? "," : "") + o.Close();
    }
    JsonObject o;
    o.Table(table).Raw("folders", list + "]");
    std::printf("%s\n", o.Close().c_str());
    return kExitOk;
  }
  // With -q only the exit code tells the outcome: a failed listing has already returned
  // kExitUnreadable above.
  if (verbosity == 0) return kExitOk;
  // Having no recovery folders is an answer and not a failure, so the exit code is still kExitOk.
  if (folders.entries.empty()) {
    std::printf("%s: no recovery folders\n", Printable(table).c_str());
    return kExitOk;
  }
  std::printf("%s: %s in %s\n", Printable(table).c_str(),
              Count(folders.entries.size(), "recovery folder", "recovery folders").c_str(),
              Printable(folders.perTable->path()).c_str());
  for (const auto& e : folders.entries)
    std::printf("  %-17s %s  %.1f MB  %s\n", Printable(e.name).c_str(), TimeOfStamp(e.name).c_str(),
                e.bytes / 1e6, Printable(Holds(e)).c_str());
  return kExitOk;
}

}  // namespace

// Settles all usage questions first, then either lists or restores. Unlike the commands that take
// many tables, it works on exactly one, because --from names a folder of one table.
int Restore(const std::vector<std::string>& args) {
  bool json = false, dryRun = false, list = false;
  int verbosity = 1;
  std::string from;
  ArgParser p("restore", kSynopsis, kHelp);
  p.Value("from", 0, &from);
  p.Flag("dry-run", 0, &dryRun);
  p.Flag("list", 0, &list);
  p.Flag("json", 0, &json);
  p.Verbosity(&verbosity);
  std::vector<std::string> operands;
  // A result of 0 or more is a final exit code and ends the command here; a negative one means
  // that the arguments were taken.
  if (int rc = p.Parse(args, operands); rc >= 0) return rc;
  if (operands.size() != 1)
    return p.UsageError(operands.empty() ? "no table named" : "one table at a time");
  // The form is checked before the text is used to find a folder. An empty value skips the check
  // and leaves the choice to RestoreTable. The check also holds with --list, although the listing
  // does not use the value.
  if (!from.empty() && !engine::IsRecoveryStamp(from))
    return p.UsageError(
        "--from needs the name of a recovery folder (YYYYMMDD-HHMMSS, as --list shows them)");
  const std::string table = rtl::NativePath(operands[0]);
  if (list) return List(table, json, verbosity);

  engine::RestoreReport rep;
  // A dry run makes the same call and fills the same report, so both forms of output below serve
  // either case and differ only in their words.
  if (engine::Status s = engine::RestoreTable(table, from, dryRun, rep); !s.ok()) {
    Error e = FromStatus(s, table);
    // The report is read even though the call failed: changed tells a restore that stopped midway
    // from one that never touched the table.
    if (rep.changed) e.message += " (the restore had begun; the next use of the table finishes it)";
    PrintError("restore", table, e, json);
    return kExitUnreadable;
  }
  if (json) {
    std::string files = "[";
    for (size_t i = 0; i < rep.files.size(); ++i) {
      // Each pair holds the backup's file first and the member of the family it is put back as
      // second.
      JsonObject f;
      f.Str("backup", rep.files[i].first).Str("member", rep.files[i].second);
      files += (i ? "," : "") + f.Close();
    }
    JsonObject o;
    o.Table(table)
        .Str("from", rep.from.name)
        .Str("from_folder", rep.from.path)
        .Raw("files", files + "]");
    o.Raw("removed", JsonList(rep.removed));
    // Written only when something was kept. kept_stamp is the value to give --from to undo this
    // restore.
    if (!rep.keptIn.empty()) o.Str("kept_in", rep.keptIn).Str("kept_stamp", rep.keptStamp);
    if (dryRun) o.Raw("dry_run", "true");
    if (rep.unrecorded) o.Raw("unrecorded", "true");
    std::printf("%s\n", o.Close().c_str());
    return kExitOk;
  }
  if (verbosity == 0) return kExitOk;
  std::printf("%s: %s from %s (%s)\n", Printable(table).c_str(),
              dryRun ? "would be restored" : "restored", Printable(rep.from.path).c_str(),
              Printable(Holds(rep.from)).c_str());
  for (const auto& [backup, member] : rep.files)
    std::printf("  %s %s -> %s\n", dryRun ? "would put back" : "put back",
                Printable(backup).c_str(), Printable(member).c_str());
  for (const auto& r : rep.removed)
    std::printf("  %s %s (the backup has no such file)\n", dryRun ? "would remove" : "removed",
                Printable(r).c_str());
  // There are three cases: the old family was kept, and the command to undo the restore is shown;
  // a dry run found something standing that would be kept; or neither, and nothing is said.
  // ShellWord quotes the table's path so that the command can be pasted even with spaces in it.
  if (!rep.keptIn.empty())
    std::printf(
        "  the table as it stood is kept in %s; pxrepair restore --from %s %s puts it back\n",
        Printable(rep.keptIn).c_str(), Printable(rep.keptStamp).c_str(),
        Printable(rtl::ShellWord(table)).c_str());
  else if (dryRun && rep.stood)
    std::printf("  the table as it stands would be kept in a new recovery folder first\n");
  // Said on a dry run too, so the user learns before restoring that the files could not be
  // compared with a record.
  if (rep.unrecorded)
    std::printf(
        "  note: %s has no record of its files (an earlier version made it): its files "
        "were taken as they stand\n",
        Printable(rep.from.path).c_str());
  return kExitOk;
}

namespace {
constexpr char kAcceptSynopsis[] = "usage: pxrepair accept-structure [--json] [-q] [--] TABLE\n";
constexpr char kAcceptHelp[] =
    "Accepts the structure a repair guessed for the table (its header was damaged and nothing\n"
    "could lend it one), as the owner of the data says it is right: verify and export stop saying\n"
    "that the structure is a guess. Check the fields against the owner's program first; where a\n"
    "sound copy of the table is kept, repair --structure-from COPY brings the structure back\n"
    "instead. Changes no table: the repair's recovery folder records it.\n";
}  // namespace

// Takes the lock, has the engine record the acceptance, and reports the folder it was recorded in.
// Both failures end with kExitUnreadable and an error in the form asked for.
int AcceptStructure(const std::vector<std::string>& args) {
  bool json = false;
  int verbosity = 1;
  ArgParser p("accept-structure", kAcceptSynopsis, kAcceptHelp);
  p.Flag("json", 0, &json);
  p.Verbosity(&verbosity);
  std::vector<std::string> operands;
  if (int rc = p.Parse(args, operands); rc >= 0) return rc;
  if (operands.size() != 1)
    return p.UsageError(operands.empty() ? "no table named" : "one table at a time");
  const std::string& table = operands[0];
  // Under the table's lock, so that no repair changes its structure meanwhile.
  engine::FamilyLock lock;
  // Shared mode is enough, as the table itself is only read. A table that is not found is an error
  // here, like any other failure to get the lock.
  if (engine::Status s = lock.Acquire(table, engine::FamilyLock::Mode::kShared); !s.ok()) {
    PrintError("accept-structure", table, FromStatus(s, table), json);
    return kExitUnreadable;
  }
  // Filled by the call with the recovery folder of the repair whose guess was accepted; it is used
  // only after success.
  std::string folder;
  if (engine::Status s = engine::AcceptGuessedStructure(table, folder); !s.ok()) {
    PrintError("accept-structure", table, FromStatus(s, table), json);
    return kExitUnreadable;
  }
  // The JSON object is printed whatever the verbosity; -q silences only the sentence.
  if (json)
    std::printf("%s\n", JsonObject().Table(table).Str("accepted_in", folder).Close().c_str());
  else if (verbosity > 0)
    std::printf("%s: the structure the repair in %s guessed is accepted\n",
                Printable(table).c_str(), Printable(folder).c_str());
  return kExitOk;
}

}  // namespace cli
