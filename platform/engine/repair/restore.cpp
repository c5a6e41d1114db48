#include "engine/repair/restore.h"

#include <memory>

#include "engine/repair/rebuilder.h"
#include "engine/repair/repair_internal.h"
#include "engine/storage/fileio.h"
#include "engine/storage/fsys.h"
#include "engine/storage/lock.h"
#include "engine/storage/native.h"
#include "engine/storage/replace.h"
#include "engine/table.h"
#include "rtl/path.h"

namespace engine {
namespace {

// The entry to restore from: the one named, or the newest whole backup.
engine::Status Pick(const RecoveryFolders& folders, const std::string& tablePath,
                    const std::string& stamp, RecoveryEntry& out) {
  const std::string where =
      std::string("RECOVERY") + rtl::PathDelim + rtl::ExtractFileName(tablePath) + rtl::PathDelim;
  if (stamp.empty()) {
    // A failed repair's backup is the table as it still stood then: not what a restore is for.
    for (auto it = folders.entries.rbegin(); it != folders.entries.rend(); ++it)
      if (it->backup && it->complete && !it->failed) {
        out = *it;
        return engine::Status::OK();
      }
    return engine::Status::NotFound("there is no whole backup of the table to restore (" + where +
                                    " holds none)");
  }
  for (const auto& e : folders.entries) {
    if (e.name != stamp) continue;
    if (!e.backup) return engine::Status::InvalidArgument(e.path + " holds no backup of the table");
    if (!e.complete)
      return engine::Status::InvalidArgument(
          "the backup in " + e.path +
          " is not whole (the work that made it stopped while it copied the table)");
    out = e;
    return engine::Status::OK();
  }
  return engine::Status::NotFound("there is no recovery folder " + stamp + " in " + where);
}

void DropStaged(const engine::FamilyImage& image) {
  for (const auto& [name, tmp] : image.staged) (void)engine::Files().Remove(tmp);
}

}  // namespace

engine::Status RestoreTable(const std::string& tablePath, const std::string& stamp, bool dryRun,
                            RestoreReport& out) {
  out = RestoreReport{};
  const std::string folder = rtl::ExtractFilePath(tablePath),
                    table = rtl::ExtractFileName(tablePath);
  // An interrupted replacement is finished first: what stands is then one whole family.
  if (engine::Status s = engine::RecoverReplacement(tablePath); !s.ok()) return s;
  engine::FamilyLock lock;
  bool present = true;
  if (engine::Status s = lock.Acquire(tablePath, engine::FamilyLock::Mode::kExclusive); !s.ok()) {
    if (!s.IsNotFound()) return s;
    present = false;  // a table that is gone is put back as a new family
  }
  out.stood = present;
  // A repair killed between linking its backup and replacing the family left backup files that
  // are still the live members: each becomes a copy of its own first.
  if (present)
    if (engine::Status s = SettleLinkedBackups(tablePath); !s.ok()) return s;
  RecoveryFolders folders;
  if (engine::Status s = ListRecoveryFolders(tablePath, folders); !s.ok()) return s;
  if (!folders.untrusted.empty())
    return engine::Status::Untrusted(
        folders.untrusted +
        ", so anybody could have made or renamed what it holds: nothing is put back from it. Look "
        "at what it holds; then give it to root or the table's owner (chown), or move it away, "
        "and restore again");
  if (engine::Status s = Pick(folders, tablePath, stamp, out.from); !s.ok()) return s;
  // The folder must hold this table's backup, as its record says, file for file.
  if (engine::Status s = CheckRecoveryEntry(folders, out.from, tablePath, true, &out.unrecorded);
      !s.ok())
    return s.Reworded(s.message() + ": nothing is put back from " + out.from.path +
                      " (restore --list names the folders; --from another one)");
  std::unique_ptr<engine::PinnedFolder> run;
  const engine::FileAttributes like = engine::FileAttributes::Of(tablePath);
  if (engine::Status s = engine::PinnedFolder::Open(*folders.perTable, out.from.name,
                                                    {.like = present ? &like : nullptr}, run);
      !s.ok())
    return s;

  // Each backup file becomes the member of its extension; a member standing under a name that
  // differs only in case keeps its name.
  const engine::Family family = present ? engine::FindFamily(tablePath) : engine::Family{};
  const std::vector<std::string> members = present ? family.AllFiles() : std::vector<std::string>{};
  for (const auto& f : out.from.backupFiles) {
    engine::native::Stat st;
    if (!engine::native::StatOf(run->ioPath() + f, st, false).ok() || !st.regular || st.links != 1)
      return engine::Status::Untrusted(
          out.from.path + f + " is no file a repair wrote (a link, or a file with other names)");
    std::string target =
        rtl::SameFileName(f, "Backup.Db") ? table : Stem(table) + "." + ExtensionOf(f);
    for (const auto& m : members)
      if (rtl::SameFileName(m, target)) target = m;
    out.files.push_back({f, target});
  }
  // The members the backup does not have go; files of the stem that are no members stay.
  if (present) {
    std::vector<std::string> rewritten = family.RewrittenFiles(true);
    for (const std::string* m : {&family.val, &family.tv, &family.fam})
      if (!m->empty()) rewritten.push_back(*m);
    for (const auto& m : rewritten) {
      bool kept = false;
      for (const auto& [from, to] : out.files) kept = kept || to == m;
      if (!kept && m != table) out.removed.push_back(m);
    }
  }
  if (dryRun) return engine::Status::OK();

  // What stands is kept first, whole on the disk before anything is replaced.
  if (present) {
    RecoveryFolder kept;
    if (engine::Status s = KeepTableAsItStands(
            tablePath, kRestoreNote,
            "This folder keeps " + table + " as it stood before a restore put back the backup of " +
                out.from.name + " in its place.\n",
            nullptr, kept);
        !s.ok())
      return s.Reworded("the table as it stands could not be kept before the restore: " +
                        s.message());
    out.keptIn = kept.path;
    out.keptStamp = kept.name;
  }

  // The backup's files, copied beside the table (keeping their owner, mode and times) and
  // checked byte for byte, then put in place together.
  engine::FamilyImage image;
  for (const auto& [from, to] : out.files) {
    const std::string source = run->ioPath() + from, tmp = engine::TemporaryName(folder, to);
    const engine::FileAttributes attrs = engine::FileAttributes::Of(source);
    engine::Status s = engine::Files().CopyNewFile(source, tmp, &attrs, true);
    bool same = false;
    if (s.ok()) s = engine::SameBytes(source, tmp, same);
    if (s.ok() && !same) s = engine::Status::IOError(tmp + ": the copy differs from the backup");
    if (!s.ok()) {
      (void)engine::Files().Remove(tmp);
      DropStaged(image);
      return s;
    }
    image.staged.push_back({to, tmp});
  }
  if (!present) return engine::WriteNewFamily(folder, image);
  bool committed = false;
  if (engine::Status s = engine::ReplaceFamily(tablePath, image, out.removed, lock, &committed);
      !s.ok()) {
    const engine::Status finished = engine::RecoverReplacement(tablePath, &lock);
    if (committed && finished.ok() && !engine::native::Exists(engine::JournalPath(tablePath)))
      return engine::Status::OK();
    out.changed = committed;
    return s;
  }
  return engine::Status::OK();
}

}  // namespace engine
