// The repair of one table (engine/repair/repair.h).
#include "engine/repair/repair.h"

#include <utility>

#include "engine/repair/sidetables.h"
#include "engine/storage/fsys.h"
#include "engine/storage/replace.h"

namespace engine {

RepairOutcome RepairTable(const std::string& path, RepairOptions options, Progress& progress) {
  RepairOutcome out;
  // An earlier rebuild that was cut off is finished first, so the family reads whole.
  out.stage = RepairOutcome::Stage::kRecovery;
  if (Status s = RecoverReplacement(path); !s.ok()) {
    out.status = s;
    return out;
  }
  out.stage = RepairOutcome::Stage::kVerify;
  const OpenOptions open = ReconstructingOptions(path, options.donor);
  if (Status s = VerifyUnderLock(path, out.verification, open, progress); !s.ok()) {
    out.status = s;
    return out;
  }
  if (!options.force && out.verification.status == kClean) {
    out.stage = RepairOutcome::Stage::kVerified;
    return out;
  }
  out.stage = RepairOutcome::Stage::kRebuild;
  RebuildRequest req;
  req.table = path;
  req.recovery = std::move(options.recovery);
  // The verification goes beside the backup, as the window's repair leaves it.
  Status written = req.recovery.empty() ? NewRecoveryFolder(path, req.recovery) : Status::OK();
  if (written.ok()) {
    const FileAttributes like = FileAttributes::Of(path);
    written = WriteVerificationTable(req.recovery.io(options.verifyName), out.verification, &like);
    if (!written.ok()) {
      (void)req.recovery.Remove();
      written =
          written.Reworded(options.verifyName + " could not be written: " + written.message());
    }
  }
  if (!written.ok()) {
    out.status = written;
    out.report.status = written;
    return out;
  }
  req.backupName = options.backupName;
  req.keyViolName = options.keyViolName;
  req.problemName = options.problemName;
  req.reportName = options.reportName;
  req.structure = std::move(options.structure);
  req.open = open;
  req.sortMemory = options.sortMemory;
  req.progress = &progress;
  out.report = Rebuilder(std::move(req)).Run();
  out.status = out.report.status;
  return out;
}

}  // namespace engine
