// How far long work has come, for whoever shows it: a phase (a number and a name) at a
// percentage. The runtime's registered progress callback is one receiver
// (engine::CallbackProgress, engine/runtime/engine.h); work below the runtime is handed one.
#pragma once

#include <cstdint>

namespace engine {

// The phases of long work. Each value is the number the runtime's progress record carries, and the
// window has a bar for each: verify's header, indexes and data, each rising to 100, then the
// rebuild.
enum class Phase : uint8_t { kHeader = 0, kIndexes = 1, kData = 2, kRebuild = 8 };

// The phase's name as progress reports carry it ("header", "indexes", "data", "rebuild").
constexpr const char* PhaseName(Phase p) {
  switch (p) {
    case Phase::kHeader: return "header";
    case Phase::kIndexes: return "indexes";
    case Phase::kData: return "data";
    case Phase::kRebuild: return "rebuild";
  }
  return "";
}

class Progress {
 public:
  virtual ~Progress() = default;
  virtual void Report(uint8_t phase, uint16_t percentDone, const char* phaseName) = 0;
};

// Sends progress for one phase, at most one report per percent.
class ProgressReporter {
 public:
  ProgressReporter(Progress& to, Phase phase)
      : to_(to), phase_(static_cast<uint8_t>(phase)), name_(PhaseName(phase)) {}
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
