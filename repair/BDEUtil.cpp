/*
 * Runs a table utility session and moves progress bars as the engine reports. Engine errors go
 * through db::Check, except in the destructor and GetTCursorProps, which returns false instead.
 * The callback gets no client data, so it finds its bars through the global ProgressTarget.
 */
#include "repair/BDEUtil.h"

#include <cstring>

#include "db/dbtables.h"
#include "engine/base/progress.h"
#include "vcl/controls.h"

namespace repair {

TProgressDisplay* ProgressTarget = nullptr;

TBDEUtil::TBDEUtil() { db::Check(tutil::TUInit(&SessionHandle)); }

TBDEUtil::~TBDEUtil() {
  if (!ended_) (void)tutil::TUExit(SessionHandle);
}

void TBDEUtil::EndSession() {
  // Set before the call, so that if Check raises, the destructor does not exit the session a
  // second time.
  ended_ = true;
  db::Check(tutil::TUExit(SessionHandle));
}

bool TBDEUtil::GetTCursorProps(const std::string& tableName) {
  return tutil::TUFillCURProps(SessionHandle, tableName.c_str(), TblProps) == 0;
}

void TBDEUtil::RegisterCallBack() {
  db::Check(
      db::RegisterCallBack(0, kProgressCallbackType, 0, kCbInfoSize, CbInfo, &ProgressCallBack));
}

void TBDEUtil::UnRegisterCallBack() {
  db::Check(db::RegisterCallBack(0, kProgressCallbackType, 0, kCbInfoSize, CbInfo, nullptr));
}

uint32_t ProgressCallBack(uint32_t cbType, uint32_t /*clientData*/, void* cbInfo) {
  uint8_t copy[kCbInfoSize];
  // Copied before the type check, so cbInfo must have kCbInfoSize readable bytes for every report.
  std::memcpy(copy, cbInfo, kCbInfoSize);
  if (cbType != kProgressCallbackType) return 0;
  if (!ProgressTarget) return 0;
  vcl::TProgressBar* bar = nullptr;
  switch (static_cast<engine::Phase>(copy[kPhaseOffset])) {
    case engine::Phase::kHeader: bar = ProgressTarget->PBHeader; break;
    case engine::Phase::kIndexes: bar = ProgressTarget->PBIndexes; break;
    case engine::Phase::kData: bar = ProgressTarget->PBData; break;
    case engine::Phase::kRebuild: bar = ProgressTarget->PBRebuild; break;
    default: return 0;
  }
  // Low byte first: bytes 0x32, 0x00 give 50.
  const uint16_t percentDone = static_cast<uint16_t>(copy[0] | (copy[1] << 8));
  if (bar) bar->SetPosition(percentDone);
  return 0;
}

}  // namespace repair
