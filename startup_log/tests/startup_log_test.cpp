/*
 * Drives StartupLog against real files in temporary folders, then reads back the text log and the
 * CSV to check what reached the disk. The usual path is configure, events, page_loaded, from_page,
 * flush and at_exit, with steps left out or reordered where a test is about that case. Expected
 * results are mostly counts and positions of text in the log and cells found by parse_csv. Some
 * tests change process-wide state such as the working folder, the environment or the file-size
 * limit, and restore it or confine it to a child. The origin rules are checked on plain input,
 * without files.
 */
#include "startup_log/startup_log.h"

#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/test_support/test_support.h"

namespace pennoak::startup_log {
namespace {

// A file that cannot be opened reads as an empty string, so a text search on it fails while a
// count of 0 still passes.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts matches that do not overlap: the search resumes behind each hit, so "aa" is found twice
// in "aaaa". The text sought must not be empty, or the search would never move on.
std::size_t count(const std::string& text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

Settings settings_in(const std::string& dir, const std::string& exe) {
  Settings s;
  s.app_title = "Pennoak";
  s.app_version = "10.35";
  s.here = dir;
  s.bundle = dir + "/_internal";
  s.base_name = "pennoak";
  s.profile_dir = dir + "/profile";
  s.content_path = dir + "/_internal/page.html";
  s.config_state = "見つかりません（既定値で動作）";
  s.self_path = exe;
  return s;
}

// One run as the window program makes it: events, the page built, the page drawn, the end.
void run_once(const Settings& s, bool drawn = true) {
  // Every call builds its own StartupLog, as a new process would, and appends to whatever files
  // the folder already holds.
  StartupLog log;
  log.event(host::RUNTIME_READY_EVENT);
  log.configure(s);
  log.note_profile_state();
  log.event("設定読込完了", s.config_state);
  log.set_target("a,1.md");
  log.page_loaded(0);
  if (drawn) log.from_page("画面表示完了", std::nullopt, "タブ 1 件");
  log.event("終了");
  log.flush(true);
  log.at_exit();  // the row is written once only
}

TEST(StartupLog, RunsAppendBlocksAndNumberedRows) {
  testing::TempDir dir;
  const std::string exe = dir.write("pennoak", "binary");
  dir.write("_internal/page.html", std::string(2048, 'x'));
  const Settings s = settings_in(dir.path(), exe);
  run_once(s);
  run_once(s, false);

  const std::string log = slurp(dir.path() + "/pennoak.log");
  EXPECT_EQ(count(log, "起動ログ\r\n"), 2u);
  EXPECT_EQ(count(log, "立ち上がり合計"), 2u);
  // The first run was drawn, so its total ends at 画面表示完了; the second never was and falls back to
  // DOM構築完了.
  EXPECT_NE(log.find("（プロセス生成時刻 を起点に、画面表示完了 まで）"), std::string::npos);
  EXPECT_NE(log.find("（プロセス生成時刻 を起点に、DOM構築完了 まで）"), std::string::npos);
  EXPECT_NE(log.find("  起動区分        : 初回（この PC で1回目）\r\n"), std::string::npos);
  EXPECT_NE(log.find("  起動区分        : 2回目以降\r\n"), std::string::npos);
  EXPECT_NE(log.find("  包み方          : 1フォルダ版\r\n"), std::string::npos);
  // The page was written with 2048 bytes, and 2048 / 1024 gives 2.0.
  EXPECT_NE(log.find("  HTMLサイズKB    : 2.0\r\n"), std::string::npos);
  EXPECT_NE(log.find("  開いたファイル: a,1.md\r\n"), std::string::npos);
  // Each "\r\n" holds one "\n", so equal counts mean that no line ends in a bare "\n".
  EXPECT_EQ(count(log, "\n"), count(log, "\r\n"));
  EXPECT_EQ(count(log, "の続き"), 0u);  // nothing came in between: no run needs naming

  const std::string csv = slurp(dir.path() + "/pennoak_計測.csv");
  ASSERT_TRUE(csv.starts_with("\xEF\xBB\xBF実行日時,通番,"));
  // The byte order mark belongs at the start of the file only; the second run must append its row
  // without another.
  EXPECT_EQ(count(csv, "\xEF\xBB\xBF"), 1u);
  const auto rows = parse_csv(csv);
  // The header and one row for each of the two runs.
  ASSERT_EQ(rows.size(), 3u);
  // Finds a column by its header, so the checks below do not depend on the column order.
  const auto col = [&](std::string_view name) {
    for (std::size_t i = 0; i < rows[0].size(); ++i)
      if (rows[0][i] == name) return i;
    return std::size_t(999);
  };
  EXPECT_EQ(rows[1][col("通番")], "1");
  EXPECT_EQ(rows[2][col("通番")], "2");
  EXPECT_EQ(rows[2][col("起動区分")], "2回目以降");
  // The comma is part of the name: the writer has to quote the cell, or it would split in two and
  // shift the columns after it.
  EXPECT_EQ(rows[1][col("対象ファイル")], "a,1.md");
  // Without a drawing event the start counts as ended when the page was built, so both columns
  // carry the same time.
  EXPECT_EQ(rows[2][col("総起動ms")], rows[2][col("DOM構築ms")]);
  EXPECT_NE(rows[1][col("画面表示完了ms")], "");
  EXPECT_EQ(rows[1][col("EXEパス")], exe);

  // A deleted CSV starts again at 1 with a new header and mark.
  std::remove((dir.path() + "/pennoak_計測.csv").c_str());
  // The text log still holds two blocks here, so a number of 1 shows that the count comes from the
  // CSV alone.
  run_once(s);
  const auto again = parse_csv(slurp(dir.path() + "/pennoak_計測.csv"));
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1][col("通番")], "1");
}

TEST(StartupLog, RowIsWrittenOnceWhenTheStartIsMeasured) {
  testing::TempDir dir;
  const std::string csv = dir.path() + "/pennoak_計測.csv";
  // The file already holds a row whose cell has a line break: the next run is number 2.
  dir.write("pennoak_計測.csv", "\xEF\xBB\xBF" "実行日時,通番,対象ファイル\r\n2026-01-01 00:00:00,1,\"a\r\nb.md\"\r\n");
  StartupLog log;
  log.configure(settings_in(dir.path(), "/bin/true"));
  log.page_loaded(0);
  log.from_page("画面表示完了", std::nullopt, "");
  // Measured: the row is there although the window has not ended (nor may it ever).
  auto rows = parse_csv(slurp(csv));
  // Header, old row and new row. The quoted line break must not count as a row end, neither here
  // nor when the next number is worked out.
  ASSERT_EQ(rows.size(), 3u);
  // This file's header names 通番 second, hence index 1.
  EXPECT_EQ(rows[2][1], "2");
  log.event("終了", "シグナル TERM を受けて終了");
  // Called before the final flush and again after it, since an end by signal and a normal end may
  // both pass through here; neither order may add a row.
  log.at_exit();  // what the end by a signal or a lost display does
  log.flush(true);
  log.at_exit();
  EXPECT_EQ(parse_csv(slurp(csv)).size(), 3u);
  const std::string text = slurp(dir.path() + "/pennoak.log");
  EXPECT_EQ(count(text, "立ち上がり合計: "), 1u);
  EXPECT_NE(text.find("終了  シグナル TERM を受けて終了"), std::string::npos);
}

TEST(StartupLog, FilesWhoseLastLineHasNoEndGetTheNextOnALineOfItsOwn) {
  testing::TempDir dir;
  const std::string csv = dir.path() + "/pennoak_計測.csv", log_path = dir.path() + "/pennoak.log";
  // An editor stripped the last line end of both files.
  dir.write("pennoak_計測.csv", "\xEF\xBB\xBF" "実行日時,通番,対象ファイル\r\n2026-01-01 00:00:00,1,a.md");
  dir.write("pennoak.log", "old line");
  run_once(settings_in(dir.path(), "/bin/true"));
  const std::string text = slurp(csv);
  // The missing line end is supplied before the new row is appended.
  EXPECT_NE(text.find("2026-01-01 00:00:00,1,a.md\r\n"), std::string::npos);
  const auto rows = parse_csv(text);
  ASSERT_EQ(rows.size(), 3u);
  // Had the new row been joined on, this cell would read "a.md" followed by the next run's date.
  EXPECT_EQ(rows[1].back(), "a.md");
  EXPECT_EQ(rows[2][1], "2");
  const std::string log = slurp(log_path);
  EXPECT_TRUE(log.starts_with("old line\r\n")) << log;
  EXPECT_EQ(count(log, "\n"), count(log, "\r\n"));
}

// The blocks land in the order A, B, A, A, B. A block needs a name only when it continues a run
// and another run's block stands directly before it.
TEST(StartupLog, LaterBlocksOfRunsWritingTogetherAreNamed) {
  testing::TempDir dir;
  const Settings s = settings_in(dir.path(), "/bin/true");
  StartupLog a, b;
  a.configure(s);
  b.configure(s);
  a.event("甲一");
  a.flush(false);
  b.event("乙一");
  b.flush(false);
  a.event("甲二");
  a.flush(false);  // B's block came in between
  a.event("甲三");
  a.flush(true);  // directly after A's own block: no name needed
  b.flush(true);
  const std::string text = slurp(dir.path() + "/pennoak.log");
  // Both objects live in this one process, so the mark is built from the PID and the origin the
  // log itself reports.
  const std::string mark = continuation_line(::getpid(), a.origin().ms);
  EXPECT_TRUE(mark.starts_with("  ---- PID ")) << mark;
  // B flushes last, so the last total in the file belongs to B's closing block.
  const auto b1 = text.find("乙一"), a2 = text.find("甲二"), a3 = text.find("甲三"), b_end = text.rfind("立ち上がり合計");
  ASSERT_TRUE(b1 != std::string::npos && a2 != std::string::npos && a3 != std::string::npos);
  EXPECT_GT(b1, text.find("甲一"));
  const auto named = text.rfind(mark, a2);
  ASSERT_NE(named, std::string::npos);
  EXPECT_GT(named, b1);  // A's later block opens with A's name, after B's lines
  // The nearest mark before 甲三 already lies before 甲二, which leaves none between them.
  EXPECT_LT(text.rfind("の続き", a3), a2);   // A3 follows A2 with no mark between
  EXPECT_GT(text.rfind("の続き", b_end), a3);  // B's last block is named
  // Five blocks, two marks: the first block of each run opens with its heading instead, and A's
  // third follows its own second.
  EXPECT_EQ(count(text, "の続き"), 2u);
}

// A relative log_dir is resolved against `here` from the settings, and both missing levels, "logs"
// and "new", are created.
TEST(StartupLog, RelativeLogDirIsTheProgramsAndAMissingOneIsMade) {
  testing::TempDir dir, elsewhere;
  Settings s = settings_in(dir.path(), "/bin/true");
  s.log_dir = "logs/new";
  const std::string was = std::filesystem::current_path();
  std::filesystem::current_path(elsewhere.path());  // the working folder plays no part
  StartupLog log;
  log.configure(s);
  log.page_loaded(0);
  log.flush(true);
  log.at_exit();
  // The working folder belongs to the whole process, so it is put back before anything else runs.
  std::filesystem::current_path(was);
  EXPECT_EQ(log.log_path(), dir.path() + "/logs/new/pennoak.log");
  EXPECT_NE(slurp(dir.path() + "/logs/new/pennoak.log").find("立ち上がり合計"), std::string::npos);
  EXPECT_EQ(parse_csv(slurp(dir.path() + "/logs/new/pennoak_計測.csv")).size(), 2u);
  EXPECT_FALSE(std::filesystem::exists(elsewhere.path() + "/logs"));
}

TEST(StartupLog, UserNameFromTheAccountWhenTheEnvironmentHasNone) {
  const char* user = std::getenv("USER");
  const char* username = std::getenv("USERNAME");
  // Copies are needed because the pointers from getenv may no longer be valid once the environment
  // is changed.
  const std::string saved_user = user ? user : "", saved_username = username ? username : "";
  ::unsetenv("USER");
  ::unsetenv("USERNAME");
  testing::TempDir dir;
  StartupLog log;
  log.configure(settings_in(dir.path(), "/bin/true"));
  const Facts f = log.collect_env();
  // Restored before the first ASSERT: a failing one returns at once and would leave later tests
  // without these variables. One that was unset before stays unset.
  if (user) ::setenv("USER", saved_user.c_str(), 1);
  if (username) ::setenv("USERNAME", saved_username.c_str(), 1);
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  for (const auto& [k, v] : f)
    if (k == "ユーザ名") EXPECT_EQ(value_text(v), pw->pw_name);
}

TEST(StartupLog, SuppressedOrDisabledRunsWriteNothing) {
  testing::TempDir dir;
  // Variant 0 is disabled by its settings, variant 1 is suppressed after configure, and variant 2
  // uses a log that never got settings. All three share one folder, so the checks after the loop
  // cover them together.
  for (int variant = 0; variant < 3; ++variant) {
    StartupLog log;
    Settings s = settings_in(dir.path(), "/bin/true");
    if (variant == 0) s.enabled = false;
    log.configure(s);
    if (variant == 1) log.suppress();
    log.event("設定読込完了");
    if (variant == 2) {  // not configured: events wait in memory, nothing is written
      StartupLog bare;
      bare.event("x");
      bare.flush(true);
      bare.at_exit();
      continue;
    }
    log.page_loaded(0);
    log.flush(true);
    log.at_exit();
  }
  struct stat st {};
  EXPECT_NE(::stat((dir.path() + "/pennoak.log").c_str(), &st), 0);
  EXPECT_NE(::stat((dir.path() + "/pennoak_計測.csv").c_str(), &st), 0);
}

// page_loaded is never called, so there is no end point to measure to: the block has to say so and
// give the reason.
TEST(StartupLog, LogDirAndNoPageBuilt) {
  testing::TempDir dir;
  const std::string logs = dir.path() + "/logs";
  ::mkdir(logs.c_str(), 0700);
  Settings s = settings_in(dir.path(), "/bin/true");
  s.log_dir = logs;
  StartupLog log;
  log.configure(s);
  log.note_interface("プロファイル保存を適用できません");
  log.window_closed();
  log.flush(true);
  EXPECT_EQ(log.log_path(), logs + "/pennoak.log");
  const std::string text = slurp(logs + "/pennoak.log");
  EXPECT_NE(text.find("測定できませんでした"), std::string::npos);
  EXPECT_NE(text.find("備考: DOM構築完了を受け取れませんでした"), std::string::npos);
  // The interface note is joined to the remark about the missing page with "／", so neither
  // replaces the other.
  EXPECT_NE(text.find("／プロファイル保存を適用できません"), std::string::npos);
  EXPECT_NE(text.find("ウィンドウを閉じた"), std::string::npos);
}

TEST(StartupLog, PageEventsOnThePageTimeLine) {
  testing::TempDir dir;
  StartupLog log;
  log.configure(settings_in(dir.path(), "/bin/true"));
  // A page whose time origin lies well before ours (its moments can even precede the process).
  const double page_origin = log.origin().ms - 100000;
  log.page_loaded(page_origin);
  log.from_page("早い描画", 10.0, "");       // earlier than everything written before
  log.from_page("到着時刻", std::nullopt, "");  // timed at arrival
  log.flush(true);
  const std::string text = slurp(dir.path() + "/pennoak.log");
  const auto early = text.find("早い描画");
  const auto arrival = text.find("到着時刻");
  ASSERT_NE(early, std::string::npos);
  ASSERT_NE(arrival, std::string::npos);
  EXPECT_LT(early, arrival);  // sorted within its block
  // Steps back to the line break before the event and over its two characters; the line then
  // starts with the clock and the elapsed milliseconds.
  const auto line_start = text.rfind("\r\n", early) + 2;
  std::istringstream fields(text.substr(line_start, early - line_start));
  std::string clock;
  double elapsed = 0;
  fields >> clock >> elapsed;
  // The event came 10 ms after the page's origin, and that origin is 100000 ms before the log's:
  // -100000 + 10 = -99990.
  EXPECT_DOUBLE_EQ(elapsed, -99990.0);
}

TEST(StartupLog, SpecialFilesAndLinksAreNeverOpened) {
  testing::TempDir dir;
  // A FIFO where the log goes would block an open for writing without a reader.
  ASSERT_EQ(::mkfifo((dir.path() + "/pennoak.log").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir.path() + "/pennoak_計測.csv").c_str(), 0600), 0);
  StartupLog log;
  log.configure(settings_in(dir.path(), "/bin/true"));
  log.page_loaded(0);
  log.flush(true);
  log.at_exit();
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/pennoak.log").c_str(), &st), 0);
  // The FIFO must still be there, neither removed nor replaced by a regular file.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // A link planted where the log goes is not followed: the file it names stays as it was.
  testing::TempDir shared;
  // Both links name this one file, so a single read shows a write through either of them.
  const std::string victim = dir.write("victim.txt", "unchanged");
  ASSERT_EQ(::symlink(victim.c_str(), (shared.path() + "/pennoak.log").c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (shared.path() + "/pennoak_計測.csv").c_str()), 0);
  StartupLog linked;
  linked.configure(settings_in(shared.path(), "/bin/true"));
  linked.page_loaded(0);
  linked.flush(true);
  EXPECT_EQ(slurp(victim), "unchanged");
}

