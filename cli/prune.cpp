// pxrepair prune: removes all but the newest recovery folders of tables.
#include <cstdio>
#include <cstdlib>

#include "cli/args.h"
#include "cli/commands.h"
#include "cli/json.h"
#include "cli/table_command.h"
#include "engine/repair/recovery.h"
#include "engine/storage/fsys.h"

namespace cli {
namespace {
constexpr char kPruneSynopsis[] =
    "usage: pxrepair prune [--keep N] [--dry-run] [--including-first] [--json] [-q] [--] "
    "TABLE|FOLDER...\n";
constexpr char kPruneHelp[] =
    "Removes all but the newest N (default 3) recovery folders of each table\n"
    "(RECOVERY/<table>/<date-time>/ beside it), says what it removed and how much space that "
    "freed.\n"
    "The oldest folder that keeps a backup of the table as it was found damaged stays, whatever "
    "N,\n"
    "unless --including-first is given. --dry-run says what would go and removes nothing. A "
    "folder\n"
    "a repair is using stays. Touches nothing outside RECOVERY/ and follows no link.\n";
}  // namespace

// Each table gets its own pass: lock, list the recovery folders, drop the surplus from the front
// of the list, report. A table that cannot be locked or listed is reported and skipped, so the
// ones after it are still pruned.
int Prune(const std::vector<std::string>& args) {
  TableCommand c("prune", kPruneSynopsis, kPruneHelp);
  bool dryRun = false, includingFirst = false;
  // The default is kept as text so that it passes through the same parse and range check as a
  // number typed by the user.
  std::string keepText = "3";
  c.options().Value("keep", 0, &keepText);
  c.options().Flag("dry-run", 0, &dryRun);
  c.options().Flag("including-first", 0, &includingFirst);
  long keep = 0;
  // A result of 0 or more is a final exit code; a negative one means that the tables are to be
  // worked through.
  if (int rc = c.Begin(args,
                       [&] {
                         char* end = nullptr;
                         keep = std::strtol(keepText.c_str(), &end, 10);
                         // Empty text needs its own test, since strtol turns it into 0 with
                         // nothing left over. *end catches trailing text such as "3x", and a
                         // number too large for long comes back as LONG_MAX, which the upper bound
                         // refuses.
                         if (keepText.empty() || *end || keep < 0 || keep > 100000)
                           return c.UsageError("--keep needs a number of folders, 0 or more");
                         return kExitOk;
                       });
      rc >= 0)
    return rc;
  const bool json = c.json();
  const int verbosity = c.verbosity();
  for (const auto& table : c.tables()) {
    // A repair of the table (which holds its lock) is never pruned under.
    engine::FamilyLock lock;
    // A not-found status is let through, so the listing below is still tried then, without the
    // lock. A dry run takes the exclusive lock as well.
    if (engine::Status s = lock.Acquire(table, engine::FamilyLock::Mode::kExclusive);
        !s.ok() && !s.IsNotFound()) {
      c.Unreadable(table, FromStatus(s, table));
      continue;
    }
    engine::RecoveryFolders folders;
    if (engine::Status s = engine::ListRecoveryFolders(table, folders); !s.ok()) {
      c.Unreadable(table, FromStatus(s, table));
      continue;
    }
    // The index is compared with i below. -1 equals no index, so --including-first protects no
    // folder.
    const int first = includingFirst ? -1 : engine::FirstDamagedBackup(folders);
    const auto& entries = folders.entries;
    // The sizes are unsigned, so they are compared before subtracting: 2 folders with keep 3 give
    // 0, not a huge number. 5 folders with keep 3 give 2, the entries 0 and 1, which relies on the
    // list running from oldest to newest. If entry 0 is the protected one, only entry 1 goes and 4
    // stay.
    const size_t drop =
        entries.size() > static_cast<size_t>(keep) ? entries.size() - static_cast<size_t>(keep) : 0;
    uint64_t freed = 0;
    std::vector<std::string> removed, keptNotes;
    for (size_t i = 0; i < drop; ++i) {
      const auto& e = entries[i];
      if (static_cast<int>(i) == first) {
        keptNotes.push_back(e.path +
                            " kept: the oldest backup of the table as it was found damaged "
                            "(--including-first removes it)");
        continue;
      }
      // A folder that a repair (or a session of the window) holds is that repair's. The claim
      // that says it is not stands until the folder is gone (PinnedFolder::Unused).
      std::unique_ptr<engine::PinnedFolder> run;
      const engine::FileAttributes like = engine::FileAttributes::Of(table);
      // The order of the two tests matters: run is used only once Open has succeeded. A folder
      // that cannot be opened is kept too.
      if (!engine::PinnedFolder::Open(*folders.perTable, e.name, {.like = &like}, run).ok() ||
          !run->Unused()) {
        keptNotes.push_back(e.path + " kept: a repair is using it");
        continue;
      }
      // A dry run goes through the same claim test, so folders in use are left out of its answer
      // as well; only the removal is skipped.
      if (!dryRun) {
        // A failed removal does not end the pass. The folder is left out of removed and freed, so
        // it counts as kept.
        if (engine::Status s = folders.perTable->RemoveClaimed(run, e.name); !s.ok()) {
          std::fprintf(stderr, "pxrepair prune: %s: %s.\n", Printable(e.path).c_str(),
                       s.message().c_str());
          c.AtLeast(kExitUnreadable);
          continue;
        }
      }
      freed += e.bytes;
      removed.push_back(e.path);
    }
    // Counted from what really went, so protected folders, folders in use and failed removals are
    // included. It can exceed --keep: 5 folders, keep 3 and one in use give 4.
    const size_t kept = entries.size() - removed.size();
    // The object has the paths and totals only; the reasons for keeping a folder appear only in
    // the text form.
    if (json) {
      std::string list = "[";
      for (size_t i = 0; i < removed.size(); ++i) list += (i ? "," : "") + JsonString(removed[i]);
      JsonObject o;
      o.Table(table)
          .Raw("removed", list + "]")
          .Int("freed_bytes", static_cast<int64_t>(freed))
          .Int("kept", static_cast<int64_t>(kept));
      if (dryRun) o.Raw("dry_run", "true");
      std::printf("%s\n", o.Close().c_str());
    } else if (verbosity > 0) {
      for (const auto& r : removed)
        std::printf("%s %s\n", dryRun ? "would remove" : "removed", Printable(r).c_str());
      for (const auto& n : keptNotes) std::printf("%s\n", Printable(n).c_str());
      for (const auto& n : folders.passedOver)
        std::printf("passed over %s (not a recovery folder of a repair)\n", Printable(n).c_str());
      std::printf("%s: %zu recovery %s %s, %zu kept, %.1f MB %s\n", Printable(table).c_str(),
                  removed.size(), removed.size() == 1 ? "folder" : "folders",
                  dryRun ? "would be removed" : "removed", kept, freed / 1e6,
                  dryRun ? "would be freed" : "freed");
    }
  }
  return c.worst();
}

}  // namespace cli
