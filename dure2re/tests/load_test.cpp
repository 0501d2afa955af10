// Sheet records of the fixture workbooks (made by LibreOffice and openpyxl).
#include <gtest/gtest.h>

#include "common/failure.h"
#include "common/test_support/test_support.h"
#include "dure2re/dure2re.h"

namespace pennoak::dure2re {
namespace {

std::string fixture(const char* name) { return testing::source_dir() + "/dure2re/tests/fixtures/" + name; }

const Sheet& sheet(const std::vector<Sheet>& sheets, const std::string& title) {
  for (const auto& s : sheets)
    if (s.title == title) return s;
  throw std::runtime_error("no sheet " + title);
}

std::string text_at(const Sheet& s, std::size_t row, std::size_t col) {
  if (row > s.rows.size() || col > s.rows[row - 1].size()) return "";
  return cell_text(s.rows[row - 1][col - 1]);
}

TEST(LoadXlsx, LibreOfficeWorkbook) {
  const auto sheets = load_xlsx(fixture("book.xlsx"));
  std::vector<std::pair<std::string, bool>> list;
  for (const auto& s : sheets) list.emplace_back(s.title, s.visible);
  EXPECT_EQ(list, (std::vector<std::pair<std::string, bool>>{{"明細", true}, {"非表示", false}, {"極秘", false},
                                                               {"結合", true}, {"共有", true}, {"長文", true},
                                                               {"空", true}, {"売上/前期", true}, {"集計:2024", true},
                                                               {"和暦", true}}));
  const Sheet& m = sheet(sheets, "明細");
  EXPECT_EQ(text_at(m, 2, 4), "1.5");               // saved formula result
  EXPECT_EQ(text_at(m, 3, 2), "100000000000000000000");
  EXPECT_EQ(text_at(m, 3, 3), "1e-05");
  EXPECT_EQ(text_at(m, 2, 5), "2024-01-02");
  EXPECT_EQ(text_at(m, 3, 5), "2024-03-04 09:30");
  EXPECT_EQ(text_at(m, 4, 5), "09:30");
  EXPECT_EQ(text_at(m, 5, 5), "2024-05-06");
  EXPECT_EQ(text_at(m, 4, 2), "TRUE");
  EXPECT_EQ(text_at(m, 4, 4), "#DIV/0!");
  EXPECT_EQ(text_at(m, 5, 4), "#N/A");
  EXPECT_EQ(text_at(m, 4, 6), "line1<br>line2");
  EXPECT_EQ(text_at(m, 6, 6), "太字と普通");
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(m.rows[1][1]));  // 3 stays an integer

  const Sheet& merged = sheet(sheets, "結合");
  EXPECT_EQ(text_at(merged, 1, 1), "タイトル");
  EXPECT_EQ(text_at(merged, 1, 2), "");  // the value LibreOffice kept under the merge

  const Sheet& shared = sheet(sheets, "共有");
  EXPECT_EQ(text_at(shared, 3, 2), "6");
  EXPECT_EQ(text_at(shared, 5, 2), "=A5*2");  // dependent without a saved result

  const Sheet& wareki = sheet(sheets, "和暦");
  EXPECT_EQ(text_at(wareki, 2, 1), "2024-04-01");
  EXPECT_EQ(text_at(wareki, 2, 2), "13:05");
  EXPECT_EQ(text_at(wareki, 2, 3), "2019-05-01");
}

TEST(LoadXlsx, OpenpyxlWorkbooks) {
  const auto sheets = load_xlsx(fixture("nosaved.xlsx"));
  ASSERT_EQ(sheets.size(), 1u);  // the chart sheet is not a worksheet
  EXPECT_EQ(text_at(sheets[0], 2, 3), "=A2+B2");
  EXPECT_EQ(text_at(sheets[0], 3, 1), "TRUE");
  EXPECT_EQ(text_at(sheets[0], 4, 1), "2024-01-02 03:04");
  EXPECT_EQ(text_at(load_xlsx(fixture("mac1904.xlsx"))[0], 1, 1), "2024-01-02");
}

TEST(LoadXls, SavedResultsAndVisibility) {
  const auto sheets = load_xls(fixture("hidden.xls"));
  ASSERT_EQ(sheets.size(), 3u);
  EXPECT_FALSE(sheets[1].visible);
  const Sheet& s = sheets[0];
  EXPECT_EQ(text_at(s, 2, 3), "2024-01-02");
  EXPECT_EQ(text_at(s, 3, 3), "2024-01-02 09:30");
  EXPECT_EQ(text_at(s, 2, 4), "TRUE");
  EXPECT_EQ(text_at(s, 3, 5), "#ERR");
  EXPECT_EQ(text_at(s, 4, 5), "文字一郎");
  EXPECT_EQ(text_at(s, 3, 2), "3");
  EXPECT_TRUE(std::holds_alternative<double>(s.rows[2][1]));  // every .xls number is a real
}

TEST(Load, HostileWorkbooksEndInAMessage) {
  EXPECT_THROW(load_xlsx(fixture("bomb.xlsx")), Refusal);
  EXPECT_THROW(load_xlsx(fixture("hidden.xls")), Refusal);
  EXPECT_THROW(load_xls(fixture("book.xlsx")), Refusal);
}

}  // namespace
}  // namespace pennoak::dure2re
