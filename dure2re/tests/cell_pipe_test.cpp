// Cells formatted on a second thread while a sheet is read: order kept, memory bounded.
#include "dure2re/cell_pipe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pennoak::dure2re {
namespace {

sheets::Cell number_cell(std::uint32_t row, std::string formula) {
  sheets::Cell c;
  c.ref = {row, 1};
  c.type = sheets::CellType::number;
  c.number = row;
  c.raw = std::to_string(row);
  c.formula = std::move(formula);
  return c;
}

// Cells that each carry a long formula (as every cell of a shared formula's range does)
// are held in a few batches at most, however many are read before formatting catches up.
TEST(CellPipe, BytesHeldAreBounded) {
  const std::string formula(100'000, 'x');
  std::vector<std::uint32_t> rows;
  std::size_t bytes = 0;
  CellPipe pipe([&](sheets::Cell& c) {
    rows.push_back(c.ref.row);
    bytes += c.formula.size();
  });
  constexpr std::uint32_t N = 20'000;
  for (std::uint32_t r = 1; r <= N; ++r) ASSERT_TRUE(pipe.put(number_cell(r, formula)));
  pipe.finish();
  ASSERT_EQ(rows.size(), N);
  for (std::uint32_t r = 1; r <= N; ++r) ASSERT_EQ(rows[r - 1], r);
  EXPECT_EQ(bytes, std::size_t{N} * formula.size());
  // 2 GB read in all; a few MB held at most.
  EXPECT_GT(pipe.peak_bytes(), 0u);
  EXPECT_LE(pipe.peak_bytes(), CellPipe::AHEAD_BYTES + 2 * (CellPipe::BATCH_BYTES + formula.size() + 8));
  EXPECT_LE(pipe.peak_bytes(), 8u << 20);
}

// One cell larger than the byte budget still goes through, alone.
TEST(CellPipe, OneCellLargerThanTheBudget) {
  std::vector<std::size_t> sizes;
  CellPipe pipe([&](sheets::Cell& c) { sizes.push_back(c.formula.size()); });
  ASSERT_TRUE(pipe.put(number_cell(1, std::string(CellPipe::AHEAD_BYTES * 2, 'y'))));
  ASSERT_TRUE(pipe.put(number_cell(2, "A1")));
  ASSERT_TRUE(pipe.put(number_cell(3, std::string(CellPipe::AHEAD_BYTES * 2, 'z'))));
  pipe.finish();
  EXPECT_EQ(sizes, (std::vector<std::size_t>{CellPipe::AHEAD_BYTES * 2, 2, CellPipe::AHEAD_BYTES * 2}));
}

// Only what formatting reads is queued: the formula of a cell with a saved value, and a
// number as written too long to be an integer, are left behind; a cell without a saved
// value keeps its formula (it is shown).
TEST(CellPipe, FormulasOfCellsWithValuesAreNotQueued) {
  const std::string formula(100'000, 'x');
  std::size_t formulas = 0, blanks = 0, texts = 0, shared = 0;
  CellPipe pipe([&](sheets::Cell& c) {
    if (c.type == sheets::CellType::number) formulas += c.formula.size();
    else if (c.type == sheets::CellType::blank) blanks += c.formula == formula;
    else if (c.shared != sheets::Cell::NO_SHARED) shared += c.formula == formula;
    else texts += c.formula == formula;
  });
  for (std::uint32_t r = 1; r <= 20'000; ++r) {
    sheets::Cell c = number_cell(r, formula);
    if (r % 5000 == 1) c.type = sheets::CellType::blank;
    if (r % 5000 == 2) c.type = sheets::CellType::text;  // an empty string result
    if (r % 5000 == 3) c.type = sheets::CellType::text, c.shared = 0;
    drop_unread(c);
    ASSERT_TRUE(pipe.put(c));
  }
  pipe.finish();
  EXPECT_LT(pipe.peak_bytes(), 2u << 20);  // 2 GB of formulas read, 1.2 MB of them kept
  EXPECT_EQ(formulas, 0u);
  EXPECT_EQ(blanks, 4u);
  EXPECT_EQ(texts, 4u);
  EXPECT_EQ(shared, 4u);

  sheets::Cell wide = number_cell(1, "");
  wide.raw = std::string(INTEGER_TEXT_MAX + 1, '1');
  drop_unread(wide);
  EXPECT_EQ(wide.raw, "");
  sheets::Cell integer = number_cell(1, "");
  integer.raw = std::string(INTEGER_TEXT_MAX, '1');
  drop_unread(integer);
  EXPECT_EQ(integer.raw, std::string(INTEGER_TEXT_MAX, '1'));
}

}  // namespace
}  // namespace pennoak::dure2re
