// The repair of one table (engine/repair/repair.h).
#include "engine/repair/repair.h"

#include <algorithm>
#include <utility>

#include "engine/repair/sidetables.h"
#include "engine/storage/fsys.h"
#include "engine/storage/replace.h"
#include "rtl/path.h"

namespace engine {
namespace {

// What a rebuild that went through did not bring back as it was: the one place it is decided.
// Fewer records back than the table held is a loss; a header that counted more than a whole chain
// holds is a wrong count, not one. Records set aside, blobs lost, indexes not rebuilt, a structure
// partly guessed and records put back that are suspect are losses too.
RepairLosses DecideLosses(const RebuildReport& r, const RepairOutcome& before) {
  RepairLosses l;
  const RebuildCounts& c = r.counts;
  l.wrongCount = r.countContradicted();
  l.expected = l.wrongCount ? c.onChain : r.headerRecords;
  l.missing = l.expected > c.recovered ? l.expected - c.recovered : 0;
  l.setAside = c.keyViolations + c.problems;
  l.lostBlobs = c.lostBlobs;
  l.droppedIndexes = r.droppedIndexes.size();
  l.structureGuessed = r.structure && r.structure->guessed();
  // The verification named the suspects (zeroed, or disagreeing with the old indexes); a rebuild
  // without one counts what it can see itself: records of zero bytes.
  l.suspect = before.verified ? std::max(before.verification.suspectRecords, c.blank) : c.blank;
  return l;
}

}  // namespace

void VerifyForRepair(const std::string& path, const RepairOptions& options, Progress& progress,
                     RepairOutcome& out, RecoveryFolder& folder, bool keepVerification) {
  out = RepairOutcome{};
  folder = options.recovery;
  // An earlier rebuild that was cut off is finished first, so the family reads whole. A journal
  // this program did not write is left alone: the verification says so, and no rebuild follows.
  out.recovery = RecoverReplacement(path);
  if (!out.recovery.ok() && !out.recovery.IsUntrusted()) {
    out.status = out.recovery;
    return;
  }
  // A verification that could not run (missing, unreadable, locked) fails the repair, and so does
  // a file that is no table. For a caller that keeps the verification (the library's, which a
  // repair of every table calls for each in turn) such a file is verified, as one whose structure
  // nothing can read: status 3.
  const OpenOptions open = ReconstructingOptions(path, options.donor);
  if (Status s = VerifyUnderLock(path, out.verification, open, progress); !s.ok()) {
    if (!s.IsNotATable() || !keepVerification) {
      out.status = s;
      return;
    }
    out.verification = Verification{};
    out.verification.status = kStructureUnreadable;
    out.verification.findings.push_back(
        Found(FindingKind::kStructureUnreadable, {rtl::ExtractFileName(path)}, s.message()));
  }
  out.verified = true;
  const bool clean = !options.force && out.verification.status == kClean;
  out.result = clean ? RepairOutcome::Result::kClean : RepairOutcome::Result::kVerified;
  // Written for a rebuild to follow, or where the caller asks for it (the library's call).
  if (!keepVerification && (clean || !out.recovery.ok())) return;
  // The verification goes beside the backup, as the window's repair leaves it.
  Status written = folder.empty() ? NewRecoveryFolder(path, folder) : Status::OK();
  if (!written.ok()) {
    written = written.Reworded("the recovery folder could not be made: " + written.message());
  } else {
    const FileAttributes like = FileAttributes::Of(path);
    written = WriteVerificationTable(folder.io(options.verifyName), out.verification, &like);
    if (!written.ok()) {
      if (options.recovery.empty()) (void)folder.Remove();
      folder = RecoveryFolder();
      written =
          written.Reworded(options.verifyName + " could not be written: " + written.message());
    }
  }
  if (!written.ok()) {
    out.result = RepairOutcome::Result::kFailed;
    out.status = written;
  }
}

void RebuildForRepair(const std::string& path, RepairOptions options, Progress& progress,
                      RepairOutcome& out) {
  out.result = RepairOutcome::Result::kFailed;
  // A journal left alone before the verification stops the repair here, before any folder.
  if (!out.recovery.ok()) {
    out.status = out.recovery;
    return;
  }
  RebuildRequest req;
  req.table = path;
  req.recovery = std::move(options.recovery);
  req.backupName = options.backupName;
  req.keyViolName = options.keyViolName;
  req.problemName = options.problemName;
  req.reportName = options.reportName;
  req.structure = std::move(options.structure);
  req.open = ReconstructingOptions(path, options.donor);
  req.sortMemory = options.sortMemory;
  req.progress = &progress;
  out.rebuildRan = true;
  out.report = Rebuilder(std::move(req)).Run();
  out.status = out.report.status;
  if (!out.report.rebuilt()) {
    out.result =
        out.report.changed ? RepairOutcome::Result::kInterrupted : RepairOutcome::Result::kFailed;
    return;
  }
  out.result = RepairOutcome::Result::kRebuilt;
  out.losses = DecideLosses(out.report, out);
}

RepairOutcome RepairTable(const std::string& path, RepairOptions options, Progress& progress) {
  RepairOutcome out;
  RecoveryFolder folder;
  VerifyForRepair(path, options, progress, out, folder);
  if (out.failed() || out.result == RepairOutcome::Result::kClean) return out;
  options.recovery = std::move(folder);
  RebuildForRepair(path, std::move(options), progress, out);
  return out;
}

}  // namespace engine
