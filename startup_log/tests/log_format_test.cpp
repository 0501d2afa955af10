/*
 * Checks the text the start-up log and its CSV are built from by calling the formatting functions
 * directly with hand-made events, facts and CSV rows. Moments, uptime and the current time are
 * passed in as numbers counted from one fixed origin, so expected lines can be written out in
 * full. Tests using the fixture run in UTC, because the stamps are local time; the plain tests at
 * the end count CSV records and resolve the log folder, which need no zone. The last of these
 * changes HOME for the whole process and puts it back when it ends.
 */
#include "startup_log/log_format.h"

#include <gtest/gtest.h>

#include <pwd.h>

#include <cstdlib>
#include <ctime>

#include "common/files.h"
#include "common/test_support/test_support.h"

namespace pennoak::startup_log {
namespace {

class LogFormat : public ::testing::Test {
 protected:
  // The stamps and the dates read back from the CSV are local time, so without a fixed zone the
  // expected hours would hold only on a machine set to UTC. tzset makes the C library take up the
  // new TZ.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
};

// 2026-12-16 09:00:00 UTC
constexpr double ORIGIN = 1797411600000.0;

// The type held decides the form: an integer 2 prints bare, while a double 15.0 keeps its decimal
// so that it still reads as a measurement. An empty Value gives an empty string, not a zero.
TEST_F(LogFormat, ValueText) {
  const std::vector<std::pair<Value, std::string>> cases = {
      {Value{}, ""},        {Value{std::string("x,y")}, "x,y"}, {Value{2LL}, "2"},      {Value{15.0}, "15.0"},
      {Value{2.5}, "2.5"},  {Value{0.25}, "0.25"},              {Value{1234.5}, "1234.5"}, {Value{-0.1}, "-0.1"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(value_text(v), want);
}

// Widths are terminal columns, not bytes or characters. 起動区分 is four characters but eight columns,
// so padding to 16 adds eight spaces. The longer label already takes 26 columns and comes back
// whole, pushing its row out of line rather than losing text.
TEST_F(LogFormat, DisplayWidth) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"abc", 3}, {"時刻", 4}, {"経過ms", 6}, {"Ａ", 2}, {"ｱ", 1}, {"±", 2} /* ambiguous */, {"", 0}, {"\xFF", 2},
  };
  for (const auto& [s, w] : cases) EXPECT_EQ(display_width(s), w) << s;
  EXPECT_EQ(pad_display("起動区分", 16), "起動区分        ");
  EXPECT_EQ(pad_display("とても長いラベルの名前です", 16), "とても長いラベルの名前です");  // never cut
}

// Milliseconds are cut, not rounded: 1234.9 ms after the origin is 1 s and 234.9 ms, shown as
// .234.
TEST_F(LogFormat, Stamps) {
  EXPECT_EQ(local_stamp(ORIGIN + 1234.9, false), "2026-12-16 09:00:01");
  EXPECT_EQ(local_stamp(ORIGIN + 1234.9, true), "09:00:01.234");
}

TEST_F(LogFormat, BlockFirstAndFinalGolden) {
  Block b;
  // `first` brings the heading and the facts, `final` the total, the target and the remarks; with
  // both set, one block shows every section.
  b.first = b.final = true;
  b.heading_name = "Pennoak v10.35";
  b.origin_ms = ORIGIN;
  // Of these facts, the blank one gets no line, and アプリ版 and EXE更新日時 are left out although they
  // have values. A key the format does not know, 独自項目, is still printed, after the known ones.
  b.facts = {{"起動区分", std::string("2回目以降")}, {"OS起動からの分", 12.5}, {"前回起動からの分", Value{}},
             {"論理CPU数", 2LL},                    {"アプリ版", std::string("Pennoak v10.35")}, {"EXE更新日時", std::string("2026-12-01 10:00")},
             {"計測の起点", std::string("プロセス生成時刻")}, {"独自項目", std::string("値")}};
  // Deliberately out of time order, as a page event can carry a moment earlier than events already
  // recorded. Rows are sorted before intervals are taken: 100.04 - 3.25 gives 96.8, then 412.0 -
  // 100.04 gives 312.0.
  b.events = {{ORIGIN + 3.25, 3.25, "ランタイム準備完了", ""},
              {ORIGIN + 412.0, 412.0, "DOM構築完了", ""},
              {ORIGIN + 100.04, 100.04, "設定読込完了", "見つかりません（既定値で動作）"}};
  // In a real run `events` holds only what is not yet written, while `all_events` keeps the whole
  // run, so a milestone from an earlier block can still be found.
  b.all_events = b.events;
  b.origin_kind = "プロセス生成時刻";
  b.target = "a.md、b.md";
  b.remarks = "備考その1";
  const std::string want =
      std::string(78, '=') + "\r\n" +
      "Pennoak v10.35  2026-12-16 09:00:00  起動ログ\r\n" +
      std::string(78, '-') + "\r\n" +
      "  起動区分        : 2回目以降\r\n"
      "  OS起動からの分  : 12.5\r\n"
      "  論理CPU数       : 2\r\n"
      "  計測の起点      : プロセス生成時刻\r\n"
      "  独自項目        : 値\r\n" +
      std::string(78, '-') + "\r\n" +
      "  時刻" + std::string(16, ' ') + "経過ms" + std::string(6, ' ') + "区間ms  できごと\r\n" +
      "  09:00:00.003         3.2       3.2  ランタイム準備完了\r\n"
      "  09:00:00.100       100.0      96.8  設定読込完了  見つかりません（既定値で動作）\r\n"
      "  09:00:00.412       412.0     312.0  DOM構築完了\r\n"
      "  " + std::string(74, '-') + "\r\n" +
      "  立ち上がり合計: 412.0 ms（プロセス生成時刻 を起点に、DOM構築完了 まで）\r\n"
      "  開いたファイル: a.md、b.md\r\n"
      "  備考: 備考その1\r\n"
      "\r\n";
  EXPECT_EQ(compose_block(b), want);
}

// A block that is neither first nor final is rows alone. The first interval counts from
// `previous_elapsed`, so it may be negative: 300 - 412 = -112, and the next row then counts from
// 300, giving 200.
TEST_F(LogFormat, LaterBlockMeasuresFromLastWrittenEvent) {
  Block b;
  b.previous_elapsed = 412.0;  // the last one recorded before, not the latest in time
  b.events = {{ORIGIN + 500.0, 500.0, "画面表示完了", "タブ 1 件"}, {ORIGIN + 300.0, 300.0, "早い出来事", ""}};
  EXPECT_EQ(compose_block(b),
            "  09:00:00.300       300.0    -112.0  早い出来事\r\n"
            "  09:00:00.500       500.0     200.0  画面表示完了  タブ 1 件\r\n");
}

// A run that ends before the page is built still gets a total line saying that it could not be
// measured, instead of a zero. Empty target and remarks leave no line at all.
TEST_F(LogFormat, FinalWithoutPageBuilt) {
  Block b;
  b.final = true;
  b.origin_kind = "プロセス生成時刻";
  const std::string text = compose_block(b);
  EXPECT_NE(text.find("立ち上がり合計: 測定できませんでした（プロセス生成時刻 を起点に、DOM構築完了 まで）"), std::string::npos);
  EXPECT_EQ(text.find("開いたファイル"), std::string::npos);
  EXPECT_EQ(text.find("備考"), std::string::npos);
}

TEST_F(LogFormat, CsvCellsAndRow) {
  EXPECT_EQ(csv_line(std::vector<std::string>{"a", "b,c", "say \"hi\"", "x\ny", ""}), "a,\"b,c\",\"say \"\"hi\"\"\",\"x\ny\",\r\n");
  EXPECT_EQ(csv_columns().size(), 39u);
  startup_log::Run run;
  run.origin_ms = ORIGIN + 5.5;
  // The moments are 0 because the millisecond columns come from the elapsed values, rounded to one
  // decimal: 2.04 becomes 2.0 and 420.06 becomes 420.1.
  run.events = {{0, 2.04, "ランタイム準備完了", ""}, {0, 420.06, "DOM構築完了", ""}};
  run.target = "表,1.md";
  const Facts facts = {{"EXEパス", std::string("/opt/p,q/pennoak")}, {"論理CPU数", 4LL}, {"独自項目", std::string("ログだけ")}};
  const auto v = csv_values(facts, run, 3LL);
  ASSERT_EQ(v.size(), csv_columns().size());
  // Finds a cell by its header name, so the checks survive a change of column order. An unknown
  // name yields "?", which keeps a misspelt column from passing as an empty cell.
  const auto at = [&](std::string_view col) {
    for (std::size_t i = 0; i < csv_columns().size(); ++i)
      if (csv_columns()[i] == col) return value_text(v[i]);
    return std::string("?");
  };
  EXPECT_EQ(at("実行日時"), "2026-12-16 09:00:00");
  EXPECT_EQ(at("起動要求時刻"), "09:00:00.005");
  EXPECT_EQ(at("通番"), "3");
  EXPECT_EQ(at("論理CPU数"), "4");
  EXPECT_EQ(at(RUNTIME_READY_COLUMN), "2.0");
  EXPECT_EQ(at("DOM構築ms"), "420.1");
  EXPECT_EQ(at("画面表示完了ms"), "");
  EXPECT_EQ(at("総起動ms"), "420.1");  // the page never said it was drawn
  EXPECT_EQ(at("展開ms"), "");
  const std::string line = csv_line(v);
  EXPECT_NE(line.find(",\"/opt/p,q/pennoak\","), std::string::npos);
  EXPECT_NE(line.find(",\"表,1.md\","), std::string::npos);
  EXPECT_EQ(line.find("ログだけ"), std::string::npos);  // extra facts stay in the log
}

TEST_F(LogFormat, LaunchKind) {
  const std::string head = "\xEF\xBB\xBF実行日時,通番,EXEパス\r\n";
  const double now = ORIGIN + 1000;
  const double up = 3600000.0;  // booted at 08:00
  struct Case {
    std::string csv;
    std::string kind;
    std::string since_previous;
  };
  // Only rows with the same executable path count. A previous run at 08:30 is after the 08:00
  // boot, so this is a repeat start 30 minutes later; one at 23:00 the day before is 600 minutes
  // back and precedes the boot, so this start is the first since boot.
  const std::vector<Case> cases = {
      {"", "初回（この PC で1回目）", ""},
      {head + "2026-12-16 08:30:00,1,/other/pennoak\r\n", "初回（この PC で1回目）", ""},
      {head + "2026-12-16 08:30:00,1,/opt/pennoak\r\n", "2回目以降", "30.0"},
      {head + "2026-12-15 23:00:00,1,/opt/pennoak\r\n", "初回（OS起動後1回目）", "600.0"},
      // the last row of that path counts; empty dates and broken rows are passed over
      {head + "2026-12-15 23:00:00,1,/opt/pennoak\r\n2026-12-16 08:45:00,2,/opt/pennoak\r\n,3,/opt/pennoak\r\n", "2回目以降",
       "15.0"},
      {head + "not a date,1,/opt/pennoak\r\n", "初回（この PC で1回目）", ""},
      {"garbage without header", "初回（この PC で1回目）", ""},
  };
  for (const auto& c : cases) {
    const LaunchKind k = launch_kind(c.csv, "/opt/pennoak", ORIGIN, up, now);
    EXPECT_EQ(k.kind, c.kind) << c.csv;
    EXPECT_EQ(value_text(k.minutes_since_previous), c.since_previous) << c.csv;
    EXPECT_EQ(value_text(k.minutes_since_boot), "60.0");
  }
  EXPECT_EQ(value_text(launch_kind("", "/x", ORIGIN, std::nullopt, now).minutes_since_boot), "");
  // a quoted path with a comma is found again
  const auto k = launch_kind(head + "2026-12-16 08:59:00,1,\"/a,b/pennoak\"\r\n", "/a,b/pennoak", ORIGIN, up, now);
  EXPECT_EQ(k.kind, "2回目以降");
}

// The flag is looked at before the paths: with it false, even a matching `_internal` folder gives
// スクリプト. Otherwise the bundle must be the program's folder or `_internal` directly inside it to
// count as one folder; a trailing slash makes no difference.
TEST_F(LogFormat, Packaging) {
  EXPECT_EQ(packaging(false, "/a", "/a/_internal"), "スクリプト");
  EXPECT_EQ(packaging(true, "/a", "/a/_internal"), "1フォルダ版");
  EXPECT_EQ(packaging(true, "/a/", "/a"), "1フォルダ版");
  EXPECT_EQ(packaging(true, "/a", "/tmp/_MEI123"), "1ファイル版");
  EXPECT_EQ(packaging(true, "/a", "/a/_internal/deeper"), "1ファイル版");
  // the package manager's copy: the programs and the built-in files together, marked as such
  testing::TempDir dir;
  // The marker file `packaged` is what separates this case from the one-folder build, since both
  // have the program and bundle folders equal.
  const std::string lib = files::parent(dir.write("usr/lib/pennoak/packaged", ""));
  EXPECT_EQ(packaging(true, lib, lib), "システムのパッケージ");
  EXPECT_EQ(packaging(true, lib + "/", lib), "システムのパッケージ");
}

}  // namespace
}  // namespace pennoak::startup_log

