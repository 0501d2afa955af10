#pragma once
// The start-up timing log. Records the host's milestones (and the page's, through the
// bridge's `log`) against the moment the process was created, keeps them in memory while
// the window comes up, and writes them as a block of <BASE_NAME>.log and one row of
// <BASE_NAME>_計測.csv in the log folder (LOG_DIR, else beside the executable): first when
// the page's document is built, again when the page says it is drawn or after an OCR or
// dictionary event, and finally when the window loop has returned or the process ends.
// Nothing here ever fails the application: every failure is swallowed, at most noted in
// the log's remarks. Linked into the window program; installed as the host's recorder
// (host/startup_events.h) as its first statement.
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "host/startup_events.h"
#include "startup_log/log_format.h"

namespace pennoak::startup_log {

struct Settings {
  std::string app_title = "アプリ";
  std::string app_version;
  bool packaged = true;
  std::string here;          // HERE
  std::string bundle;        // BUNDLE
  std::string base_name = "app";
  bool enabled = true;
  std::string log_dir;       // "" = HERE
  bool keep_profile = true;
  std::string profile_dir;
  std::string content_path;  // the editor page
  std::string config_state;
  std::string self_path;     // the executable; "" = the running one
  Facts extra;
};

// Where the time line starts, and how it was found.
struct Origin {
  double ms = 0;
  std::string kind;
  std::optional<double> self_start_ms;  // own creation, when the origin is a parent's
};
struct OriginInput {
  double component_start_ms = 0;
  std::optional<double> self_start_ms;
  std::string self_exe;
  bool packaged = true;
  std::optional<std::string> parent_exe;
  std::optional<double> parent_start_ms;
};
Origin choose_origin(const OriginInput& in);

class StartupLog final : public host::StartupEvents {
 public:
  // Reads the clocks, the process creation times and the memory status now.
  StartupLog();
  ~StartupLog() override;

  void event(std::string_view name, std::string_view detail = {}) override;
  void event_at(std::string_view name, std::string_view detail, double moment_ms);
  void configure(const Settings& s);
  void suppress() override;
  bool logging_on() const;
  // The web-view profile folder's state before the window creates it.
  std::string note_profile_state() override;
  void set_target(std::string_view names) override;
  void note_toolkit_version(std::string_view version) override;
  void page_loaded(double time_origin_ms) override;
  void window_closed() override;
  std::string from_page(std::string_view name, std::optional<double> ms, std::string_view detail) override;
  void event_written(std::string_view name, std::string_view detail) override;
  void note_interface(std::string_view remark) override;
  void flush(bool final) override;
  void at_exit() override;
  std::string log_path() const override;
  std::string csv_path() const;

  // The environment record (gathered on first use).
  Facts collect_env();
  const Origin& origin() const { return origin_; }

 private:
  double now_ms() const;
  void add_remark(std::string text);
  void flush_in_background();
  // One write: the log's next block (when there is one), and the CSV row when `row`; the
  // row is written once per run, whichever write comes first with it.
  void flush_block(bool final, bool row);
  void append_block(const std::string& log, const std::string& block, bool first);
  void append_row(const std::string& csv, const Facts& facts, const Run& run);
  // Makes the configured log folder when it is missing (once); false when it cannot be made.
  bool ensure_log_folder(const Settings& s);

  double wall_start_ = 0;
  double steady_start_ = 0;
  Origin origin_;
  std::optional<double> self_start_;
  std::optional<double> memory_total_, memory_free_;
  std::optional<long long> memory_load_;

  mutable std::mutex mutex_;  // events, counters, settings, remarks
  std::mutex write_mutex_;    // one write at a time, so blocks never interleave
  Settings settings_;
  bool configured_ = false;
  bool suppressed_ = false;
  std::vector<Event> events_;
  std::size_t written_ = 0;
  bool written_once_ = false;
  bool final_written_ = false;
  bool csv_written_ = false;
  std::optional<double> page_origin_;
  std::string target_;
  std::string profile_state_;
  bool profile_noted_ = false;
  std::string toolkit_version_;
  std::vector<std::string> api_notes_;
  std::string log_path_, csv_path_;
  Facts env_;
  std::vector<std::thread> writers_;
  long long log_end_ = -1;  // the log's size after this run's last block (under write_mutex_)
  bool log_folder_checked_ = false, log_folder_ok_ = false;
};

}  // namespace pennoak::startup_log
