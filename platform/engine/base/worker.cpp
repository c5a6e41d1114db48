/*
 * Carries out one job at a time, on a second thread or, through Run, in place. The thread leaves
 * its result in status_, which needs no lock because Wait joins before reading it. Start refuses
 * while a thread is still joinable, so Wait has to come between two starts.
 */
#include "engine/base/worker.h"

#include <algorithm>
#include <exception>
#include <new>
#include <system_error>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

namespace engine {

unsigned Processors() {
  static const unsigned count = [] {
#ifdef _WIN32
    DWORD_PTR process = 0, system = 0;
    unsigned n = 0;
    // Each round clears the lowest set bit: a mask of 0b1011 counts to 3.
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system))
      for (; process; process &= process - 1) ++n;
    if (n > 0) return n;
#else
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
      return static_cast<unsigned>(CPU_COUNT(&set));
#endif
    return std::max(1u, std::thread::hardware_concurrency());
  }();
  return count;
}

Worker::~Worker() {
  Stop();
  (void)Wait();
}

bool Worker::Start(Work work) {
  if (thread_.joinable() || !MoreThanOneProcessor()) return false;
  try {
    thread_ = std::thread([this, job = std::move(work)] {
      try {
        status_ = job(stop_);
      } catch (const std::bad_alloc&) {
        status_ = Status::IOError("out of memory");
      } catch (const std::exception& e) {
        status_ = Status::IOError(e.what());
      } catch (...) {
        status_ = Status::IOError("the work on a thread of its own failed");
      }
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

bool Worker::Run(Work work) {
  // Start gets a copy, since the work is still needed here when it returns false.
  if (Start(work)) return true;
  status_ = work(stop_);
  return false;
}

Status Worker::Wait() {
  if (thread_.joinable()) thread_.join();
  return std::exchange(status_, Status::OK());
}

}  // namespace engine
