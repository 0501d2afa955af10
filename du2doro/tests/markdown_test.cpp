// Tables of cases for finding tables, splitting rows and typing cells.
#include <gtest/gtest.h>

#include "du2doro/du2doro.h"

namespace pennoak::du2doro {
namespace {

using V = std::vector<std::string>;

TEST(SplitRow, Cases) {
  struct Case {
    const char* line;
    V cells;
  } cases[] = {
      {"| a | b |", {"a", "b"}},
      {"a | b", {"a", "b"}},
      {"|a|b", {"a", "b"}},
      {"| a\\|b | c |", {"a\\|b", "c"}},         // an escaped bar never splits
      {"| a \\\\| b |", {"a \\\\", "b"}},        // an escaped backslash does not escape the bar
      {"| x \\|", {"x \\|"}},                    // a line ending in \| keeps that bar
      {"|", {""}},
      {"||", {""}},
      {"|  |  |", {"", ""}},
      {"| 全角　|　空白 |", {"全角", "空白"}},
      {"| a | b\\", {"a", "b\\"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_row(c.line), c.cells) << c.line;
}

TEST(Unescape, Cases) {
  EXPECT_EQ(unescape("a\\|b"), "a|b");
  EXPECT_EQ(unescape("x<br>y<BR>z<br/>w"), "x\ny\nz\nw");
  EXPECT_EQ(unescape("<Br>"), "<Br>");
  EXPECT_EQ(unescape("C:\\\\temp\\x"), "C:\\temp\\x");
  EXPECT_EQ(unescape("x\\\\\\|y"), "x\\|y");
  EXPECT_EQ(unescape(""), "");
}

TEST(ParseTables, FindsTablesTitlesAndRows) {
  const auto t = parse_tables(
      "| 上 |\n|---|\n| 0 |\n"
      "## 売上\r\n\r\n| a | b |\r\n| :-- | --: |\r\n| 1 | 2 | 3 |\r\n| 4 |\r\n\r\n"
      "| c |\n| --- |\n| x |\n"
      "```\n## 隠れ\n| d |\n| --- |\n```\n"
      "## C#\n| e |\n-- | --\n"
      "# ####### 七\n| f |\n| - |\n| g |\n|---|\n");
  ASSERT_EQ(t.size(), 5u);
  EXPECT_EQ(t[0].title, "");
  EXPECT_EQ(t[0].line, 1u);
  EXPECT_EQ(t[1].title, "売上");
  EXPECT_EQ(t[1].head, (V{"a", "b"}));
  EXPECT_EQ(t[1].rows, (std::vector<V>{{"1", "2"}, {"4", ""}}));
  EXPECT_EQ(t[1].line, 6u);
  EXPECT_EQ(t[2].title, "売上");  // a table does not clear the heading
  EXPECT_EQ(t[3].title, "C");     // fenced heading ignored; trailing # dropped
  EXPECT_EQ(t[3].head, V{"e"});
  EXPECT_EQ(t[4].title, "####### 七");
  EXPECT_EQ(t[4].head, V{"g"});   // "| - |" is no separator, so "| f |" is no table
  EXPECT_TRUE(t[4].rows.empty());
}

TEST(ParseTables, Edges) {
  EXPECT_TRUE(parse_tables("").empty());
  EXPECT_TRUE(parse_tables("| a |\n").empty());
  EXPECT_TRUE(parse_tables("a | b\n--- | ---\n").empty());  // the header's leading bar is required
  EXPECT_TRUE(parse_tables("```\n| a |\n| --- |\n").empty()); // an open fence hides the rest
  EXPECT_EQ(parse_tables("~~~\n```\n| a |\n| --- |\n").size(), 1u);  // either fence closes either
  EXPECT_EQ(parse_tables("####### x\n| a |\n| --- |\n")[0].title, "");
  EXPECT_EQ(parse_tables("## ###\n| a |\n| --- |\n")[0].title, "#");
}

TEST(AsNumber, Cases) {
  struct Case {
    const char* text;
    bool number;
    bool integral;
    double value;
  } cases[] = {
      {"0", true, true, 0},      {"0.5", true, false, 0.5},   {"-0.5", true, false, -0.5},
      {"007", false, 0, 0},      {"1e5", false, 0, 0},        {"1,000", false, 0, 0},
      {"+1", false, 0, 0},       {"1.", false, 0, 0},         {".5", false, 0, 0},
      {"１２３", true, true, 123}, {"１.５", true, false, 1.5}, {"٣", true, true, 3},
      {"123456789012345", true, true, 123456789012345.0},     {"1234567890123456", false, 0, 0},
      {"1234567890123456.5", true, false, 1234567890123456.5}, {"-", false, 0, 0},
      {" 12 ", true, true, 12},  {"-00", false, 0, 0},
  };
  for (const auto& c : cases) {
    const auto n = as_number(c.text);
    ASSERT_EQ(n.has_value(), c.number) << c.text;
    if (!n) continue;
    EXPECT_EQ(n->integral, c.integral) << c.text;
    EXPECT_DOUBLE_EQ(n->integral ? static_cast<double>(n->integer) : n->real, c.value) << c.text;
  }
}

TEST(ToValue, TypingRules) {
  const dure2re::Value number = std::int64_t{5}, real = 2.5, boolean = true, text = std::string("abc"),
                       formula = std::string("=A1+1"), datetime = dure2re::DateTime{2024, 1, 1},
                       time = dure2re::TimeOfDay{9, 0}, empty = std::monostate{};
  using K = Typed::Kind;
  struct Case {
    const char* raw;
    const dure2re::Value* sample;
    K kind;
    const char* format;
  } cases[] = {
      {"", nullptr, K::empty, ""},
      {"  ", &number, K::empty, ""},
      {"42", nullptr, K::integer, ""},
      {"4.5", nullptr, K::real, ""},
      {"2025-1-5", nullptr, K::datetime, "yyyy-mm-dd"},
      {"2025-01-05T10:30", nullptr, K::datetime, "yyyy-mm-dd hh:mm"},
      {"2025-01-05 00:00:30", nullptr, K::datetime, "yyyy-mm-dd"},  // seconds are not looked at
      {"2025-02-30", nullptr, K::text, ""},
      {"2025-13-01", nullptr, K::text, ""},
      {"0000-01-01", nullptr, K::text, ""},
      {"2025-01-05 24:00", nullptr, K::text, ""},
      {"2025-01-05 9:5", nullptr, K::text, ""},
      {"10:30", nullptr, K::text, ""},                 // no time without a time sample
      {"10:30", &time, K::time, "hh:mm"},
      {"24:00", &time, K::text, ""},
      {"２０２５-０１-０５", nullptr, K::datetime, "yyyy-mm-dd"},
      {"TRUE", &number, K::boolean, ""},
      {"FALSE", nullptr, K::boolean, ""},
      {"true", nullptr, K::text, ""},
      {"1", &boolean, K::integer, ""},                 // a boolean sample counts as a number
      {"x", &boolean, K::text, ""},
      {"2025-01-05", &number, K::text, ""},
      {"12", &real, K::integer, ""},
      {"12", &text, K::text, ""},                      // a text cell stays text
      {"2025-01-05", &text, K::text, ""},
      {"12", &formula, K::integer, ""},                // a formula sample is no sample
      {"12", &empty, K::integer, ""},
      {"12", &datetime, K::text, ""},
      {"2025-03-01 08:15", &datetime, K::datetime, "yyyy-mm-dd hh:mm"},
      {"a\\|b<br>c", nullptr, K::text, ""},
  };
  for (const auto& c : cases) {
    const Typed v = to_value(c.raw, c.sample);
    EXPECT_EQ(v.kind, c.kind) << c.raw;
    EXPECT_EQ(v.format, c.format) << c.raw;
  }
  EXPECT_EQ(to_value("a\\|b<br>c", nullptr).text, "a|b\nc");
  EXPECT_EQ(to_value("TRUE", &number).boolean, true);
  const Typed d = to_value("2025-1-5 7:05:09", nullptr);
  EXPECT_EQ(std::tie(d.year, d.month, d.day, d.hour, d.minute, d.second), std::make_tuple(2025, 1, 5, 7, 5, 9));
}

TEST(SheetNames, Cases) {
  std::set<std::string> used = {"sheet1"};
  EXPECT_EQ(sheet_name_for("  Sheet1 ", used, "表1"), "Sheet1_2");
  EXPECT_EQ(sheet_name_for("a/b[c]:d", used, "表1"), "a_b_c__d");
  EXPECT_EQ(sheet_name_for("   ", used, "表3"), "表3");
  EXPECT_EQ(sheet_name_for(std::string(40, 'x'), used, "表1"), std::string(31, 'x'));
  EXPECT_EQ(sheet_name_for(std::string(40, 'x'), used, "表1"), std::string(29, 'x') + "_2");
  EXPECT_EQ(sheet_name_for("差分_" + std::string(29, 'y'), used, "差分").size(), std::string("差分_").size() + 28);
  EXPECT_EQ(used.count("a_b_c__d"), 1u);
  EXPECT_EQ(sheet_name_for("'引用'", used, "表1"), "_引用_");
  EXPECT_EQ(sheet_name_for("𠮷" + std::string(30, 'z'), used, "表1"), "𠮷" + std::string(29, 'z'));  // 31 UTF-16 units
}

// Every name given is one the spreadsheet programs accept: the cut to 31 units comes first
// and the apostrophe rule is applied to what is left, also after a number was added.
TEST(SheetNames, ValidAfterTheCut) {
  std::set<std::string> used = {"history_2"};
  const std::string a30(30, 'a');
  struct Case {
    std::string title, fallback, want;
  } cases[] = {
      {a30 + "'bc", "表1", a30 + "_"},                       // the cut leaves an apostrophe at the end
      {a30 + "'bc", "表1", std::string(29, 'a') + "_2"},     // the same again: numbered
      {"'" + std::string(28, 'q') + "'x_2", "表1", "_" + std::string(28, 'q') + "'x"},
      {"History", "表1", "History_3"},                       // reserved; History_2 is taken
      {"tab	here", "表1", "tab_here_"},                 // control characters XML cannot hold
      {"''", "表1", "__"},
      {"?", "'", "_"},
      {"  ", "  ", "Sheet"},
  };
  for (const auto& c : cases) {
    const std::string got = sheet_name_for(c.title, used, c.fallback);
    EXPECT_EQ(got, c.want) << c.title;
    EXPECT_NE(got.front(), '\'') << c.title;
    EXPECT_NE(got.back(), '\'') << c.title;
  }
}

TEST(Widths, DisplayWidthAndColumnLetters) {
  EXPECT_EQ(display_width("abc"), 3u);
  EXPECT_EQ(display_width("日本語テキスト一二三"), 20u);
  EXPECT_EQ(display_width("\u2E81"), 2u);
  EXPECT_EQ(display_width("\u2E80"), 1u);  // above U+2E80 counts double
  EXPECT_EQ(col_letter(1), "A");
  EXPECT_EQ(col_letter(26), "Z");
  EXPECT_EQ(col_letter(27), "AA");
  EXPECT_EQ(col_letter(29), "AC");
  EXPECT_EQ(col_letter(16384), "XFD");
}

TEST(Report, MdCell) {
  EXPECT_EQ(md_cell("a|b\\c\nd"), "a\\|b\\\\c<br>d");
  EXPECT_EQ(md_cell(std::string(201, 'a')), std::string(200, 'a') + "…");
  EXPECT_EQ(md_cell(std::string(200, 'a')), std::string(200, 'a'));
}

TEST(Report, SummaryOrderAndLimit) {
  std::vector<Change> changes;
  for (int i = 0; i < 501; ++i) changes.push_back({"A" + std::to_string(i + 1), 0, 0, i == 0 ? "追加" : "変更", "x", "y", ""});
  changes.push_back({"B1", 0, 1, "削除", "a|b", "", "=1"});
  const std::string r = diff_report(changes, "B3", "差分_売上", {"B1"}, "/d/売上.xlsx", "売上");
  EXPECT_EQ(r.substr(0, r.find('\n')), "# 差分: 売上.xlsx / シート「売上」");
  EXPECT_NE(r.find("**502 件**（削除 1 件・変更 500 件・追加 1 件）の違いがあります。"), std::string::npos);
  EXPECT_NE(r.find("\n\u3000B1\n"), std::string::npos);
  EXPECT_NE(r.find("※ 多いため 500 件までを載せています。"), std::string::npos);
  EXPECT_EQ(r.find("| B1 |"), std::string::npos);  // the 502nd change is past the limit
  EXPECT_TRUE(r.ends_with("。\n"));
  const std::string same = diff_report({}, "A1", "差分_x", {}, "/d/b.xlsx", "x");
  EXPECT_TRUE(same.ends_with("> 追加したシート: 差分_x\n"));
}

}  // namespace
}  // namespace pennoak::du2doro
