#include "bridge/intake.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "bridge/images.h"
#include "bridge/ops.h"
#include "common/files.h"
#include "common/test_support/test_support.h"

namespace pennoak::bridge {
namespace {

TEST(LocalPath, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"/home/u/a.md", "/home/u/a.md"},
      {"relative/a.md", "relative/a.md"},
      {"file:///home/u/a%20b.md", "/home/u/a b.md"},
      {"FILE:///home/u/%E6%97%A5%E6%9C%AC.md", "/home/u/日本.md"},
      {"file:///C:/Docs/a%20b.md", "C:/Docs/a b.md"},
      {"file://server/share/x.md", "//server/share/x.md"},
      {"file://localhost/tmp/x.md", "/tmp/x.md"},
      {"file:///tmp/100%zz.md", "/tmp/100%zz.md"},   // not an escape: kept
      {"file:///tmp/a%2", "/tmp/a%2"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(local_path(in), out) << in;
}

TEST(FilterExts, Table) {
  using V = std::vector<std::string>;
  EXPECT_EQ(filter_exts("Markdown (*.md;*.txt)"), (V{".md", ".txt"}));
  EXPECT_EQ(filter_exts("All files (*.*)"), (V{".*"}));
  EXPECT_EQ(filter_exts("No patterns"), V{});
  EXPECT_EQ(filter_exts("Odd ) before ("), V{});
  EXPECT_EQ(filter_exts("Spaces ( *.MD ; ;**.Txt )"), (V{".md", ".txt"}));
}

TEST(OpenFilterFor, Table) {
  const auto& d = OPEN_FILTER;
  struct Case {
    const char* ext;
    std::vector<std::string> want;
  } cases[] = {
      {"", d},
      {".txt", d},
      {".MD", d},
      {"  md ", d},
      {".xlsx", d},  // the first entry shows it already
      {"png", {d[4], d[0], d[1], d[2], d[3], d[5]}},
      {".TIFF", {d[4], d[0], d[1], d[2], d[3], d[5]}},
      {".csv", {d[5], d[0], d[1], d[2], d[3], d[4]}},
  };
  for (const auto& c : cases) EXPECT_EQ(open_filter_for(c.ext), c.want) << c.ext;
}

TEST(CannotOpenDoc, Layout) {
  const json p = cannot_open_doc("/x/y/report.md", "first line\r\n   \r\nthird");
  EXPECT_EQ(p["name"], "開けませんでした.md");
  EXPECT_TRUE(p["path"].is_null());
  EXPECT_EQ(p["encoding"], "utf-8");
  EXPECT_EQ(p["text"],
            "# 開けませんでした\n\n**report.md**\n\nfirst line\n\nthird\n\n---\n\n"
            "> このタブは知らせるためのものです。閉じて構いません。");
}

TEST(SafeName, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"screen:shot?.PNG", "screen_shot_.PNG"},
      {"clip", "clip.png"},
      {"", "image.png"},
      {"C:\\Users\\me\\pic.jpg", "pic.jpg"},
      {"a/b/c.gif", "c.gif"},
      {"  spaced.png  ", "spaced.png"},
      {"tab\there.png", "tab_here.png"},
      {"   ", "image.png"},
      {"写真 1.jpeg", "写真 1.jpeg"},
      {"<>|*\"", "_____.png"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_name(in), out) << in;
}

// Start-up files read before the page loads: only when every one is a small text file; else all
// of them stay, in order, for the page's startup call.
TEST(QuickStartup, TakesOnlyListsOfSmallTextFiles) {
  testing::TempDir dir;
  const std::string a = dir.write("a.md", "# 見出し\n本文\n");
  const std::string b = dir.write("b.txt", "plain\n");
  const std::string missing = dir.path() + "/missing.md";
  const std::string fifo = dir.path() + "/pipe.md";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = dir.write("big.md", std::string(QUICK_STARTUP_LIMIT / 2 + 1, 'x'));
  const std::string big2 = dir.write("big2.md", std::string(QUICK_STARTUP_LIMIT / 2 + 1, 'y'));
  const std::string book = dir.write("book.xlsx", "PK");
  const std::string pdf = dir.write("paper.txt", "%PDF-1.4\n");
  const std::string png = dir.write("picture.md", std::string("\x89PNG\r\n\x1A\n", 8) + "rest");
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> names;  // the tabs made at once; empty: nothing taken
  };
  const Case cases[] = {
      {{a, b}, {"a.md", "b.txt"}},
      {{missing, a, fifo}, {"a.md"}},  // neither the missing file nor the FIFO is opened
      {{big}, {"big.md"}},
      {{big, big2}, {}},  // together over the limit
      {{a, book}, {}},
      {{pdf}, {}},
      {{a, png}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    Api api({}, c.paths);
    const std::string text = quick_startup_text(api);
    std::vector<std::string> names;
    if (!text.empty())
      for (const json& tab : json::parse(text)) names.push_back(tab.at("name").get<std::string>());
    EXPECT_EQ(names, c.names) << c.paths.size() << " paths, first " << (c.paths.empty() ? "" : c.paths[0]);
    // The startup call answers the same tabs (a page may ask all the same), or reads what was
    // not taken, whole and in order.
    const json asked = op_startup(api, Args("startup", {}, {}));
    if (!text.empty()) EXPECT_EQ(asked, json::parse(text));
    const auto files_given = std::count_if(c.paths.begin(), c.paths.end(), [](const std::string& p) { return files::is_file(p); });
    EXPECT_EQ(asked.size(), static_cast<std::size_t>(files_given));  // one tab each (an error tab for what cannot open)
    EXPECT_EQ(op_startup(api, Args("startup", {}, {})), json::array());  // once
  }
}

TEST(NumberedPath, NumbersFromTwo) {
  EXPECT_EQ(numbered_path("/d/a.png", 1), "/d/a.png");
  EXPECT_EQ(numbered_path("/d/a.png", 2), "/d/a_2.png");
  EXPECT_EQ(numbered_path("/d/noext", 3), "/d/noext_3");
}

TEST(SameBytes, ComparesContent) {
  testing::TempDir dir;
  const std::string p = dir.write("x.png", "abc");
  EXPECT_TRUE(same_bytes(p, "abc"));
  EXPECT_FALSE(same_bytes(p, "abd"));
  EXPECT_FALSE(same_bytes(p, "abcd"));
  EXPECT_FALSE(same_bytes(dir.path() + "/missing", ""));
}

TEST(RelativeTo, Table) {
  EXPECT_EQ(relative_to("/docs", "/docs/img/a.png"), "img/a.png");
  EXPECT_EQ(relative_to("/docs/sub", "/docs/a.png"), "/docs/a.png");  // upward: absolute
  EXPECT_EQ(relative_to("/docs", "/other/a.png"), "/other/a.png");
}

TEST(MimeTypeFor, KnownAndDefault) {
  EXPECT_EQ(mime_type_for("a.JPG"), "image/jpeg");
  EXPECT_EQ(mime_type_for("a.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type_for("a.unknown"), "image/png");
  EXPECT_EQ(mime_type_for("noext"), "image/png");
}

}  // namespace
}  // namespace pennoak::bridge
