/*
 * Counts running calls under one mutex, refuses new ones at the limit and wakes waiters as calls
 * end.
 */
#include "common/calls_in_flight.h"

#include <exception>
#include <thread>

namespace pennoak {

bool CallsInFlight::start(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    if (running_ >= limit_) return false;
    ++running_;
  }
  try {
    std::thread([this, work = std::move(work)] {
      try {
        work();
      } catch (...) {
      }
      finished();
    }).detach();
    return true;
  } catch (const std::exception&) {  // std::system_error when the system has no thread left
    // No thread took the slot, so it is given back here; otherwise wait_idle would wait forever.
    finished();
    return false;
  }
}

void CallsInFlight::finished() {
  std::lock_guard lock(mutex_);
  --running_;
  idle_.notify_all();
}

void CallsInFlight::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

}  // namespace pennoak
