/*
 * Converts A1-style text to 1-based row and column numbers and back. Column letters count as
 * base-26 digits from 1 to 26 with no zero, and column_name reverses that. parse_range relies on
 * parse_ref for each corner, so both share the same limits.
 */
#include "sheets/cell_ref.h"

#include <algorithm>

namespace pennoak::sheets {

std::optional<CellRef> parse_ref(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && s[i] == '$') ++i;
  std::uint64_t col = 0;
  std::size_t letters = 0;
  // Reads up to four letters so that a fourth is noticed and refused below; XFD, the last column,
  // has three.
  for (; i < s.size() && letters < 4; ++i, ++letters) {
    char c = s[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') break;
    // "AB" gives 1 * 26 + 2 = 28.
    col = col * 26 + static_cast<std::uint64_t>(c - 'A' + 1);
  }
  if (letters == 0 || letters > 3) return std::nullopt;
  if (i < s.size() && s[i] == '$') ++i;
  std::uint64_t row = 0;
  std::size_t digits = 0;
  for (; i < s.size() && digits < 8; ++i, ++digits) {
    if (s[i] < '0' || s[i] > '9') break;
    row = row * 10 + static_cast<std::uint64_t>(s[i] - '0');
  }
  if (digits == 0 || i != s.size()) return std::nullopt;
  if (row < 1 || row > MAX_ROW || col > MAX_COL) return std::nullopt;
  return CellRef{static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(col)};
}

std::optional<CellRange> parse_range(std::string_view s) {
  const auto colon = s.find(':');
  if (colon == std::string_view::npos) {
    auto r = parse_ref(s);
    if (!r) return std::nullopt;
    return CellRange{*r, *r};
  }
  auto a = parse_ref(s.substr(0, colon));
  auto b = parse_ref(s.substr(colon + 1));
  if (!a || !b) return std::nullopt;
  // Corners are sorted per axis, so "C1:A2" gives A1:C2.
  return CellRange{{std::min(a->row, b->row), std::min(a->col, b->col)},
                   {std::max(a->row, b->row), std::max(a->col, b->col)}};
}

std::string column_name(std::uint32_t col) {
  std::string out;
  while (col > 0) {
    // Taking 1 off first makes up for the missing zero: 28 gives 27 % 26 = 1, "B", then 27 / 26 =
    // 1, "A". Column 0 gives "".
    const std::uint32_t rem = (col - 1) % 26;
    out.insert(out.begin(), static_cast<char>('A' + rem));
    col = (col - 1) / 26;
  }
  return out;
}

std::string ref_name(CellRef ref) { return column_name(ref.col) + std::to_string(ref.row); }

}  // namespace pennoak::sheets
