// The recovery folders of a table, RECOVERY/<table file>/<YYYYMMDD-HHMMSS>[-N]/, as prune (and
// restore) see them: found through pinned folders (engine/storage/pinned.h), only names that
// are stamps, oldest first, each with what it holds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/status.h"
#include "engine/check/verify.h"
#include "engine/storage/pinned.h"
#include "engine/table.h"

namespace engine {

// A recovery folder of a table, RECOVERY/<table file>/<YYYYMMDD-HHMMSS>[-N]/, held open from the
// moment it was found or made (engine/storage/pinned.h): the backup and the side tables go into
// that folder, whatever is renamed or linked in the table's folder meanwhile.
struct RecoveryFolder {
  std::string path;  // for messages and reports, with its trailing separator
  std::shared_ptr<engine::PinnedFolder> parent, folder;  // RECOVERY/<table file>/ and the folder
  std::string name;                                      // the folder's name in its parent
  bool empty() const { return !folder; }
  // A file's path in it for the file layer.
  std::string io(const std::string& file) const { return folder->ioPath() + file; }
  // The folder and everything in it (a try that left nothing worth keeping).
  engine::Status Remove();
};

// A new recovery folder for a table, <folder>/RECOVERY/<file name>/<YYYYMMDD-HHMMSS>[-N]/ (with
// its trailing separator). The folders take the table's owner and group, and its permission bits
// (with search where it may be read): what lies in them (copies of records) is open to the
// table's users and to nobody else. Every folder on the way is opened as PinnedFolder says (no
// link followed; RECOVERY/<table file> and the new folder ours or the table owner's, no write bits
// for others); the new folder is held (Hold) until `folder` goes.
engine::Status NewRecoveryFolder(const std::string& tablePath, RecoveryFolder& folder);
// A folder the caller names (and trusts) as the recovery folder, held.
engine::Status RecoveryFolderAt(const std::string& path, RecoveryFolder& folder);

// The file that stands in a recovery folder while its backup is not whole on the disk yet.
inline constexpr char kBackupIncomplete[] = "BACKUP-INCOMPLETE.txt";

// Options that open a table with its structure reconstructed where its header is damaged,
// borrowing first from its backups (RECOVERY/<file name>/*/Backup.Db, newest first), then from
// `donor` ("" for none).
engine::OpenOptions ReconstructingOptions(const std::string& tablePath, const std::string& donor);

// The family of the table at `tablePath` kept as it stands, byte for byte, in a new recovery folder
// (`kept`), whole on the disk before this returns: what a change of the table other than a repair
// keeps first (a restore, the code increase). The folder holds a note (`noteName`, saying
// `noteText`) and, where `verification` is given, the findings of it (VERIFY.DB), as a repair's
// does. On failure no folder stays.
engine::Status KeepTableAsItStands(const std::string& tablePath, const std::string& noteName,
                                   const std::string& noteText,
                                   const engine::Verification* verification, RecoveryFolder& kept);

// The note in a recovery folder that a restore made, and the one the code increase makes.
inline constexpr char kRestoreNote[] = "RESTORE.txt";
inline constexpr char kChangeNote[] = "CHANGE.txt";
// The note in the recovery folder of a repair that failed before it changed the table: its backup
// is the table as it still stands, no backup of a success.
inline constexpr char kRepairFailedNote[] = "REPAIR-FAILED.txt";
// The record of a repair that guessed the table's structure (which fields, how sure), and the
// note that says somebody accepted that guess (pxrepair accept-structure).
inline constexpr char kGuessedNote[] = "STRUCTURE-GUESSED.txt";
inline constexpr char kAcceptedNote[] = "STRUCTURE-ACCEPTED.txt";

// A folder name a repair gives its recovery folder: YYYYMMDD-HHMMSS, or that and -N (N > 1).
bool IsRecoveryStamp(const std::string& name);
// Oldest first: by the time in the name, then by N.
bool RecoveryStampBefore(const std::string& a, const std::string& b);
// The stamp of a folder made now, YYYYMMDD-HHMMSS in local time (without the -N a second folder of
// the same second takes).
std::string RecoveryStampNow();

// What the repair that made a folder reported (its Rebuild.DB), when it made one.
struct RepairTally {
  bool known = false;
  int64_t counted = 0, recovered = 0, keyViolations = 0, problems = 0, lostBlobs = 0, lostKeys = 0;
};

struct RecoveryEntry {
  std::string name;      // the stamp
  std::string path;      // for messages, with its trailing separator
  bool backup = false;   // it holds Backup.Db
  bool complete = true;  // no BACKUP-INCOMPLETE marker: the backup is whole on the disk
  bool damaged = false;  // its VERIFY.DB found damage (or cannot be read: taken as damage)
  bool restore = false;  // a restore made it, keeping the table as it stood before (kRestoreNote)
  bool change = false;   // the code increase made it, keeping the table as it stood (kChangeNote)
  bool failed = false;   // its repair failed before it changed the table (kRepairFailedNote)
  std::string failure;   // why, as the note says
  // Its repair guessed the table's structure (kGuessedNote), and whether somebody settled it
  // since by accepting it (kAcceptedNote).
  bool guessed = false, accepted = false;
  GuessedStructure guess;
  uint64_t bytes = 0;                    // the size of its files
  std::vector<std::string> backupFiles;  // Backup.*, the .DB first
  // Backup.* names there that are no regular files (a link, a pipe, a folder): a repair never
  // makes one, so such a folder is not put back or borrowed from.
  std::vector<std::string> foreign;
  RepairTally repair;
};

struct RecoveryFolders {
  std::shared_ptr<engine::PinnedFolder>
      perTable;                         // RECOVERY/<table file>/, null when there is none
  std::vector<RecoveryEntry> entries;   // oldest first
  std::vector<std::string> passedOver;  // names there that are no stamps, or links
  // Why the folders are not used to put a table back or to lend it a structure: RECOVERY/ belongs
  // to another user than root, this one and the table's owner, so anybody could have made or
  // renamed what it holds ("" when they may be used).
  std::string untrusted;
};

// The recovery folders of the table at `tablePath`. OK with no entries when there is no
// RECOVERY/<table file>/; refused (as PinnedFolder refuses) when a folder on the way is a link or
// RECOVERY/<table file> belongs to another user than root, this one and the table's owner (a
// stamp folder of such a user's is passed over); a RECOVERY/ of such a user's is listed and said
// (`untrusted`).
// `verifications`: read each folder's VERIFY.DB for `damaged` and its Rebuild.DB for `repair`
// (else they stay unset).
engine::Status ListRecoveryFolders(const std::string& tablePath, RecoveryFolders& out,
                                   bool verifications = true);

// A repair links the members it replaces into its backup just before it replaces them (the old
// files become the backup). A repair killed between the two left backup files that are still
// the live members under a second name: each becomes a copy of its own, so that no later write
// to the table reaches it. Under the family's exclusive lock.
engine::Status SettleLinkedBackups(const std::string& tablePath);

// The structures repairs guessed for the table that nobody has settled since, newest first: a table
// whose header is one of them is a guess until a repair borrows a structure that fits (with
// --structure-from, or from a backup whose structure was not guessed) or somebody accepts it.
std::vector<GuessedStructure> UnsettledGuesses(const std::string& tablePath);
// The same of the folders listed for it (from trusted folders, whose record names the table).
std::vector<GuessedStructure> UnsettledGuesses(const RecoveryFolders& folders,
                                               const std::string& tablePath);
// Accepts the guess the table's header is, as the owner of the data says it is right: verify and
// export no longer say that it is a guess. `folder` is the recovery folder of the repair that
// guessed it. NotFound when the table's structure is no unsettled guess.
engine::Status AcceptGuessedStructure(const std::string& tablePath, std::string& folder);

// The oldest folder that keeps a whole backup of the table as it was found damaged: the one a
// prune never removes unless told to (index into entries, or -1). A folder of a repair that failed
// is passed over: its backup is the table as it still stood, which a later repair keeps again.
int FirstDamagedBackup(const RecoveryFolders& folders);

// Whether the backup in `entry` (of `folders`, listed for the table at `tablePath`) may be put
// back or lent its structure: the folders trusted, no Backup.* that is no regular file, and its
// record (MANIFEST.txt) naming this table and exactly its backup files, each of its size and, with
// `hashes`, its SHA-256. OK; Untrusted saying why not; OK with `unrecorded` for a folder an
// earlier version made, which has no record.
engine::Status CheckRecoveryEntry(const RecoveryFolders& folders, const RecoveryEntry& entry,
                                  const std::string& tablePath, bool hashes, bool* unrecorded);

}  // namespace engine