TEST(StartupLog, AWriteCutShortIsTakenBack) {
  // A full disk (a file-size limit in a child) cuts a run's block or row short; what stays
  // must be whole lines, so the next run's block and row stand on lines of their own.
  testing::TempDir dir;
  const std::string exe = dir.write("pennoak", "binary");
  const Settings s = settings_in(dir.path(), exe);
  const std::string log_path = dir.path() + "/pennoak.log", csv_path = dir.path() + "/pennoak_計測.csv";
  // Checks that both files end in a full line and that every CSV row has as many cells as the
  // header, then returns the row count, header included.
  const auto whole = [&] {
    const std::string log = slurp(log_path), csv = slurp(csv_path);
    EXPECT_TRUE(log.ends_with("\r\n"));
    EXPECT_EQ(count(log, "\n"), count(log, "\r\n"));
    EXPECT_TRUE(csv.ends_with("\r\n"));
    const auto rows = parse_csv(csv);
    for (const auto& row : rows) EXPECT_EQ(row.size(), rows.at(0).size());
    return rows.size();
  };
  run_once(s);
  // Both sizes are taken before the first child runs. Each limit leaves 40 bytes beyond one file's
  // size, so an append to it can begin but not finish.
  for (const std::size_t size : {slurp(csv_path).size(), slurp(log_path).size()}) {
    // The limit cannot be raised again freely, so it is set in a child and ends with it. Ignoring
    // SIGXFSZ turns the overrun into a failed write instead of a killed process.
    const pid_t child = ::fork();
    if (child == 0) {
      ::signal(SIGXFSZ, SIG_IGN);
      const struct rlimit r {size + 40, size + 40};
      ::setrlimit(RLIMIT_FSIZE, &r);
      run_once(s);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    whole();
  }
  // Counted afresh, because a child may have completed its row while only its log block was cut.
  const std::size_t before = whole();
  run_once(s);
  EXPECT_EQ(whole(), before + 1);
}

TEST(StartupLog, WritersNeverInterleave) {
  testing::TempDir dir;
  StartupLog log;
  log.configure(settings_in(dir.path(), "/bin/true"));
  constexpr int THREADS = 8, EACH = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < EACH; ++i) {
        log.event("並行", std::to_string(t) + "-" + std::to_string(i));
        // Flushes at i = 0, 20, ... 180, ten per thread, so blocks are written while other threads
        // still add events.
        if (i % 20 == 0) log.flush(false);
      }
    });
  // All threads must be done before the final flush, or events added later would miss it.
  for (auto& t : threads) t.join();
  log.flush(true);
  const std::string text = slurp(dir.path() + "/pennoak.log");
  // 8 × 200 = 1600 events; fewer would mean a loss, more a block written twice.
  EXPECT_EQ(count(text, "  並行  "), std::size_t(THREADS * EACH));  // each event once
  EXPECT_EQ(count(text, "起動ログ"), 1u);
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("並行") == std::string::npos) continue;
    EXPECT_TRUE(line.starts_with("  ")) << line;
    EXPECT_EQ(count(line, "並行"), 1u) << line;
  }
}

