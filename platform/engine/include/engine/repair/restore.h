// Putting a backup back: the family a repair (or a restore) kept in a recovery folder
// (RECOVERY/<table file>/<stamp>/Backup.Db, Backup.PX, ...) goes back in place of the table's,
// byte for byte, as one crash-safe replacement under the table's exclusive lock
// (engine/storage/replace.h). What stands there first is kept in a new recovery folder of its
// own, with a note that a restore made it, so that a restore can itself be undone.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "engine/base/status.h"
#include "engine/repair/recovery.h"

namespace engine {

struct RestoreReport {
  RecoveryEntry from;  // the folder whose backup goes back
  std::vector<std::pair<std::string, std::string>>
      files;                         // backup file -> the table's member it becomes
  std::vector<std::string> removed;  // members of the table's family the backup does not have
  std::string keptIn;  // the recovery folder that keeps the family as it stood ("" when none stood)
  std::string keptStamp;    // that folder's name
  bool stood = false;       // the table stood there (else it is put back as a new family)
  bool changed = false;     // a failure came after the replacement had begun (recovery finishes it)
  bool unrecorded = false;  // the folder has no record of its files (an earlier version made it)
};

// The backup of `stamp` ("": the newest whole one) back in place of the table at `tablePath`,
// which need not exist any more. NotFound when there is no such folder or no whole backup;
// InvalidArgument when the folder holds no whole backup; Locked when another process holds the
// table; Untrusted when RECOVERY/ is another user's, or the folder's record of its backup does not
// name this table or its files as they stand (CheckRecoveryEntry). `dryRun`: the report of what
// would be done, and nothing done.
engine::Status RestoreTable(const std::string& tablePath, const std::string& stamp, bool dryRun,
                            RestoreReport& out);

}  // namespace engine
