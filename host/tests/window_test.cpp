/*
 * Checks the window's geometry and title, the question asked before closing, and the console form
 * of the message boxes. The geometry functions are pure and tested by tables. CloseGuard keeps its
 * unsaved names between calls, so the steps in its tests build on each other and their order
 * matters. Lambdas stand in for the dialogs and the page, counting calls to show who was asked.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "host/close_guard.h"
#include "host/message_boxes.h"
#include "host/window_geometry.h"

using namespace pennoak::host;

// For 1366 x 768, 0.9 and 0.85 give 1229.4 and 652.8, cut to 1229 and 652. At 800 wide, 720 is
// raised to 760; at 1920 wide, 1728 is capped at 1280.
TEST(WindowSize, Table) {
  struct Case {
    std::optional<Extent> screen;
    Extent size;
  } cases[] = {
      {std::nullopt, {1280, 820}},
      {Extent{1366, 768}, {1229, 652}},
      {Extent{800, 600}, {760, 510}},
      {Extent{1920, 1080}, {1280, 820}},
      {Extent{640, 400}, {760, 480}},  // never below the minimum
      {Extent{0, 0}, {1280, 820}},     // no real screen information
  };
  for (const auto& c : cases) EXPECT_EQ(window_size(c.screen), c.size) << (c.screen ? c.screen->width : -1);
}

// On 1920 x 1080 a window of 1280 x 820 can start at 640,260 at the furthest, so 2000 is pulled
// back to those values.
TEST(WindowPosition, Table) {
  struct Case {
    std::optional<int> x, y;
    std::optional<Extent> screen;
    Extent size;
    std::optional<Point> at;
  } cases[] = {
      {40, 40, Extent{1366, 768}, {1229, 652}, Point{40, 40}},
      {40, 40, Extent{800, 600}, {760, 510}, Point{40, 40}},
      {2000, 40, Extent{1920, 1080}, {1280, 820}, Point{640, 40}},
      {40, 2000, Extent{1920, 1080}, {1280, 820}, Point{40, 260}},
      {2000, 2000, std::nullopt, {1280, 820}, Point{2000, 2000}},  // no screen: as configured
      {std::nullopt, 40, Extent{1920, 1080}, {1280, 820}, std::nullopt},
      {40, std::nullopt, Extent{1920, 1080}, {1280, 820}, std::nullopt},
      {100, 100, Extent{640, 400}, {760, 480}, Point{0, 0}},  // window larger than the screen
  };
  for (const auto& c : cases) EXPECT_EQ(window_position(c.x, c.y, c.screen, c.size), c.at);
}

TEST(WindowTitle, Table) {
  // The expected titles spell out the build text, so they must change together with
  // app::APP_BUILD.
  EXPECT_EQ(window_title({}), "Pennoak  1.1.0.004_20260930_171054");
  EXPECT_EQ(window_title({"/docs/report.md"}), "report.md — Pennoak  1.1.0.004_20260930_171054");
  EXPECT_EQ(window_title({"/d/a.md", "/d/b.md"}), "a.md — Pennoak  1.1.0.004_20260930_171054");
  EXPECT_EQ(geometry_detail({1280, 820}, Point{40, 40}), "1280x820 位置 40,40");
  EXPECT_EQ(geometry_detail({1280, 820}, std::nullopt), "1280x820 位置 中央");
}

TEST(CloseQuestion, Lists) {
  EXPECT_EQ(close_question({}), "");
  EXPECT_EQ(close_question({""}), "") << "an empty name alone asks nothing";
  EXPECT_EQ(close_question({"a.md", "", "b.md"}),
            "保存していない変更があります。\n\n・a.md\n・b.md\n\nこのまま閉じると、編集した内容は失われます。\n閉じてよろしいですか？");
  // Eight names are listed and the other two only counted, so i.md must not appear.
  const std::string ten = close_question({"a.md", "b.md", "c.md", "d.md", "e.md", "f.md", "g.md", "h.md", "i.md", "j.md"});
  EXPECT_NE(ten.find("・h.md\n・ほか 2 件\n\n"), std::string::npos) << ten;
  EXPECT_EQ(ten.find("i.md"), std::string::npos);
}

namespace {
struct Asked {
  int confirm = 0, native = 0;
  std::string last;
};
}  // namespace

TEST(CloseGuard, AsksOnlyWithUnsavedNamesAndFallsBack) {
  CloseGuard g;
  Asked asked;
  auto confirm_no = [&](const std::string&, const std::string& q) { ++asked.confirm; asked.last = q; return false; };
  // The explicit bool is needed: a body that only throws would otherwise have the return type
  // void.
  auto confirm_fails = [&](const std::string&, const std::string&) -> bool { ++asked.confirm; throw std::runtime_error("no"); };
  auto native_yes = [&](const std::string&, const std::string&) { ++asked.native; return true; };
  auto native_fails = [&](const std::string&, const std::string&) -> bool { ++asked.native; throw std::runtime_error("no"); };

  // With nothing reported, closing is allowed without a question.
  EXPECT_TRUE(g.ask_close(confirm_no, native_yes));
  EXPECT_EQ(asked.confirm, 0);
  g.report_unsaved({"x.md"});
  EXPECT_FALSE(g.ask_close(confirm_no, native_yes));
  EXPECT_NE(asked.last.find("・x.md"), std::string::npos);
  // A confirm that throws passes the question on to native. The count of 1 below also shows that
  // the refusal before it never got that far.
  EXPECT_TRUE(g.ask_close(confirm_fails, native_yes));
  EXPECT_EQ(asked.native, 1);
  EXPECT_TRUE(g.ask_close(confirm_fails, native_fails)) << "nobody can be asked: close";
  g.report_unsaved({});
  // confirm_no would refuse, so true means the emptied list asked nobody.
  EXPECT_TRUE(g.ask_close(confirm_no, native_yes));
}

TEST(CloseGuard, WatcherReadsOlderPagesAndStaysQuietWhileReportsArrive) {
  CloseGuard g;
  int evaluated = 0;
  auto page = [&](std::optional<std::string> answer) {
    // The answer is captured by value because the parameter is gone once page returns; evaluated
    // outlives the lambda and is shared.
    return [&, answer](const std::string& script) {
      ++evaluated;
      EXPECT_NE(script.find("captureActive"), std::string::npos);
      return answer;
    };
  };
  // Encoded twice: a JSON string whose content is itself a JSON list.
  g.watch_once(page(std::string(R"("[\"untitled.md\"]")")));  // the script's JSON text
  EXPECT_EQ(g.unsaved_names(), std::vector<std::string>{"untitled.md"});
  g.watch_once(page(std::string(R"(["a.md","b.md"])")));  // a list result
  EXPECT_EQ(g.unsaved_names(), (std::vector<std::string>{"a.md", "b.md"}));
  g.watch_once(page(std::string(R"("")")));  // empty text counts as []
  EXPECT_TRUE(g.unsaved_names().empty());
  g.report_unsaved({"c.md"});
  // Neither this page nor the next may be evaluated, so z.md is not taken over and the count stays
  // at 3.
  g.watch_once(page(std::string(R"(["z.md"])")));
  g.watch_once(page(std::nullopt));
  EXPECT_EQ(evaluated, 3) << "a fresh report silences the watcher";
  EXPECT_EQ(g.unsaved_names(), std::vector<std::string>{"c.md"});
}

TEST(MessageBoxes, ConsoleFallback) {
  // Leading blanks and case don't matter, and a first word of yes or y agrees. An empty line, the
  // end of input and other words count as no.
  struct Case {
    const char* input;
    bool yes;
  } cases[] = {{"y\n", true}, {"  Yes please\n", true}, {"n\n", false}, {"\n", false}, {"", false}, {"ok\n", false}};
  for (const auto& c : cases) {
    std::ostringstream out;
    std::istringstream in(c.input);
    MessageBoxes boxes(nullptr, out, in);
    EXPECT_EQ(boxes.confirm("消しますか？"), c.yes) << c.input;
    EXPECT_EQ(out.str(), "消しますか？ [y/N] ");
  }
  std::ostringstream out;
  // Stays empty, as info and fail wait for no answer.
  std::istringstream in;
  MessageBoxes boxes(nullptr, out, in);
  // The results 0 and 1 tell information from failure; both texts go to the same stream.
  EXPECT_EQ(boxes.info("できました"), 0);
  EXPECT_EQ(boxes.fail("できません"), 1);
  EXPECT_EQ(out.str(), "できました\nできません\n");
}
