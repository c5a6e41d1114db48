#include "support/repair_run.h"

#include <cstring>
#include <filesystem>

#include "engine/coding.h"
#include "engine/engine.h"
#include "rtl/heap.h"
#include "support/testsupport.h"

namespace pxtest {

RepairRun RunRepair(const std::string& table, bool verifyOnly) {
  (void)engine::Start();
  RepairRun run;
  tutil::SessionHandle h = 0;
  if (tutil::TUInit(&h) != 0) return run;
  run.verify = tutil::TUVerifyTable(h, table.c_str(), "PARADOX", "VERIFY.DB", nullptr, 0, &run.status);
  if (run.verify == 0 && !verifyOnly) {
    uint16_t c[7] = {};
    run.count = tutil::TUGetCRTblDescCount(h, table.c_str(), &c[0], &c[1], &c[2], &c[3], &c[4], &c[5], &c[6]);
    if (run.count == 0) {
      uint8_t desc[tutil::kTblDescSize] = {};
      std::strncpy(reinterpret_cast<char*>(desc), table.c_str(), 255);
      std::strcpy(reinterpret_cast<char*>(desc + tutil::tbldesc::kDriverType), "PARADOX");
      std::strcpy(reinterpret_cast<char*>(desc + tutil::tbldesc::kErrTable), "Rebuild.DB");
      rtl::BlockRef blocks[7] = {};
      for (int i = 0; i < 7; ++i) {
        const auto& k = tutil::kDescriptorKinds[i];
        if (k.countMember >= 0) engine::PutLE16(desc + k.countMember, c[i]);
        blocks[i] = rtl::GetMem(uint64_t{c[i]} * k.elementSize);
        engine::PutLE32(desc + k.arrayMember, blocks[i]);
      }
      run.fill = tutil::TUFillCRTblDesc(h, desc, table.c_str(), nullptr);
      if (run.fill == 0)
        run.rebuild = tutil::TURebuildTable(h, table.c_str(), "PARADOX", "Backup.Db", "KEYVIOL.DB", "PROBLEM.DB", desc);
      for (auto b : blocks) rtl::FreeMem(b);
    }
  }
  tutil::GetSessionReport(h, table, run.report);
  (void)tutil::TUExit(h);
  return run;
}

std::map<std::string, std::vector<uint8_t>> Snapshot(const std::string& dir) {
  std::map<std::string, std::vector<uint8_t>> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.is_regular_file()) out[e.path().filename().string()] = ReadFile(e.path().string());
  return out;
}

}  // namespace pxtest
