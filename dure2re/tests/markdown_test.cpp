// Cell texts, trimming and the two layouts, as tables of cases.
#include <gtest/gtest.h>

#include "common/failure.h"
#include "dure2re/dure2re.h"

namespace pennoak::dure2re {
namespace {

TEST(CellText, Rules) {
  struct Case {
    Value value;
    const char* text;
  };
  // Seconds are cut, not rounded: 09:05:59 shows 09:05. Small numbers turn to exponent form below
  // 0.0001, while large ones are written out. A backslash and a bar are both escaped, so x\|y gets
  // three backslashes before its bar. The pair \r\n makes one <br>, and a line break at the end
  // survives the trimming of spaces.
  const Case cases[] = {
      {std::monostate{}, ""},
      {DateTime{2024, 1, 2, 0, 0, 0, 0}, "2024-01-02"},
      {DateTime{2024, 1, 2, 0, 0, 0, 500000}, "2024-01-02"},
      {DateTime{2024, 1, 2, 9, 30, 45, 0}, "2024-01-02 09:30"},
      {Date{812, 3, 4}, "0812-03-04"},
      {TimeOfDay{9, 5, 59, 0}, "09:05"},
      {true, "TRUE"},
      {false, "FALSE"},
      {3.0, "3"},
      {-0.0, "0"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {2.5e-07, "2.5e-07"},
      {-1.25e-10, "-1.25e-10"},
      {1.5e16, "15000000000000000"},
      {1e20, "100000000000000000000"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {std::int64_t{-42}, "-42"},
      {std::string("a|b"), "a\\|b"},
      {std::string("C:\\dir"), "C:\\\\dir"},
      {std::string("x\\|y"), "x\\\\\\|y"},
      {std::string("one\r\ntwo\rthree\nfour"), "one<br>two<br>three<br>four"},
      {std::string("trailing\n"), "trailing<br>"},
      {std::string(" \t padded \u00a0"), "padded"},
      {std::string("\u3000\u3000"), ""},
      {std::string("#N/A"), "#N/A"},
  };
  for (const auto& c : cases) EXPECT_EQ(cell_text(c.value), c.text) << c.text;
}

// Rows may differ in length and {} is an empty row, which lets the cases describe ragged sheets.
TextRows rows(std::initializer_list<std::initializer_list<const char*>> r) {
  TextRows out;
  for (auto& row : r) out.emplace_back(row.begin(), row.end());
  return out;
}

TEST(CellText, SpacesAtTheEndsInEveryForm) {
  // U+3020 is E3 80 A0 in UTF-8: trimming by bytes would take its last one and leave broken text.
  // E3 80 alone is the start of an ideographic space cut short, and stays as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"顧客00001", "顧客00001"},
      {"\u3000あ\u3000", "あ"},
      {"あ\u00A0", "あ"},
      {"\u2003x", "x"},
      {"東京\u3020", "東京\u3020"},  // ends in byte A0, not a space
      {"a\xA0", "a"},                  // not UTF-8: trimmed byte by byte
      {"\xE3\x80", "\xE3\x80"},
      {" a ", "a"},
      {"a\t", "a"},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(cell_text(Value(in)), want) << in;
    // Both functions must agree, and each call gets a fresh Value, so nothing the first does can
    // affect the second.
    EXPECT_EQ(take_cell_text(Value(in)), want) << in;
  }
}

TEST(Trim2, Cases) {
  struct Case {
    const char* name;
    TextRows in;
    TextRows grid;
    std::size_t top, left;
  };
  // `top` and `left` count the rows and columns cut off before the block: data starting at C4
  // gives 3 and 2. The rows kept are padded to one width, and empty rows at the end go.
  const Case cases[] = {
      {"all empty", rows({{"", ""}, {}}), {}, 0, 0},
      {"no rows", {}, {}, 0, 0},
      {"starts at C4", rows({{}, {}, {"", ""}, {"", "", "x", "", "y"}, {"", "", "", "z"}}),
       rows({{"x", "", "y"}, {"", "z", ""}}), 3, 2},
      {"inner empty row and column stay", rows({{"a", "", "b"}, {}, {"c"}, {""}}),
       rows({{"a", "", "b"}, {"", "", ""}, {"c", "", ""}}), 0, 0},
  };
  for (const auto& c : cases) {
    const Grid g = trim2(c.in);
    EXPECT_EQ(g.rows, c.grid) << c.name;
    EXPECT_EQ(g.top, c.top) << c.name;
    EXPECT_EQ(g.left, c.left) << c.name;
  }
  EXPECT_EQ(trim(rows({{"", "a"}})), rows({{"a"}}));
  // A stray cell far from the rest: refused before the padded block is built.
  TextRows stray(70000);
  stray[0] = {"a"};
  stray.back().assign(100, "");
  stray.back().back() = "b";
  EXPECT_THROW(trim2(stray), Refusal);
}

TEST(LooksLong, HeaderNeverCounts) {
  // The limit lies between 80 and 81 characters. A header of 200 does not count, but the same row
  // does once there is no header.
  const std::string c80(80, 'x'), c81(81, 'x'), c200(200, 'x');
  std::string kana80;
  for (int i = 0; i < 80; ++i) kana80 += "あ";
  const auto g = [](TextRows r) { return Grid{std::move(r), 0, 0}; };
  EXPECT_FALSE(looks_long(g({{c200}, {"a"}}), true));
  EXPECT_TRUE(looks_long(g({{c200}, {"a"}}), false));
  EXPECT_FALSE(looks_long(g({{"h"}, {c80}}), true));
  EXPECT_TRUE(looks_long(g({{"h"}, {c81}}), true));
  EXPECT_FALSE(looks_long(g({{"h"}, {kana80}}), true));  // code points, not bytes
  // A <br> counts as its four characters: 77 + 4 = 81.
  EXPECT_TRUE(looks_long(g({{"h"}, {std::string(77, 'x') + "<br>"}}), true));
}

TEST(ToTable, WithAndWithoutHeader) {
  const Grid g{rows({{"a", "b"}, {"1", ""}}), 0, 0};
  EXPECT_EQ(to_table(g, true), "| a | b |\n| --- | --- |\n| 1 |  |\n");
  // A Markdown table needs a header line, so without one an empty header is written and the first
  // row stays data.
  EXPECT_EQ(to_table(g, false), "|  |  |\n| --- | --- |\n| a | b |\n| 1 |  |\n");
  EXPECT_EQ(to_table(Grid{rows({{"x"}}), 0, 0}, false), "|  |\n| --- |\n| x |\n");
}

TEST(ToRecords, Cases) {
  const std::string v60(60, 'v'), v61(61, 'v');
  std::string t60;
  for (int i = 0; i < 60; ++i) t60 += "長";
  struct Case {
    const char* name;
    TextRows grid;
    bool header;
    std::string expected;
  };
  // The title is the first value of four or more characters; in the row "3", "ab" none is that
  // long, so "3" is used. Titles are cut after 50 characters and get an ellipsis. The skipped
  // empty row still counts, hence 1 and then 3, and a value under a blank heading appears without
  // a label.
  const Case cases[] = {
      {"labels, title of 4+ characters, empty row keeps its number",
       rows({{"no", "本文", ""}, {"1", "長い本文です", "x"}, {"", "", ""}, {"3", "ab", ""}}), true,
       "## 1. 長い本文です\n\n**no**: 1\n\n**本文**: 長い本文です\n\nx\n\n---\n\n"
       "## 3. 3\n\n**no**: 3\n\n**本文**: ab\n\n---\n"},
      {"no header: 列N labels", rows({{"abcd", "e"}}), false, "## 1. abcd\n\n**列1**: abcd\n\n**列2**: e\n\n---\n"},
      {"60 stays on the label line, 61 becomes a paragraph", TextRows{{"k"}, {v60}, {v61}}, true,
       "## 1. " + std::string(50, 'v') + "…\n\n**k**: " + v60 + "\n\n---\n\n## 2. " + std::string(50, 'v') +
           "…\n\n**k**\n\n" + v61 + "\n\n---\n"},
      {"<br> makes a paragraph; in the title it is a space; \\| unescaped in values only",
       rows({{"k"}, {"a\\|b<br>c"}}), true, "## 1. a\\|b c\n\n**k**\n\na|b<br>c\n\n---\n"},
      {"only a header", rows({{"k"}}), true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_records(Grid{c.grid, 0, 0}, c.header), c.expected) << c.name;
}

TEST(Names, SafeTitleAndDocument) {
  EXPECT_EQ(safe_title("売上/前期"), "売上_前期");
  EXPECT_EQ(safe_title(" a:b*c?d\"e<f>g|h\\i "), "a_b_c_d_e_f_g_h_i");
  // A title of nothing but spaces falls back to a fixed name, so the result is not empty.
  EXPECT_EQ(safe_title(" \u3000"), "sheet");
  // The document shows the title as given, slash included; the replacement of characters belongs
  // to safe_title.
  EXPECT_EQ(sheet_document("a/b", "x.xlsx", "BODY"), "# a/b\n\n> 出典: x.xlsx / シート「a/b」\n\nBODY");
}

}  // namespace
}  // namespace pennoak::dure2re
