/*
 * Checks the page choice against temporary folders, with Dirs standing for the executable's folder
 * and the bundle. Only file names matter to the code under test, so every file gets the same dummy
 * content. The table covers name parsing alone, while the other tests go through choose_viewer and
 * compare the path or note it returns.
 */
#include "host/page_select.h"

#include <gtest/gtest.h>

#include "common/test_support/test_support.h"

namespace pennoak::host {
namespace {

struct Dirs {
  testing::TempDir here, bundle;
  void beside(std::initializer_list<const char*> names) {
    for (auto n : names) here.write(n, "<html>");
  }
  void built_in(std::initializer_list<const char*> names) {
    for (auto n : names) bundle.write(n, "<html>");
  }
};

TEST(ParsePageName, Table) {
  struct Case {
    const char* name;
    bool ok;
    std::uint64_t major, minor;
  } cases[] = {
      {"pennoak_page_v27.html", true, 27, 0},     {"pennoak_page_v27.1.html", true, 27, 1},
      {"PENNOAK_PAGE_V27_1.HTML", true, 27, 1},   {"pennoak_page_v.html", false, 0, 0},
      {"pennoak_page_v27.1.2.html", false, 0, 0}, {"pennoak_page.html", false, 0, 0},
      {"pennoak_page_v27.htm", false, 0, 0},      {"xpennoak_page_v1.html", false, 0, 0},
  };
  for (const auto& c : cases) {
    PageFile f;
    EXPECT_EQ(parse_page_name(c.name, f), c.ok) << c.name;
    // Numbers are compared for accepted names only, since a refused one such as v27.1.2 has
    // already stored 27 and 1.
    if (c.ok) EXPECT_EQ(std::make_pair(f.major, f.minor), std::make_pair(c.major, c.minor)) << c.name;
  }
}

TEST(ChooseViewer, EqualVersionsBesideWins) {
  Dirs d;
  d.beside({"pennoak_page_v27.html"});
  // A missing minor counts as 0, so v27 and v27.0 tie; the only file beside is then the winner and
  // leaves no losers.
  d.built_in({"pennoak_page_v27.0.html"});
  const Viewer v = choose_viewer(d.here.path(), d.bundle.path());
  EXPECT_EQ(v.path, d.here.path() + "/pennoak_page_v27.html");
  EXPECT_EQ(v.note, "実行ファイルの隣にある版（同梱版 pennoak_page_v27.0.html より新しいか同じ）");
  EXPECT_TRUE(v.unused.empty());
}

TEST(ChooseViewer, NewerBuiltInWinsAndBesideFilesAreLosers) {
  Dirs d;
  d.beside({"pennoak_page_v9.html", "pennoak_page_v26.html"});
  d.built_in({"pennoak_page_v27.html"});
  const Viewer v = choose_viewer(d.here.path(), d.bundle.path());
  EXPECT_EQ(v.path, d.bundle.path() + "/pennoak_page_v27.html");
  EXPECT_EQ(v.note, "同梱の版（隣にある pennoak_page_v26.html は版番号が古いため使いません）");
  // Losers follow the sorted order, 26 before 9, not the order in which the files were written.
  EXPECT_EQ(v.unused, (std::vector<std::string>{"pennoak_page_v26.html", "pennoak_page_v9.html"}));
  EXPECT_EQ(viewer_label(v.path), "画面 v27.0");
}

TEST(ChooseViewer, NumericNotAlphabetical) {
  Dirs d;
  d.beside({"pennoak_page_v9.html", "pennoak_page_v10.html"});
  // With one folder in both roles the built-in list stays empty, so the plain note is expected
  // rather than the comparing one. Sorted as text, "9" would beat "10".
  const Viewer v = choose_viewer(d.here.path(), d.here.path());  // BUNDLE is HERE
  EXPECT_EQ(v.path, d.here.path() + "/pennoak_page_v10.html");
  EXPECT_EQ(v.note, "実行ファイルの隣にある版");
  EXPECT_EQ(v.unused, (std::vector<std::string>{"pennoak_page_v9.html"}));
}

TEST(ChooseViewer, OnlyBuiltInAndNone) {
  Dirs d;
  d.built_in({"pennoak_page_v3_2.html"});
  Viewer v = choose_viewer(d.here.path(), d.bundle.path());
  EXPECT_EQ(v.note, "同梱の版");
  EXPECT_EQ(viewer_label(v.path), "画面 v3.2");

  Dirs none;
  v = choose_viewer(none.here.path(), none.bundle.path());
  EXPECT_EQ(v.path, none.bundle.path() + "/pennoak_page.html");
  EXPECT_EQ(v.note, "見つかりません");
  // The fallback name carries no version, so it gets no label.
  EXPECT_EQ(viewer_label(v.path), "");
  EXPECT_TRUE(viewer_list("/nonexistent").empty());
}

}  // namespace
}  // namespace pennoak::host
