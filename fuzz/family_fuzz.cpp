// Fuzz target: verification and rebuild of a whole family (fuzz_support.h) laid out in memory,
// through the library's calls as the window makes them. Beyond not crashing: a family that the
// rebuild put back must verify clean afterwards. It reaches past the engine's face for the cut of
// the read ahead (engine/table/read_ahead.h).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/base/coding.h"
#include "engine/check/verify.h"
#include "engine/repair/rebuilder.h"
#include "engine/runtime/engine.h"
#include "engine/storage/lock.h"
#include "engine/table/read_ahead.h"
#include "fuzz_support.h"
#include "rtl/heap.h"
#include "tutil/descriptor_blocks.h"
#include "tutil/tutil.h"

namespace {
uint32_t Verify(tutil::SessionHandle h, const std::string& table, tutil::Result& r) {
  uint32_t status = 0;
  r = tutil::TUVerifyTable(h, table.c_str(), "PARADOX", "VERIFY.DB", nullptr, 0, &status);
  return status;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool started = [] {
    engine::SetLockWaitMs(0);
    // Every family, however small, read ahead of its walks by workers in pieces of a block, so
    // that their hand-overs and what the walks take from them meet every input.
    engine::SetReadAheadShape({1, 2, 2});
    return engine::Start() == 0;
  }();
  if (!started) std::abort();
  const std::string table = pxfuzz::LayOut(pxfuzz::Unpack(data, size));
  tutil::SessionHandle h = 0;
  if (tutil::TUInit(&h) != 0) {
    std::fprintf(stderr, "no session could be opened\n");
    std::abort();
  }
  tutil::Result r = 0;
  (void)Verify(h, table, r);
  uint16_t c[7] = {};
  if (r == 0 && tutil::TUGetCRTblDescCount(h, table.c_str(), &c[0], &c[1], &c[2], &c[3], &c[4],
                                           &c[5], &c[6]) == 0) {
    tutil::DescriptorBlocks desc(table, c);
    if (tutil::TUFillCRTblDesc(h, desc.bytes(), table.c_str(), nullptr) == 0 &&
        tutil::TURebuildTable(h, table.c_str(), "PARADOX", "Backup.Db", "KEYVIOL.DB", "PROBLEM.DB",
                              desc.bytes()) == 0) {
      tutil::Result again = 0;
      const uint32_t status = Verify(h, table, again);
      // A structure the rebuild partly guessed stays a guess, and records it put back that are
      // suspect stay so: verify says that (and nothing else).
      uint8_t summary[tutil::kRebuildSummarySize] = {};
      const bool summed = tutil::TUGetRebuildSummary(h, table.c_str(), summary) == 0;
      const bool guessed = summed && summary[tutil::summary::kGuessed] != 0;
      const bool suspect = summed && (summary[tutil::summary::kLosses] & tutil::losses::kSuspect);
      engine::Verification v;
      engine::Status s;
      bool onlySaid = false;
      if (again != 0 || status != 0) {
        s = engine::VerifyFamily(table, v, engine::ReconstructingOptions(table, ""),
                                 engine::CallbackProgress());
        onlySaid = again == 0 && (guessed || suspect) && s.ok();
        using K = engine::FindingKind;
        for (const auto& f : v.findings) {
          const bool ofStructure =
              f.kind == K::kStructureUnreadable || f.kind == K::kStructureReconstructed ||
              f.kind == K::kStructureEvidence || f.kind == K::kStructureUncertain;
          onlySaid =
              onlySaid && (f.severity == engine::Severity::Info || (guessed && ofStructure) ||
                           (suspect && f.kind == K::kRecordSuspect));
        }
      }
      if ((again != 0 || status != 0) && !onlySaid) {
        // What verify found, so that a run whose input cannot be had again still says.
        for (const auto& f : v.findings)
          std::fprintf(stderr, "  finding %s (%s, block %lld): %s\n", f.code.c_str(),
                       f.file.c_str(), static_cast<long long>(f.block), f.message.c_str());
        std::fprintf(
            stderr,
            "a rebuilt family does not verify clean: result %u, status %u, again %s, status %u\n",
            again, status, s.ok() ? "ok" : s.message().c_str(), v.status);
        std::abort();
      }
    }
  }
  (void)tutil::TUExit(h);
  return 0;
}
