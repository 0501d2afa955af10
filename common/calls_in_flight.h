#pragma once
// Runs calls each on a thread of its own, at most a fixed number at a time: a burst of calls
// that wait (on dialogs, on slow files) cannot use up the process's threads and end it.
#include <condition_variable>
#include <functional>
#include <mutex>

namespace pennoak {

// Enough for every call a page makes at once, far below what the system allows.
inline constexpr int MAX_CALLS_IN_FLIGHT = 256;

class CallsInFlight {
 public:
  explicit CallsInFlight(int limit = MAX_CALLS_IN_FLIGHT) : limit_(limit) {}
  CallsInFlight(const CallsInFlight&) = delete;
  CallsInFlight& operator=(const CallsInFlight&) = delete;

  // Starts `work` on a detached thread. False, with `work` not run, when `limit` calls are
  // running already or no thread can be made. An exception leaving `work` is dropped.
  bool start(std::function<void()> work);
  // Waits until every started call has finished.
  void wait_idle();
  int limit() const { return limit_; }

 private:
  void finished();
  const int limit_;
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace pennoak
