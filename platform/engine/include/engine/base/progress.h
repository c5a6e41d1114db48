// How far long work has come, for whoever shows it: a phase (a number and a name) at a
// percentage. The runtime's registered progress callback is one receiver
// (engine::CallbackProgress, engine/runtime/engine.h); work below the runtime is handed one.
#pragma once

#include <cstdint>

namespace engine {

class Progress {
 public:
  virtual ~Progress() = default;
  virtual void Report(uint8_t phase, uint16_t percentDone, const char* phaseName) = 0;
};

// Sends progress for one phase, at most one report per percent.
class ProgressReporter {
 public:
  ProgressReporter(Progress& to, uint8_t phase, const char* name)
      : to_(to), phase_(phase), name_(name) {}
  void Update(uint64_t done, uint64_t total) {
    const uint64_t pct = total == 0 ? 100 : (done >= total ? 100 : done * 100 / total);
    if (static_cast<int>(pct) <= last_) return;
    last_ = static_cast<int>(pct);
    to_.Report(phase_, static_cast<uint16_t>(pct), name_);
  }
  void Finish() { Update(1, 1); }

 private:
  Progress& to_;
  uint8_t phase_;
  const char* name_;
  int last_ = -1;
};

// A receiver that shows nothing.
inline Progress& NoProgress() {
  struct None final : Progress {
    void Report(uint8_t, uint16_t, const char*) override {}
  };
  static None none;
  return none;
}

}  // namespace engine
