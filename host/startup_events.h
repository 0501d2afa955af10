#pragma once
// Where the host records its start-up milestones. The start-up log component fills this in;
// until it is installed the recorder does nothing, except that PENNOAK_TRACE_EVENTS=1
// writes each event to standard error as "event <ms since 1970> <name>\t<detail>" (for
// benchmarks and smoke tests).
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pennoak::host {

inline constexpr std::string_view RUNTIME_READY_EVENT = "ランタイム準備完了";

class StartupEvents {
 public:
  virtual ~StartupEvents() = default;
  virtual void event(std::string_view name, std::string_view detail = {});
  // This run is not measured: nothing is recorded or written.
  virtual void suppress() {}
  // The documents opened at start, their names joined by "、".
  virtual void set_target(std::string_view /*names*/) {}
  // The web-view profile folder's state, noted before the window creates it.
  virtual std::string note_profile_state() { return {}; }
  virtual void note_toolkit_version(std::string_view /*version*/) {}
  // The page's document is built; `time_origin_ms` is its performance.timeOrigin (0: unknown).
  virtual void page_loaded(double /*time_origin_ms*/) { event("DOM構築完了"); }
  virtual void window_closed() { event("ウィンドウを閉じた"); }
  // An event the page reports through the bridge's `log`; `ms` counts from the page's
  // time origin. Always answers "ok".
  virtual std::string from_page(std::string_view name, std::optional<double> /*ms*/, std::string_view detail) {
    event(name, detail);
    return "ok";
  }
  // An event recorded and written at once (OCR and dictionary events).
  virtual void event_written(std::string_view name, std::string_view detail) { event(name, detail); }
  // A remark about the window toolkit (a profile that could not be kept, a failure).
  virtual void note_interface(std::string_view /*remark*/) {}
  virtual void flush(bool /*final*/) {}
  // The process ends: the final write, unless it was done.
  virtual void at_exit() {}
  // Where the log is written ("" when there is none).
  virtual std::string log_path() const { return {}; }
};

// Writes the event to standard error when PENNOAK_TRACE_EVENTS=1 (every recorder calls it).
void trace_event(std::string_view name, std::string_view detail);

StartupEvents& startup_events();
void set_startup_events(std::unique_ptr<StartupEvents> recorder);

}  // namespace pennoak::host
