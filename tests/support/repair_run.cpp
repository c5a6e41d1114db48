#include "support/repair_run.h"

#include <cstring>
#include <filesystem>
#include <set>

#include "engine/base/coding.h"
#include "engine/runtime/engine.h"
#include "rtl/heap.h"
#include "tutil/descriptor.h"
#include "tutil/descriptor_blocks.h"
#include "rtl/path.h"
#include "rtl/wide.h"
#include "support/testsupport.h"

namespace pxtest {
namespace {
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

RepairRun RunRepair(const std::string& table, bool verifyOnly, bool findings, uint64_t sortMemory) {
  (void)engine::Start();
  RepairRun run;
  tutil::SessionHandle h = 0;
  if (tutil::TUInit(&h) != 0) return run;
  const auto before = RecoveryRuns(table);
  run.verify =
      tutil::TUVerifyTable(h, table.c_str(), "PARADOX", "VERIFY.DB", nullptr, 0, &run.status);
  for (const auto& r : RecoveryRuns(table))
    if (!before.count(r)) run.report.recoveryFolder = r;
  // What TUVerifyTable found, seen again through the function it calls (the verification
  // writes nothing but its side table).
  const engine::OpenOptions open = engine::ReconstructingOptions(table, "");
  if (run.verify == 0 && findings)
    (void)engine::VerifyUnderLock(table, run.report.verification, open, engine::CallbackProgress());
  if (run.verify == 0 && !verifyOnly) {
    uint16_t c[7] = {};
    run.count = tutil::TUGetCRTblDescCount(h, table.c_str(), &c[0], &c[1], &c[2], &c[3], &c[4],
                                           &c[5], &c[6]);
    if (run.count == 0) {
      tutil::DescriptorBlocks desc(table, c);
      run.fill = tutil::TUFillCRTblDesc(h, desc.bytes(), table.c_str(), nullptr);
      if (run.fill == 0) {
        engine::RebuildRequest req;
        req.table = table;
        if (!run.report.recoveryFolder.empty())
          (void)engine::RecoveryFolderAt(run.report.recoveryFolder, req.recovery);
        req.open = open;
        req.structure = tutil::FromDescriptor(desc.bytes(), table);
        if (sortMemory) req.sortMemory = sortMemory;
        const engine::RebuildReport rep = engine::Rebuilder(std::move(req)).Run();
        run.rebuild = rep.code;
        run.report.counts = rep.counts;
        run.report.message = rep.status.message();
        run.report.phase = rep.phase;
        run.report.notes = rep.notes;
        run.report.lostKeys = rep.lostKeys;
        run.report.lostKeyCount = rep.lostKeyCount;
        run.report.changed = rep.changed;
        if (!rep.recoveryFolder.empty()) run.report.recoveryFolder = rep.recoveryFolder;
      }
    }
  }
  (void)tutil::TUExit(h);
  return run;
}

std::map<std::string, std::vector<uint8_t>> Snapshot(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& e : std::filesystem::directory_iterator(rtl::PathOf(dir)))
    if (e.is_regular_file())
      out[rtl::Utf8Of(e.path().filename())] = ReadFile(rtl::Utf8Of(e.path()));
  return out;
}

}  // namespace pxtest
