/*
 * Keeps the one process-wide recorder, created on first use unless another was installed before,
 * and writes traced events to standard error.
 */
#include "host/startup_events.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace pennoak::host {
namespace {
std::unique_ptr<StartupEvents> g_recorder;
std::once_flag g_once;
}  // namespace

void StartupEvents::event(std::string_view name, std::string_view detail) { trace_event(name, detail); }

void trace_event(std::string_view name, std::string_view detail) {
  // Read once per process: unset, empty or "0" turns tracing off, any other value turns it on.
  static const bool trace = [] {
    const char* v = std::getenv("PENNOAK_TRACE_EVENTS");
    return v && *v && std::string_view(v) != "0";
  }();
  if (!trace) return;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string line = fmt::format("event {:.3f} {}\t{}\n", ms, name, detail);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

StartupEvents& startup_events() {
  std::call_once(g_once, [] {
    if (!g_recorder) g_recorder = std::make_unique<StartupEvents>();
  });
  return *g_recorder;
}

void set_startup_events(std::unique_ptr<StartupEvents> recorder) {
  // Spends the flag, so no default is created afterwards. The recorder must therefore not be null,
  // and references taken earlier from startup_events() do not outlive the replacement.
  std::call_once(g_once, [] {});
  g_recorder = std::move(recorder);  // at start, before other threads exist
}

}  // namespace pennoak::host
