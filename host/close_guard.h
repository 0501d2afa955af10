#pragma once
// Asking before unsaved tabs are lost when the window closes. The page reports its unsaved
// tab names with every poll; for a page that does not, a watcher asks the page itself.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pennoak::host {

inline constexpr double WATCH_INTERVAL = 1.5;  // seconds
inline constexpr double REPORT_FRESH = 5.0;    // a younger report silences the watcher
inline constexpr std::size_t CLOSE_LIST_MAX = 8;

// What the watcher evaluates in a page that does not report: the dirty names as JSON text,
// "[]" on any failure.
extern const char* const UNSAVED_FALLBACK_SCRIPT;

// The question for these names; "" when no name is non-empty (then nobody is asked).
std::string close_question(const std::vector<std::string>& names);

class CloseGuard {
 public:
  // From poll: the page's list, even an empty one.
  void report_unsaved(std::vector<std::string> names);
  std::vector<std::string> unsaved_names() const;

  // Starts the watcher on a background thread that never keeps the process alive.
  // `evaluate` runs the fallback script in the page and answers its result as JSON text
  // (a string or a list), or nullopt when it failed; it may block up to a few seconds.
  void watch_unsaved(std::function<std::optional<std::string>(const std::string&)> evaluate);
  // One round of the watcher (for the thread and for tests).
  void watch_once(const std::function<std::optional<std::string>(const std::string&)>& evaluate);

  // True when the window may close. `confirm` is the toolkit's dialog on the window and
  // `native` the plain yes/no box; each throws when it cannot be shown.
  bool ask_close(const std::function<bool(const std::string&, const std::string&)>& confirm,
                 const std::function<bool(const std::string&, const std::string&)>& native) const;

 private:
  void store(std::vector<std::string> names);
  mutable std::mutex mutex_;  // guards the swap of the whole list
  std::shared_ptr<const std::vector<std::string>> names_ = std::make_shared<const std::vector<std::string>>();
  std::atomic<double> reported_at_{0};  // steady seconds of the last poll report; 0: none
};

}  // namespace pennoak::host