namespace pennoak::startup_log {
namespace {

// The count includes the header, which makes it the next run's serial number in `append_row`: a
// header and one row are 2 records, so the new row is number 2. A last line without a line end
// counts too, while a break inside quotes does not.
TEST(LogFormatFiles, CsvRecordsCountsLinesOutsideQuotes) {
  const struct {
    std::string_view text;
    std::size_t records;
  } cases[] = {
      {"", 0},
      {"a,b\r\n", 1},
      {"a,b\r\n1,2", 2},
      {"h\r\n\"x\r\ny\",1\r\n", 2},        // a line break inside a quoted cell
      {"h\r\n\"say \"\"hi\"\"\",1\r\n", 2},  // doubled quotes
      {"\xEF\xBB\xBFh\r\n\r\n", 2},          // a blank line is a record, as before
  };
  for (const auto& c : cases) EXPECT_EQ(csv_records(c.text), c.records) << c.text;
}

// A relative setting is joined to the program's folder and then tidied, so `/opt/p/../logs/./x`
// becomes `/opt/logs/x`; an absolute one ignores that folder.
TEST(LogFormatFiles, LogDirResolvesAgainstTheProgramsFolder) {
  EXPECT_EQ(resolved_log_dir("", "/opt/p"), "/opt/p");
  EXPECT_EQ(resolved_log_dir("logs", "/opt/p"), "/opt/p/logs");
  EXPECT_EQ(resolved_log_dir("../logs/./x", "/opt/p"), "/opt/logs/x");
  EXPECT_EQ(resolved_log_dir("/var/log/p", "/opt/p"), "/var/log/p");
}

TEST(LogFormatFiles, LogDirStartingWithATildeIsInAHomeFolder) {
  const char* saved = std::getenv("HOME");
  // Copied because the pointer from getenv may no longer be valid once setenv changes HOME.
  const std::string was = saved ? saved : "";
  ::setenv("HOME", "/home/u", 1);
  const passwd* root = ::getpwnam("root");
  ASSERT_NE(root, nullptr);
  // Root's home differs between systems, so it is looked up. The string is copied because later
  // account lookups may overwrite the record getpwnam returned.
  const std::string root_home = root->pw_dir;
  const std::pair<const char*, std::string> cases[] = {
      {"~", "/home/u"},
      {"~/記録/x", "/home/u/記録/x"},
      {"~root/x", root_home + "/x"},
      {"~root", root_home},
      {"~no-such-user-here/x", "/opt/p/~no-such-user-here/x"},  // not a user: a folder of that name
      {"a/~/x", "/opt/p/a/~/x"},
  };
  for (const auto& [set, dir] : cases) EXPECT_EQ(resolved_log_dir(set, "/opt/p"), dir) << set;
  ::unsetenv("HOME");  // no HOME: the account's home folder
  const passwd* me = ::getpwuid(::geteuid());
  // Skipped where the current user has no account entry or home folder, as there is then nothing
  // to compare with.
  if (me && me->pw_dir && *me->pw_dir) EXPECT_EQ(resolved_log_dir("~/x", "/opt/p"), std::string(me->pw_dir) + "/x");
  if (saved) ::setenv("HOME", was.c_str(), 1);
}

}  // namespace
}  // namespace pennoak::startup_log
