// Cell references, shared-formula translation, number formats and serial dates.
#include <gtest/gtest.h>

#include <cmath>

#include "sheets/cell_ref.h"
#include "sheets/formula_shift.h"
#include "sheets/number_format.h"

namespace pennoak::sheets {
namespace {

// References hold the row first and the column second, so $B$3 is {3, 2}. Dollar signs and letter
// case make no difference to the parsed value.
TEST(CellRef, Parse) {
  struct Case {
    const char* text;
    std::optional<CellRef> ref;
  };
  // Letters count in base 26 with A as 1: AB is 1*26 + 2 = 28, and XFD is 24*676 + 6*26 + 4 =
  // 16384, the last column. XFE1 and A1048577 are each one past an edge.
  const Case cases[] = {
      {"A1", CellRef{1, 1}},       {"$B$3", CellRef{3, 2}},         {"xfd1048576", CellRef{1048576, 16384}},
      {"AB12", CellRef{12, 28}},   {"XFE1", std::nullopt},          {"A1048577", std::nullopt},
      {"A0", std::nullopt},        {"1A", std::nullopt},            {"", std::nullopt},
      {"ABCD1", std::nullopt},     {"A1B", std::nullopt},           {"A99999999999", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_ref(c.text), c.ref) << c.text;
  // Corners may come in either order; the range is stored top left first.
  EXPECT_EQ(parse_range("C2:A1"), (CellRange{{1, 1}, {2, 3}}));
  EXPECT_EQ(column_name(16384), "XFD");
  EXPECT_EQ(column_name(27), "AA");
}

TEST(FormulaShift, MovesRelativePartsOnly) {
  struct Case {
    const char* formula;
    long rows, cols;
    const char* expected;
  };
  // The numbers are the rows and columns to move by. With 2 and 3, A$1 moves only its column and
  // $A1 only its row. A:A has no row to shift and 3:4 no column. Moving A1 up by one would give
  // row 0, hence #REF!.
  const Case cases[] = {
      {"A2*2", 1, 0, "A3*2"},
      {"$A$1+A$1+$A1", 2, 3, "$A$1+D$1+$A3"},
      {"SUM(A2:B2)", 3, 0, "SUM(A5:B5)"},
      {"LOG10(A1)", 1, 0, "LOG10(A2)"},                       // a function name that looks like a cell
      {"\"A1\"&A1", 1, 0, "\"A1\"&A2"},                        // string literals stay
      {"'Sheet 1'!A1+Sheet2!B2", 1, 1, "'Sheet 1'!B2+Sheet2!C3"},
      {"Q1!A1", 1, 0, "Q1!A2"},                                // sheet names are not references
      {"SUM(A:A)+SUM(3:4)", 1, 1, "SUM(B:B)+SUM(4:5)"},
      {"A1*1E+5+1.5", 1, 0, "A2*1E+5+1.5"},
      {"Table1[[#This Row],[A1]]+A1", 1, 0, "Table1[[#This Row],[A1]]+A2"},
      {"A1", -1, 0, "#REF!"},
      {"IF(A1=TRUE,#N/A,A1)", 1, 0, "IF(A2=TRUE,#N/A,A2)"},
      {"myName+A1", 0, 1, "myName+B1"},
  };
  for (const auto& c : cases) EXPECT_EQ(shift_formula(c.formula, c.rows, c.cols), c.expected) << c.formula;
}

TEST(NumberFormat, Kinds) {
  struct Case {
    const char* code;
    FormatKind kind;
  };
  // Letters that are quoted, escaped or part of a colour name must not count as date codes: the d
  // in [Red] and in \d0 are such cases.
  const Case cases[] = {
      {"General", FormatKind::number},
      {"0.00E+00", FormatKind::number},
      {"#,##0\"日\"", FormatKind::number},
      {"[Red]#,##0", FormatKind::number},
      {"\\d0", FormatKind::number},
      {"yyyy/mm/dd", FormatKind::date},
      {"YYYY\\-MM\\-DD", FormatKind::date},
      {"[$-411]ggge\"年\"m\"月\"d\"日\"", FormatKind::date},
      {"h\"時\"mm\"分\"", FormatKind::date},
      {"[h]:mm:ss", FormatKind::duration},
      {"0.00;[Red]yyyy", FormatKind::number},  // only the first section counts
  };
  for (const auto& c : cases) EXPECT_EQ(format_code_kind(c.code), c.kind) << c.code;
  // Most of these ids sit at the edges of runs, so an off-by-one in a range shows up: 13 and 23
  // are numbers, 14 and 22 dates.
  for (std::uint32_t id : {14u, 22u, 27u, 31u, 32u, 36u, 45u, 47u, 50u, 55u, 58u})
    EXPECT_EQ(builtin_format_kind(id), FormatKind::date) << id;
  for (std::uint32_t id : {0u, 1u, 13u, 23u, 26u, 37u, 44u, 49u, 59u}) EXPECT_EQ(builtin_format_kind(id), FormatKind::number) << id;
  EXPECT_EQ(builtin_format_kind(46), FormatKind::duration);
}

TEST(SerialDate, BothDateSystems) {
  struct Case {
    double serial;
    bool d1904;
    int y, m, d, hh, mm, ss;
    bool time_of_day;
  };
  // Serial 60 stands for a 29 February 1900 that never was, so 59 and 61 are neighbouring real
  // days. The 1904 system starts 1462 days later: 43831 + 1462 = 45293, the same day in both.
  const Case cases[] = {
      {1, false, 1900, 1, 1, 0, 0, 0, false},
      {59, false, 1900, 2, 28, 0, 0, 0, false},
      {61, false, 1900, 3, 1, 0, 0, 0, false},
      {45293, false, 2024, 1, 2, 0, 0, 0, false},
      {45355.396354166667, false, 2024, 3, 4, 9, 30, 45, false},
      {0.5, false, 1899, 12, 31, 12, 0, 0, true},  // day 0 is read as 1899-12-31, as 1 is 1900-01-01
      {0.99999999999, false, 1900, 1, 1, 0, 0, 0, false},  // rounds up into the next day
      {0, true, 1904, 1, 1, 0, 0, 0, true},
      {43831, true, 2024, 1, 2, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    auto d = from_serial(c.serial, c.d1904);
    ASSERT_TRUE(d) << c.serial;
    EXPECT_EQ((std::vector<int>{d->year, d->month, d->day, d->hour, d->minute, d->second}),
              (std::vector<int>{c.y, c.m, c.d, c.hh, c.mm, c.ss}))
        << c.serial;
    // True for serials that stay below 1 after rounding, which carry a time but no day.
    EXPECT_EQ(d->time_of_day, c.time_of_day) << c.serial;
  }
  // Days past year 9999, days before year 1 and NaN give an empty result, not a made-up date.
  EXPECT_FALSE(from_serial(3e6, false));
  EXPECT_FALSE(from_serial(-700000, false));
  EXPECT_FALSE(from_serial(std::nan(""), false));
}

}  // namespace
}  // namespace pennoak::sheets
