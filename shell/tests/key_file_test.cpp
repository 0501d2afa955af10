/*
 * Checks the key-file editor and readers on texts held in memory, with no files on disk. The
 * editing tests change the text/markdown list through two small helpers, one putting our entry
 * first and one taking it out, and compare the whole resulting text, so a changed line end or
 * blank line fails too. The reading tests cover values, lists, escapes and Exec arguments, and
 * exec_quote is tested by reading its output back.
 */
#include "shell/key_file.h"

#include <gtest/gtest.h>

namespace kf = pennoak::shell::key_file;
namespace {

const std::string ID = "Pennoaker.app.desktop";

std::string put_first(std::string_view text, std::string_view group = "Default Applications") {
  // The lambda needs no capture because ID has static storage. It must not be made mutable:
  // edit_list calls it through a pointer to const.
  return kf::edit_list(text, group, "text/markdown", [](std::vector<std::string>& l) {
    // Erasing first moves an entry that already stands further back, so it ends up listed once.
    std::erase(l, ID);
    l.insert(l.begin(), ID);
  });
}
std::string take_out(std::string_view text) {
  return kf::edit_list(text, "Default Applications", "text/markdown", [](std::vector<std::string>& l) { std::erase(l, ID); });
}

TEST(KeyFile, PuttingOurEntryFirstTouchesOnlyItsLine) {
  struct Case {
    const char* what;
    std::string before, after;
  } cases[] = {
      {"empty file", "", "[Default Applications]\ntext/markdown=Pennoaker.app.desktop;\n"},
      {"other group, no final newline", "[Added Associations]\nx/y=a;",
       "[Added Associations]\nx/y=a;\n\n[Default Applications]\ntext/markdown=Pennoaker.app.desktop;\n"},
      {"CR LF ends carried on", "[Default Applications]\r\nimage/png=v.desktop;\r\n",
       "[Default Applications]\r\nimage/png=v.desktop;\r\ntext/markdown=Pennoaker.app.desktop;\r\n"},
      {"another default stays behind ours", "[Default Applications]\ntext/markdown = other.desktop\n# note\n",
       "[Default Applications]\ntext/markdown = Pennoaker.app.desktop;other.desktop\n# note\n"},
      {"already first: no change", "[Default Applications]\ntext/markdown=Pennoaker.app.desktop;b.desktop;\n",
       "[Default Applications]\ntext/markdown=Pennoaker.app.desktop;b.desktop;\n"},
      {"repeated group: every occurrence", "[Default Applications]\ntext/markdown=a;\n[X]\n[Default Applications]\ntext/markdown=b;",
       "[Default Applications]\ntext/markdown=Pennoaker.app.desktop;a;\n[X]\n[Default Applications]\ntext/markdown=Pennoaker.app.desktop;b;"},
      {"added to the group's first block, before blank lines",
       "[Default Applications]\nimage/png=v;\n\n[Other]\nk=v\n[Default Applications]\nx=y",
       "[Default Applications]\nimage/png=v;\ntext/markdown=Pennoaker.app.desktop;\n\n[Other]\nk=v\n[Default Applications]\nx=y"},
      {"group header last without newline", "[Default Applications]",
       "[Default Applications]\ntext/markdown=Pennoaker.app.desktop;\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(put_first(c.before), c.after) << c.what;
    // Reading back must merge repeated groups: in the case where the line joins the first block,
    // the last [Default Applications] holds only x=y, yet the list is still found.
    EXPECT_EQ(kf::list(c.after, "Default Applications", "text/markdown").front(), ID) << c.what;
  }
}

TEST(KeyFile, TakingOurEntryOutLeavesOthersAndDropsEmptiedLines) {
  // In and out again: the line as the user wrote it.
  for (const std::string line : {"text/markdown = a.desktop ;b.desktop", "text/markdown=a.desktop", "text/markdown=  a;;b;"}) {
    // The three lines differ in spacing, empty entries and the final semicolon, so an edit that
    // rebuilt the list from trimmed entries would fail here.
    const std::string t = "[Default Applications]\r\n" + line + "\r\n";
    EXPECT_EQ(take_out(put_first(t)), t) << line;
  }
  EXPECT_EQ(take_out("[Default Applications]\ntext/markdown=Pennoaker.app.desktop;other.desktop;\n"),
            "[Default Applications]\ntext/markdown=other.desktop;\n");
  EXPECT_EQ(take_out("[Default Applications]\r\ntext/markdown=Pennoaker.app.desktop;\r\nimage/png=v;"),
            "[Default Applications]\r\nimage/png=v;");
  // Not ours in another group, or no such key: byte for byte as it was.
  // A repeated key: the last line decides, so emptying it must not let the earlier one decide.
  const std::string twice = "[Default Applications]\ntext/markdown=a;\ntext/markdown=\n";
  // put_first fills both lines and take_out empties the second again. That line has to stay as an
  // empty one, unlike the single emptied line above, which is dropped.
  EXPECT_EQ(take_out(put_first(twice)), twice);
  const std::string other = "[Added Associations]\ntext/markdown=Pennoaker.app.desktop;\n";
  EXPECT_EQ(take_out(other), other);
  EXPECT_EQ(take_out(""), "");
}

TEST(KeyFile, ReadsValuesAsTheDesktopDoes) {
  const std::string t = "#c\n[Desktop Entry]\nName=A\nExec=first\n[Other]\nExec=no\n[Desktop Entry]\nExec = last %f \n";
  // The second [Desktop Entry] overrides the first, and the Exec under [Other] does not count.
  EXPECT_EQ(kf::value(t, "Desktop Entry", "Exec"), "last %f");
  EXPECT_EQ(kf::value(t, "Desktop Entry", "Icon"), std::nullopt);
  EXPECT_EQ(kf::list("[G]\nk= a ; ;b;;\n", "G", "k"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(kf::unescape(R"(a\sb\\c\n\q)"), "a b\\c\n\\q");
}

TEST(KeyFile, ExecArguments) {
  struct Case {
    std::string exec;
    std::vector<std::string> args;
  } cases[] = {
      {R"("/opt/my apps/pennoak" %f)", {"/opt/my apps/pennoak", "%f"}},
      {"other-editor --new-window %F", {"other-editor", "--new-window", "%F"}},
      {R"("/a\"b\\c\$d" x)", {"/a\"b\\c$d", "x"}},
      {R"("/unterminated quote)", {"/unterminated quote"}},
      {"  spaced   out  ", {"spaced", "out"}},
      {R"(rate%%100 "q%%")", {"rate%100", "q%"}},
      {"", {}},
  };
  // Field codes such as %f come through unchanged, since only %% is reduced, inside quotes and
  // outside. A missing closing quote lets the argument run to the end of the text.
  for (const auto& c : cases) EXPECT_EQ(kf::exec_args(c.exec), c.args) << c.exec;
}

TEST(KeyFile, QuotedPathsReadBackAsThemselves) {
  for (const std::string p : {"/opt/pennoak/pennoak", "/home/山田/アプリ/pennoak", "/a \"b\" `c` $d \\e 100%/pennoak"}) {
    const auto q = kf::exec_quote(p);
    ASSERT_TRUE(q) << p;
    // Two layers are undone in the reverse of the order they were applied: first the string
    // escapes of the file, then the quoting and doubled % of Exec. Swapping them would break paths
    // holding a backslash.
    EXPECT_EQ(kf::exec_args(kf::unescape(*q)), std::vector<std::string>{p});
  }
  // What a desktop entry cannot carry is refused, not cut or mangled.
  EXPECT_FALSE(kf::exec_quote("/tmp/a\nb/pennoak"));
  EXPECT_FALSE(kf::exec_quote("/tmp/\xff\xfe/pennoak"));
}

}  // namespace
