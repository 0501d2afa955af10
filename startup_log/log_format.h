#pragma once
// Pure composition of the start-up log's text: display widths, number forms, the log block
// of one write and the CSV row of one run. No clocks, no files: the caller hands in what
// was recorded, so every line can be checked against a golden text.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace pennoak::startup_log {

// A fact or a cell: absent, a text, a whole number or a real number.
using Value = std::variant<std::monostate, std::string, long long, double>;
using Facts = std::vector<std::pair<std::string, Value>>;

struct Event {
  double moment_ms = 0;   // wall clock, milliseconds since 1970-01-01 UTC
  double elapsed_ms = 0;  // since the origin
  std::string name;
  std::string detail;
};

inline constexpr std::string_view RUNTIME_VERSION_KEY = "C++ランタイム版";
inline constexpr std::string_view RUNTIME_READY_COLUMN = "ランタイム準備ms";

// "" for absent; whole numbers plainly; reals in their shortest form with at least one
// digit after the point (15.0, 2.5, 0.25).
std::string value_text(const Value& v);
bool is_blank(const Value& v);
// Columns of a text: East Asian Wide, Fullwidth and Ambiguous characters count 2.
int display_width(std::string_view utf8);
// `text` followed by spaces up to `width` columns; a longer text is never cut.
std::string pad_display(std::string_view text, int width);
// Local time of `ms` as "%Y-%m-%d %H:%M:%S", or with `millis` as "%H:%M:%S.mmm".
std::string local_stamp(double ms, bool time_of_day_with_millis);
double round1(double v);

struct Block {
  bool first = false;
  bool final = false;
  // First write.
  std::string heading_name;  // the "アプリ版" fact, or the application title
  double origin_ms = 0;
  Facts facts;               // the environment record, extra facts merged in
  // Every write: the events not written before, in recording order, and the elapsed time
  // of the last event of the previous write (0: the origin).
  std::vector<Event> events;
  double previous_elapsed = 0;
  // Final write.
  std::vector<Event> all_events;
  std::string origin_kind;
  std::string target;
  std::string remarks;
};
// The lines of one write, each ending with CR LF.
std::string compose_block(const Block& b);

// Elapsed time of the first event called `name`, one decimal; absent when there is none.
Value milestone(const std::vector<Event>& events, std::string_view name);

// The CSV's column names, in order.
const std::vector<std::string>& csv_columns();
struct Run {
  double origin_ms = 0;
  std::optional<double> unpack_ms;
  std::vector<Event> events;
  std::string target;
  std::string remarks;
};
// One value per column: facts by name, then the computed columns.
std::vector<Value> csv_values(const Facts& facts, const Run& run, const Value& serial);
// A CSV line of cells with CR LF; a cell holding a comma, a quote or LF is quoted.
std::string csv_line(const std::vector<Value>& cells);
std::string csv_line(const std::vector<std::string>& cells);

struct LaunchKind {
  std::string kind;
  Value minutes_since_boot;
  Value minutes_since_previous;
};
// From the CSV text (BOM allowed), the executable's path, the origin and the time since
// boot: "初回（この PC で1回目）", "初回（OS起動後1回目）" or "2回目以降".
LaunchKind launch_kind(std::string_view csv_text, std::string_view exe_path, double origin_ms,
                       std::optional<double> uptime_ms, double now_ms);
// The cells of each line of a CSV text (quoted cells over several lines allowed).
std::vector<std::vector<std::string>> parse_csv(std::string_view text);
// The number of records (lines outside quoted cells) of a CSV text, header included; a
// last record without its line end counts.
std::size_t csv_records(std::string_view text);

// The line that opens a later block of a run when another run's block came in between:
// "  ---- PID {} の続き（{} 起動） ----" with CR LF.
std::string continuation_line(long long pid, double origin_ms);
// The log folder: `here` for "", "~", "~/..." and "~name/..." in the home folders, a relative
// `log_dir` taken from `here`, an absolute one as it stands.
std::string resolved_log_dir(std::string_view log_dir, std::string_view here);

// "スクリプト", "システムのパッケージ" (installed by the package manager), "1フォルダ版" or
// "1ファイル版".
std::string packaging(bool packaged, std::string_view here, std::string_view bundle);

}  // namespace pennoak::startup_log
