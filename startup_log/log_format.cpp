/*
 * Turns recorded launch facts and events into a log block and a CSV row, and reads earlier CSV
 * text to tell what kind of launch this is. value_text is the common path from a Value to text:
 * the log leaves out a fact whose text is empty, while the CSV keeps an empty cell so that later
 * columns stay in place. csv_columns and csv_values must therefore be changed together.
 * launch_kind depends on the names of the path and date columns and on the date form local_stamp
 * writes, which is in local time.
 */
#include "startup_log/log_format.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>

#include "common/files.h"
#include "common/user_folders.h"
#include "host/startup_events.h"

namespace pennoak::startup_log {
namespace {

struct Range {
  char32_t first, last;
};
constexpr Range WIDE[] = {
#include "startup_log/wide_table.inc"
};

// upper_bound gives the first range starting after c, so only the one before it can hold c. This
// needs WIDE sorted by first, with no overlaps.
bool is_wide(char32_t c) {
  const auto* it = std::upper_bound(std::begin(WIDE), std::end(WIDE), c, [](char32_t v, const Range& r) { return v < r.first; });
  return it != std::begin(WIDE) && c <= (it - 1)->last;
}

// Code points of a UTF-8 text; a byte that starts no valid sequence counts as one.
template <typename F>
void each_code_point(std::string_view s, F&& f) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      f(char32_t(0xFFFD));
      ++i;
      continue;
    }
    // Drops the length bits of the lead byte. For 時 (E6 99 82) n is 3, the mask 0x0F leaves 6, and
    // the two continuation bytes make 0x199 and then 0x6642.
    char32_t c = n == 1 ? b : b & (0x7F >> n);
    bool ok = true;
    for (std::size_t k = 1; k < n; ++k) {
      const auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    if (!ok) {
      // Only one byte is skipped, so a character after a broken sequence is still seen: E3 41 42
      // yields U+FFFD, A and B.
      f(char32_t(0xFFFD));
      ++i;
      continue;
    }
    f(c);
    i += n;
  }
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  each_code_point(s, [&](char32_t) { ++n; });
  return n;
}

// Right-aligned in `width` characters (not columns), as the log's number columns are.
std::string right(std::string_view s, std::size_t width) {
  const std::size_t n = code_points(s);
  return std::string(n < width ? width - n : 0, ' ') + std::string(s);
}

std::string fixed1(double v) { return fmt::format("{:.1f}", v); }

// The first entry wins where a key repeats. The pointer leads into `facts`, so it is good only
// while that vector is unchanged; null means the key is absent.
const Value* find_fact(const Facts& facts, std::string_view key) {
  for (const auto& [k, v] : facts)
    if (k == key) return &v;
  return nullptr;
}

const std::vector<std::string> LOG_FACT_ORDER = {
    "起動区分", "OS起動からの分", "前回起動からの分", "WebView2データ", "ホスト名", "ユーザ名", "ドメイン", "OS", "CPU",
    "論理CPU数", "メモリGB", "空きメモリGB", "メモリ使用率%", std::string(RUNTIME_VERSION_KEY), "WebView2版", "包み方",
    "EXEパス", "配置ドライブ", "EXEサイズMB", "フォルダ合計MB", "ファイル数", "展開先", "HTMLパス", "HTMLサイズKB",
    "設定ファイル", "計測の起点"};

const std::vector<std::string> ENV_COLUMNS = {
    "起動区分", "包み方", "アプリ版", "OS起動からの分", "前回起動からの分", "WebView2データ", "ホスト名", "ユーザ名",
    "ドメイン", "OS", "CPU", "論理CPU数", "メモリGB", "空きメモリGB", "メモリ使用率%", std::string(RUNTIME_VERSION_KEY),
    "WebView2版", "EXEパス", "配置ドライブ", "EXE更新日時", "EXEサイズMB", "フォルダ合計MB", "ファイル数", "HTMLパス",
    "HTMLサイズKB"};

const std::string RULE_EQ(78, '=');
const std::string RULE_DASH(78, '-');

