// Work beside the caller's: a walk beside a walk, a write behind a fill, a run sorted while the
// next one fills. A Worker runs one piece of work on a thread of its own where this process may
// run on more than one processor and a thread can be started; where not, Run does the work where
// it is asked for, and Start leaves it to the caller (which does it its own way). The work is
// given the Worker's stop, which it looks at between its steps; it gives back a Status, taken by
// Wait. The destructor asks the stop and waits.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "engine/base/status.h"

namespace engine {

// The processors this process may run on (at least 1): those of its affinity mask, which
// `taskset` and a container's limits narrow, not every processor the machine has. Asked of the
// system once.
unsigned Processors();
// Whether there is more than one of them: only then is work handed to a thread of its own.
inline bool MoreThanOneProcessor() { return Processors() > 1; }

// Set by the one who no longer wants a walk, looked at by the walk between its steps: a walk that
// sees it set ends where it is, and says so (it is no error).
using WalkStop = std::atomic<bool>;
inline bool Stopped(const WalkStop* stop) { return stop && stop->load(std::memory_order_relaxed); }

class Worker {
 public:
  using Work = std::function<Status(const WalkStop& stop)>;
  Worker() = default;
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // `work` on a thread of its own; false, with nothing run, on one processor or where no thread
  // can be started. An exception out of the work ends it with an IOError that says so.
  bool Start(Work work);
  // `work` on a thread of its own where Start gives one, else here and now (its exceptions then
  // reach the caller, as any call's do). True when it went to a thread.
  bool Run(Work work);
  // Asks the work to stop.
  void Stop() { stop_.store(true, std::memory_order_relaxed); }
  const WalkStop& stop() const { return stop_; }
  // Whether work was started on a thread and not yet waited for.
  bool busy() const { return thread_.joinable(); }
  // Waits for the work (nothing to wait for where it ran here or none was given) and gives its
  // Status; OK once it was taken.
  Status Wait();

 private:
  WalkStop stop_{false};
  std::thread thread_;
  Status status_;
};

}  // namespace engine