TEST(StartupLog, OriginRules) {
  // `packaged` is left at its default, which the parent rule below relies on; the fields are then
  // filled in step by step, so each check builds on the ones before.
  OriginInput in;
  in.component_start_ms = 1000;
  EXPECT_EQ(choose_origin(in).ms, 1000);
  EXPECT_NE(choose_origin(in).kind.find("ランタイム"), std::string::npos);
  in.self_start_ms = 900;
  in.self_exe = "/opt/p/pennoak";
  EXPECT_EQ(choose_origin(in).kind, "プロセス生成時刻");
  in.parent_exe = "/usr/bin/bash";
  in.parent_start_ms = 100;
  EXPECT_EQ(choose_origin(in).ms, 900);  // another program started us
  // The same program under another spelling: paths are compared after "./" is resolved, so this
  // parent counts as ours and its earlier start, 100, wins.
  in.parent_exe = "/opt/p/./pennoak";
  const Origin o = choose_origin(in);
  EXPECT_EQ(o.ms, 100);
  EXPECT_EQ(o.kind, "起動元プロセス生成時刻（展開を含む）");
  in.parent_start_ms = 950;  // a parent created after us is not our bootstrap
  EXPECT_EQ(choose_origin(in).ms, 900);
  in.packaged = false;
  in.parent_start_ms = 100;
  // These are the values that gave 100 above; only `packaged` differs, and without it the parent
  // is ignored.
  EXPECT_EQ(choose_origin(in).ms, 900);
}

TEST(StartupLog, OriginIsTheProcessCreation) {
  StartupLog log;
  EXPECT_EQ(log.origin().kind, "プロセス生成時刻");
  // The process began before the log's clocks were read, and not long before.
  testing::TempDir dir;
  log.configure(settings_in(dir.path(), "/bin/true"));
  log.event("今");
  log.flush(true);
  const std::string text = slurp(dir.path() + "/pennoak.log");
  const auto at = text.find("  今");
  ASSERT_NE(at, std::string::npos);
  const auto line_start = text.rfind("\r\n", at) + 2;
  std::istringstream fields(text.substr(line_start, at - line_start));
  std::string clock;
  double elapsed = -1;
  fields >> clock >> elapsed;
  EXPECT_GE(elapsed, 0);
  // Ten minutes, 600000 ms, leaves room for the tests that ran earlier in the same process.
  EXPECT_LT(elapsed, 10 * 60 * 1000);
}

}  // namespace
}  // namespace pennoak::startup_log