std::string normal_folder(std::string_view p) {
  // Purely textual: links are not resolved. Normalising keeps a final slash, so "/opt/x/../app/"
  // becomes "/opt/app/" and the loop below makes it "/opt/app"; a lone "/" stays.
  std::string s = std::filesystem::path(std::string(p)).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string value_text(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<long long>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) {
    if (!std::isfinite(*d)) return "";
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, *d);
    std::string out(buf, r.ptr);
    // to_chars writes 15.0 as 15, which gets ".0" to keep it apart from a whole number; 1e+20 has
    // an exponent and is left as it is.
    if (out.find_first_of(".e") == std::string::npos) out += ".0";
    return out;
  }
  return "";
}

bool is_blank(const Value& v) { return value_text(v).empty(); }

int display_width(std::string_view utf8) {
  int w = 0;
  each_code_point(utf8, [&](char32_t c) { w += is_wide(c) ? 2 : 1; });
  return w;
}

std::string pad_display(std::string_view text, int width) {
  const int w = display_width(text);
  return std::string(text) + std::string(w < width ? static_cast<std::size_t>(width - w) : 0, ' ');
}

std::string local_stamp(double ms, bool time_of_day_with_millis) {
  if (!std::isfinite(ms)) return "";
  // Floor, not truncation, keeps the milliseconds positive before 1970: -250 gives second -1 and
  // 750 ms.
  const double secs = std::floor(ms / 1000.0);
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return "";
  char buf[64];
  if (!time_of_day_with_millis) {
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
  }
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  const int millis = std::clamp(static_cast<int>(std::floor(ms - secs * 1000.0)), 0, 999);
  return fmt::format("{}.{:03d}", buf, millis);
}

double round1(double v) { return std::round(v * 10.0) / 10.0; }

Value milestone(const std::vector<Event>& events, std::string_view name) {
  for (const auto& e : events)
    if (e.name == name) return round1(e.elapsed_ms);
  return {};
}

