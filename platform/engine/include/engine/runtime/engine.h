// Engine start and stop, its private temporary directory, and the callback registry.
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/progress.h"
#include "engine/runtime/errors.h"

namespace engine {

// Starts the engine: creates its private directory "repairpx-engine-XXXXXX" under $TMPDIR (else
// /tmp), with the file owner.pid naming this process, and removes this user's private folders
// whose owner no longer runs (left by a process that was killed). kNoTempDir when the directory
// cannot be created; starting a running engine does nothing.
Result Start();
// Stops the engine and removes its directory. Every program that starts the engine stops it on
// each normal end (StopOnExit below for programs without a data-access session).
Result Stop();
// The folder the private directories are made in.
std::string PrivateFolderBase();

// Stops the engine when it leaves scope.
struct StopOnExit {
  StopOnExit() = default;
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() { (void)Stop(); }
};
bool IsRunning();
// The private directory ("" while stopped).
std::string TempDir();

// Callbacks. A report is written into the registered buffer, then the function is called with
// the callback type, the client data and the buffer's address, on the calling thread.
using CallbackFn = uint32_t (*)(uint32_t cbType, uint32_t clientData, void* cbInfo);
inline constexpr uint32_t kCallbackProgress = 23;

// Registers (fn set) or removes (fn null) the callback of a type for a cursor (0: none). The
// engine must be running; removing a registration that does not exist is an error.
Result RegisterCallback(uint32_t cursor, uint32_t cbType, uint32_t clientData,
                        uint16_t bufferLength, void* buffer, CallbackFn fn);
bool HasCallback(uint32_t cbType);
// The arguments of the last registration call (for checking what callers pass).
struct CallbackCall {
  uint32_t cursor = 0, cbType = 0, clientData = 0;
  uint16_t bufferLength = 0;
  void* buffer = nullptr;
  CallbackFn fn = nullptr;
};
CallbackCall LastCallbackCall();

// Progress record, 268 bytes: u16 PercentDone at 0, a NUL-terminated phase name from 2
// (at most 260 bytes), u8 Phase at 263, 4 bytes unused.
inline constexpr uint16_t kProgressRecordSize = 268;
inline constexpr uint16_t kProgressPhaseOffset = 263;
// Writes a progress report into the registered buffer and calls the progress callback, if any.
void ReportProgress(uint8_t phase, uint16_t percentDone, const char* phaseName = "");

// The receiver that calls ReportProgress: progress shown through the registered callback.
Progress& CallbackProgress();

}  // namespace engine
