// The table utility session object and the progress callback.
#pragma once

#include <cstdint>
#include <string>

#include "tutil/tutil.h"

namespace vcl {
class TProgressBar;
}

namespace repair {

inline constexpr uint32_t kProgressCallbackType = 23;
inline constexpr uint16_t kCbInfoSize = 268;
inline constexpr uint32_t kPhaseOffset = 263;

// The four bars the progress callback moves. The main window is one; it makes itself the
// callback's target before its construction begins.
class TProgressDisplay {
 public:
  vcl::TProgressBar* PBHeader = nullptr;
  vcl::TProgressBar* PBIndexes = nullptr;
  vcl::TProgressBar* PBData = nullptr;
  vcl::TProgressBar* PBRebuild = nullptr;
};
extern TProgressDisplay* ProgressTarget;

class TBDEUtil {
 public:
  // Starts a utility session (TUInit); an engine error leaves the construction.
  TBDEUtil();
  // Ends the session unless EndSession already did; a failure here is not reported.
  virtual ~TBDEUtil();
  TBDEUtil(const TBDEUtil&) = delete;
  TBDEUtil& operator=(const TBDEUtil&) = delete;

  // Ends the utility session (TUExit); an engine error raises. The owner calls it before
  // freeing the object, so that the failure reaches the user.
  void EndSession();
  bool GetTCursorProps(const std::string& tableName);
  void RegisterCallBack();
  void UnRegisterCallBack();

  uint8_t CbInfo[kCbInfoSize] = {};
  uint8_t TblProps[tutil::kCurPropsSize] = {};
  tutil::SessionHandle SessionHandle = 0;

 private:
  bool ended_ = false;
};

// The engine's progress callback: moves the bar of the report's phase.
uint32_t ProgressCallBack(uint32_t cbType, uint32_t clientData, void* cbInfo);

}  // namespace repair