std::string compose_block(const Block& b) {
  std::vector<std::string> lines;
  if (b.first) {
    lines.push_back(RULE_EQ);
    lines.push_back(fmt::format("{}  {}  起動ログ", b.heading_name, local_stamp(b.origin_ms, false)));
    lines.push_back(RULE_DASH);
    auto fact_line = [&](const std::string& key, const Value& v) {
      if (!is_blank(v)) lines.push_back(fmt::format("  {}: {}", pad_display(key, 16), value_text(v)));
    };
    for (const auto& key : LOG_FACT_ORDER)
      if (const Value* v = find_fact(b.facts, key)) fact_line(key, *v);
    // Keys kept out of the extra lines: those already handled in fixed order, and two that get no
    // fact line at all.
    static const std::vector<std::string> NOT_EXTRA = [] {
      auto keys = LOG_FACT_ORDER;
      for (const char* k : {"EXE更新日時", "アプリ版"}) keys.emplace_back(k);
      return keys;
    }();
    for (const auto& [key, v] : b.facts)
      if (std::find(NOT_EXTRA.begin(), NOT_EXTRA.end(), key) == NOT_EXTRA.end()) fact_line(key, v);
    lines.push_back(RULE_DASH);
    lines.push_back(fmt::format("  {}{}{}  {}", pad_display("時刻", 14), right("経過ms", 10), right("区間ms", 10), "できごと"));
  }
  std::vector<Event> sorted = b.events;
  // Stable, so events with equal times keep their recording order. Only this write's events are
  // sorted; one that happened before the last event of the previous write shows a negative
  // interval.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Event& x, const Event& y) { return x.elapsed_ms < y.elapsed_ms; });
  // With 120.0 here and events at 150.5 and 140.0, the interval column reads 20.0 for the event at
  // 140.0 and then 10.5.
  double previous = b.previous_elapsed;
  for (const auto& e : sorted) {
    lines.push_back(fmt::format("  {}{}{}  {}{}", pad_display(local_stamp(e.moment_ms, true), 14), right(fixed1(e.elapsed_ms), 10),
                                right(fixed1(e.elapsed_ms - previous), 10), e.name, e.detail.empty() ? "" : "  " + e.detail));
    previous = e.elapsed_ms;
  }
  if (b.final) {
    lines.push_back("  " + std::string(74, '-'));
    // Searched in all_events because the milestone may have been written by an earlier block. If
    // no drawn event was recorded, the end of DOM building counts; with neither, the line says the
    // time could not be measured.
    const Value shown = milestone(b.all_events, "画面表示完了");
    const bool drawn = !std::holds_alternative<std::monostate>(shown);
    const std::string goal = drawn ? "画面表示完了" : "DOM構築完了";
    const Value total = drawn ? shown : milestone(b.all_events, "DOM構築完了");
    const std::string total_text = is_blank(total) ? "測定できませんでした" : value_text(total) + " ms";
    lines.push_back(fmt::format("  立ち上がり合計: {}（{} を起点に、{} まで）", total_text, b.origin_kind, goal));
    if (!b.target.empty()) lines.push_back("  開いたファイル: " + b.target);
    if (!b.remarks.empty()) lines.push_back("  備考: " + b.remarks);
    lines.emplace_back();
  }
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

const std::vector<std::string>& csv_columns() {
  static const std::vector<std::string> cols = [] {
    std::vector<std::string> c = {"実行日時", "通番"};
    c.insert(c.end(), ENV_COLUMNS.begin(), ENV_COLUMNS.end());
    for (const char* n : {"起動要求時刻", "展開ms"}) c.emplace_back(n);
    c.emplace_back(RUNTIME_READY_COLUMN);
    for (const char* n : {"設定読込ms", "webview読込ms", "ウィンドウ生成ms", "GUI開始ms", "DOM構築ms", "画面表示完了ms", "総起動ms",
                          "対象ファイル", "備考"})
      c.emplace_back(n);
    return c;
  }();
  return cols;
}

std::vector<Value> csv_values(const Facts& facts, const Run& run, const Value& serial) {
  std::vector<Value> v = {local_stamp(run.origin_ms, false), serial};
  for (const auto& key : ENV_COLUMNS) {
    const Value* f = find_fact(facts, key);
    v.push_back(f ? *f : Value{});
  }
  v.emplace_back(local_stamp(run.origin_ms, true));
  v.push_back(run.unpack_ms ? Value(round1(*run.unpack_ms)) : Value{});
  v.push_back(milestone(run.events, host::RUNTIME_READY_EVENT));
  for (const char* n : {"設定読込完了", "webview読み込み完了", "ウィンドウ生成完了", "GUI開始", "DOM構築完了"})
    v.push_back(milestone(run.events, n));
  const Value drawn = milestone(run.events, "画面表示完了");
  v.push_back(drawn);
  const auto* d = std::get_if<double>(&drawn);
  v.push_back(d && *d != 0 ? drawn : milestone(run.events, "DOM構築完了"));
  v.emplace_back(run.target);
  v.emplace_back(run.remarks);
  return v;
}

std::string csv_line(const std::vector<std::string>& cells) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    const std::string& s = cells[i];
    // CR is on the list because parse_csv ends a row at a bare CR too. A cell a"b is written as
    // "a""b".
    if (s.find_first_of(",\"\n\r") == std::string::npos) {
      out += s;
      continue;
    }
    out += '"';
    for (char c : s) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out + "\r\n";
}

std::string csv_line(const std::vector<Value>& cells) {
  std::vector<std::string> text;
  text.reserve(cells.size());
  for (const auto& c : cells) text.push_back(value_text(c));
  return csv_line(text);
}

std::size_t csv_records(std::string_view text) {
  std::size_t n = 0;
  bool quoted = false, open = false;
  for (const char c : text) {
    if (c == '"') quoted = !quoted;  // a doubled quote toggles twice
    // A line feed inside quotes belongs to the cell: a header, a row with such a cell and a last
    // row without line end give 3. A quote left open makes the rest one record.
    if (c == '\n' && !quoted) {
      ++n;
      open = false;
    } else {
      open = true;
    }
  }
  return n + (open ? 1 : 0);
}

std::string continuation_line(long long pid, double origin_ms) {
  return fmt::format("  ---- PID {} の続き（{} 起動） ----\r\n", pid, local_stamp(origin_ms, false));
}

