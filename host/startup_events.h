#pragma once
// Where the host records its start-up milestones. The start-up log component fills this in;
// until it is installed the recorder does nothing, except that PENNOAK_TRACE_EVENTS=1
// writes each event to standard error as "event <ms since 1970> <name>\t<detail>" (for
// benchmarks and smoke tests).
#include <memory>
#include <string>
#include <string_view>

namespace pennoak::host {

inline constexpr std::string_view RUNTIME_READY_EVENT = "ランタイム準備完了";

class StartupEvents {
 public:
  virtual ~StartupEvents() = default;
  virtual void event(std::string_view name, std::string_view detail = {});
  virtual void suppress() {}
  virtual void set_target(std::string_view /*names*/) {}
  // The page's performance.timeOrigin, read once after its document is built.
  virtual void page_time_origin(double /*ms_since_epoch*/) {}
  // A remark about the window toolkit (a profile that could not be kept, a failure).
  virtual void note_interface(std::string_view /*remark*/) {}
  virtual void flush(bool /*final*/) {}
};

StartupEvents& startup_events();
void set_startup_events(std::unique_ptr<StartupEvents> recorder);

}  // namespace pennoak::host
