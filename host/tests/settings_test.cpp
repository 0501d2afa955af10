/*
 * Checks load_config and parse_exts against ini texts and separator lists. Each ini text is
 * written to a temporary file by load_text and loaded from there, so file reading, decoding and
 * parsing run together. Two outcomes are kept apart: a bad value in a readable file leaves that
 * one default in place, while a file with broken structure is rejected whole. The state text and
 * the applied flag tell which one happened.
 */
#include "host/settings.h"

#include <gtest/gtest.h>

#include "common/test_support/test_support.h"

namespace pennoak::host {
namespace {

// The directory is static, so successive calls write to the same file name, and each load has to
// come before the next write. Callers that only look at the Config can leave out applied.
Config load_text(const std::string& text, bool* applied = nullptr) {
  static testing::TempDir dir;
  const std::string path = dir.write("pennoak.ini", text);
  return load_config(path, applied);
}

TEST(LoadConfig, NoFileKeepsDefaults) {
  // Starts as true so that the false below proves load_config wrote to it.
  bool applied = true;
  const Config c = load_config("/nonexistent/pennoak.ini", &applied);
  EXPECT_FALSE(applied);
  EXPECT_EQ(c.state, "見つかりません（既定値で動作）");
  EXPECT_TRUE(c.log_enabled);
  EXPECT_EQ(c.window_x, 40);
  EXPECT_EQ(c.grep_exts.size(), 13u);
}

TEST(LoadConfig, ValuesTable) {
  // The what text names the row in a failure trace; check looks only at the field its row is
  // about.
  struct Case {
    const char* what;
    std::string ini;
    std::function<void(const Config&)> check;
  } cases[] = {
      {"x truncated", "[settings]\nwindow_x = 12.9\n", [](const Config& c) { EXPECT_EQ(c.window_x, 12); }},
      {"x negative", "[settings]\nwindow_x = -5\n", [](const Config& c) { EXPECT_EQ(c.window_x, 0); }},
      {"x word kept", "[settings]\nwindow_x = left\n", [](const Config& c) { EXPECT_EQ(c.window_x, 40); }},
      {"x infinite kept", "[settings]\nwindow_x = inf\n", [](const Config& c) { EXPECT_EQ(c.window_x, 40); }},
      {"y centred", "[settings]\nwindow_y = Centre\n", [](const Config& c) { EXPECT_EQ(c.window_y, std::nullopt); }},
      {"log off", "[settings]\nlog = Off\n", [](const Config& c) { EXPECT_FALSE(c.log_enabled); }},
      {"log maybe", "[settings]\nlog = maybe\n", [](const Config& c) { EXPECT_TRUE(c.log_enabled); }},
      {"Japanese key in settings beats English key in 設定",
       "[settings]\n計測ログ = no\n[設定]\nlog = yes\n", [](const Config& c) { EXPECT_FALSE(c.log_enabled); }},
      {"keys are case-sensitive", "[settings]\nLog = no\n", [](const Config& c) { EXPECT_TRUE(c.log_enabled); }},
      {"profile throw-away", "[Settings]\nプロファイル = 使い捨て\n", [](const Config& c) { EXPECT_FALSE(c.keep_profile); }},
      {"profile dir quoted", "[settings]\nprofile_dir = \"/tmp/my prof\"\n",
       [](const Config& c) { EXPECT_EQ(c.profile_dir, "/tmp/my prof"); }},
      {"profile dir single quotes inside double", "[settings]\nprofile_dir = \"'/p'\"\n",
       [](const Config& c) { EXPECT_EQ(c.profile_dir, "/p"); }},
      {"blank log dir ignored", "[settings]\nlog_dir =\n", [](const Config& c) { EXPECT_EQ(c.log_dir, ""); }},
      {"grep exts", "[settings]\ngrep_exts = \"MD\" *.TXT; 、\n",
       [](const Config& c) { EXPECT_EQ(c.grep_exts, (std::vector<std::string>{".md", ".txt"})); }},
      {"semicolon later in a line belongs to the value", "[settings]\nlog_dir = /a;b # c\n",
       [](const Config& c) { EXPECT_EQ(c.log_dir, "/a;b # c"); }},
      {"colon delimiter and comments", "# note\n; note\n[SETTINGS]\nwindow_x: 7\n",
       [](const Config& c) { EXPECT_EQ(c.window_x, 7); }},
      {"continuation line", "[settings]\nlog_dir = /a\n  /b\n", [](const Config& c) { EXPECT_EQ(c.log_dir, "/a\n/b"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    bool applied = false;
    const Config cfg = load_text(c.ini, &applied);
    // Rows with an unusable value must also count as applied: "window_x = left" keeps 40, yet the
    // load succeeds.
    EXPECT_TRUE(applied) << cfg.state;
    // Only the prefix is compared, since more text follows it.
    EXPECT_TRUE(cfg.state.starts_with("読み込みました: ")) << cfg.state;
    c.check(cfg);
  }
}

TEST(LoadConfig, RejectedFilesKeepEveryDefault) {
  const char* cases[] = {
      "[settings]\nwindow_x = 5\nwindow_x = 6\n",  // key twice
      "[settings]\n[settings]\n",                  // section twice
      "window_x = 5\n[settings]\n",                // key before any section
      "[settings]\nwindow_x = 5\njust a word\n",   // no delimiter
  };
  for (const char* ini : cases) {
    SCOPED_TRACE(ini);
    bool applied = true;
    const Config c = load_text(ini, &applied);
    EXPECT_FALSE(applied);
    EXPECT_TRUE(c.state.starts_with("読み込みに失敗しました（既定値で動作）: ")) << c.state;
    // In the first and last text window_x = 5 comes before the error, so 40 shows that nothing
    // read up to that point is kept.
    EXPECT_EQ(c.window_x, 40);
  }
}

TEST(LoadConfig, CodePage932File) {
  // [設定] / ウィンドウX = 中央, written in code page 932.
  const std::string ini = "[\x90\xdd\x92\xe8]\r\n\x83\x45\x83\x42\x83\x93\x83\x68\x83\x45X = \x92\x86\x89\x9b\r\n";
  // The default is 40, so an empty window_x proves that section, key and value were all decoded
  // and recognised.
  const Config c = load_text(ini);
  EXPECT_EQ(c.window_x, std::nullopt) << c.state;
}

TEST(LoadConfig, UnreadableText) {
  const Config c = load_text("[settings]\nlog = \x85\x40\x81\n");  // an unassigned row, a cut pair
  // This prefix differs from the one for rejected files: bytes that can't be decoded are reported
  // apart from ini errors.
  EXPECT_TRUE(c.state.starts_with("読めませんでした: ")) << c.state;
}

TEST(ParseExts, Table) {
  using V = std::vector<std::string>;
  EXPECT_EQ(parse_exts(".md .txt"), (V{".md", ".txt"}));
  EXPECT_EQ(parse_exts("md, txt"), (V{".md", ".txt"}));
  EXPECT_EQ(parse_exts("*.md;*.txt"), (V{".md", ".txt"}));
  // Full-width and ideographic commas separate too. MD becomes .md, which is already in the list,
  // so two entries remain in order of first appearance.
  EXPECT_EQ(parse_exts("md，txt、MD"), (V{".md", ".txt"}));
  // Separators alone give an empty list, not empty extensions.
  EXPECT_EQ(parse_exts("  ;,  "), V{});
}

}  // namespace
}  // namespace pennoak::host