std::string resolved_log_dir(std::string_view log_dir_in, std::string_view here) {
  if (log_dir_in.empty()) return std::string(here);
  const std::string log_dir = files::expand_home(log_dir_in);
  if (log_dir.front() == '/') return log_dir;
  // From "/opt/app", "../logs" gives "/opt/logs". An absolute path is returned above without being
  // normalised.
  return (std::filesystem::path(here) / log_dir).lexically_normal().string();
}

std::vector<std::vector<std::string>> parse_csv(std::string_view text) {
  // A byte order mark left in place would become part of the first heading, and a lookup by that
  // name would fail.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string cell;
  // `any` tells a started row from none, so a final line end adds no extra row, while a last line
  // "a," still gives two cells.
  bool quoted = false, any = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      row.push_back(std::move(cell));
      cell.clear();
      any = true;
    } else if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      row.push_back(std::move(cell));
      rows.push_back(std::move(row));
      row.clear();
      cell.clear();
      any = false;
    } else {
      cell += c;
      any = true;
    }
  }
  if (any || !cell.empty()) {
    row.push_back(std::move(cell));
    rows.push_back(std::move(row));
  }
  return rows;
}

LaunchKind launch_kind(std::string_view csv_text, std::string_view exe_path, double origin_ms, std::optional<double> uptime_ms,
                       double now_ms) {
  LaunchKind k;
  if (uptime_ms && *uptime_ms > 0) k.minutes_since_boot = round1(*uptime_ms / 60000.0);
  std::optional<double> previous;
  const auto rows = parse_csv(csv_text);
  if (!rows.empty()) {
    const auto& head = rows.front();
    const auto col = [&](std::string_view name) -> std::optional<std::size_t> {
      for (std::size_t i = 0; i < head.size(); ++i)
        if (head[i] == name) return i;
      return std::nullopt;
    };
    const auto path_col = col("EXEパス");
    const auto when_col = col("実行日時");
    if (path_col && when_col) {
      // Walks from the last row back to row 1; the header at row 0 is not visited. With 3 rows r
      // takes 2 and then 1.
      for (std::size_t r = rows.size(); r-- > 1;) {
        const auto& row = rows[r];
        if (row.size() <= std::max(*path_col, *when_col) || row[*path_col] != exe_path || row[*when_col].empty()) continue;
        std::tm tm{};
        const char* end = ::strptime(row[*when_col].c_str(), "%Y-%m-%d %H:%M:%S", &tm);
        if (end && *end == '\0') {
          // The stamp carries no daylight-saving mark, so mktime is told to work it out.
          tm.tm_isdst = -1;
          const std::time_t t = std::mktime(&tm);
          if (t != static_cast<std::time_t>(-1)) previous = static_cast<double>(t) * 1000.0;
        }
        // Only the last matching row is tried. If its date cannot be read, the launch counts as
        // the first on this PC instead of falling back to an older row.
        break;
      }
    }
  }
  if (!previous) {
    k.kind = "初回（この PC で1回目）";
    return k;
  }
  k.minutes_since_previous = round1((origin_ms - *previous) / 60000.0);
  // now_ms - uptime_ms is the moment of boot. With 10 minutes of uptime, a previous run 15 minutes
  // ago lies before it and one 5 minutes ago after it. Without an uptime the launch counts as a
  // repeated one.
  const bool before_boot = uptime_ms && *previous < now_ms - *uptime_ms;
  k.kind = before_boot ? "初回（OS起動後1回目）" : "2回目以降";
  return k;
}

std::string packaging(bool packaged, std::string_view here, std::string_view bundle) {
  if (!packaged) return "スクリプト";
  if (user_folders::packaged(std::string(here))) return "システムのパッケージ";
  const std::string h = normal_folder(here), b = normal_folder(bundle);
  // The parent is taken from the normalised path, because parent_path of "/opt/app/lib/" is
  // "/opt/app/lib". With `here` at "/opt/app" that bundle is the one-folder kind, and one at
  // "/tmp/x1" the one-file kind.
  const std::string parent = normal_folder(std::filesystem::path(b).parent_path().string());
  return (b == h || parent == h) ? "1フォルダ版" : "1ファイル版";
}

}  // namespace pennoak::startup_log
