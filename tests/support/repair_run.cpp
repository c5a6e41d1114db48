/*
 * Takes a table through the same series of tutil calls as a full repair and gathers the results
 * for a test to check. RunRepair opens a session, verifies, then gets the descriptor counts, fills
 * the descriptor and rebuilds, each step only if the one before returned 0. Before the session is
 * closed it copies the session's own account of the repair into the report. Snapshot reads a
 * folder's files into memory, so that states can be compared.
 */
#include "support/repair_run.h"

#include <cstring>
#include <filesystem>
#include <set>

#include "engine/base/coding.h"
#include "engine/runtime/engine.h"
#include "rtl/heap.h"
#include "rtl/path.h"
#include "rtl/wide.h"
#include "support/testsupport.h"
#include "tutil/descriptor.h"
#include "tutil/descriptor_blocks.h"
#include "tutil/tutil_internal.h"

namespace pxtest {
namespace {
// The entries under RECOVERY/<table file name>/ beside the table, each with a slash added. If that
// folder doesn't exist, the error code takes the failure and the set is empty.
std::set<std::string> RecoveryRuns(const std::string& table) {
  std::set<std::string> runs;
  std::error_code ec;
  const auto perTable =
      rtl::PathOf(rtl::ExtractFilePath(table) + "RECOVERY/" + rtl::ExtractFileName(table));
  for (const auto& e : std::filesystem::directory_iterator(perTable, ec))
    runs.insert(rtl::Utf8Of(e.path()) + "/");
  return runs;
}
}  // namespace

RepairRun RunRepair(const std::string& table, bool verifyOnly, uint64_t sortMemory) {
  (void)engine::Start();
  RepairRun run;
  tutil::SessionHandle h = 0;
  if (tutil::TUInit(&h) != 0) return run;
  // Folders from earlier repairs are noted first, so that only one made by this verification is
  // reported.
  const auto before = RecoveryRuns(table);
  run.verify =
      tutil::TUVerifyTable(h, table.c_str(), "PARADOX", "VERIFY.DB", nullptr, 0, &run.status);
  for (const auto& r : RecoveryRuns(table))
    if (!before.count(r)) run.report.recoveryFolder = r;
  if (run.verify == 0 && !verifyOnly) {
    uint16_t c[7] = {};
    run.count = tutil::TUGetCRTblDescCount(h, table.c_str(), &c[0], &c[1], &c[2], &c[3], &c[4],
                                           &c[5], &c[6]);
    if (run.count == 0) {
      // The blocks are sized by the counts just read, and must live until the rebuild has used the
      // descriptor.
      tutil::DescriptorBlocks desc(table, c);
      run.fill = tutil::TUFillCRTblDesc(h, desc.bytes(), table.c_str(), nullptr);
      if (run.fill == 0) {
        tutil::SetRebuildSortMemory(sortMemory);
        run.rebuild = tutil::TURebuildTable(h, table.c_str(), "PARADOX", "Backup.Db", "KEYVIOL.DB",
                                            "PROBLEM.DB", desc.bytes());
        // The setting isn't tied to the session handle, so it is put back to 0 to keep it from
        // reaching later repairs.
        tutil::SetRebuildSortMemory(0);
      }
    }
  }
  // What the session's calls made of the repair, all of it.
  engine::RepairOutcome& out = run.report.outcome;
  // Has to come before TUExit, while h still names an open session.
  if (tutil::SessionRepair(h, table, out)) {
    run.report.verification = out.verification;
    const engine::RebuildReport& rep = out.report;
    if (out.rebuildRan) {
      run.report.counts = rep.counts;
      run.report.message = out.status.message();
      run.report.phase = rep.phase;
      run.report.notes = rep.notes;
      run.report.lostKeys = rep.lostKeys;
      run.report.lostKeyCount = rep.lostKeyCount;
      run.report.changed = rep.changed;
      // The rebuild's own folder replaces the one found by comparing folders; an empty name leaves
      // that one in place.
      if (!rep.recoveryFolder.empty()) run.report.recoveryFolder = rep.recoveryFolder;
    } else if (run.rebuild != 0xFFFF) {
      run.report.message = out.status.message();
    }
  }
  (void)tutil::TUExit(h);
  return run;
}

// Keys are bare file names, so snapshots of two folders can be compared directly. Subfolders are
// skipped, RECOVERY among them, and a missing folder throws, unlike in RecoveryRuns.
std::map<std::string, std::vector<uint8_t>> Snapshot(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& e : std::filesystem::directory_iterator(rtl::PathOf(dir)))
    if (e.is_regular_file())
      out[rtl::Utf8Of(e.path().filename())] = ReadFile(rtl::Utf8Of(e.path()));
  return out;
}

}  // namespace pxtest
