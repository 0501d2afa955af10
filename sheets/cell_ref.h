#pragma once
// A1-style cell references within the limits of a worksheet (XFD1048576).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pennoak::sheets {

inline constexpr std::uint32_t MAX_ROW = 1048576;
inline constexpr std::uint32_t MAX_COL = 16384;

struct CellRef {
  std::uint32_t row = 0;  // 1-based
  std::uint32_t col = 0;  // 1-based, A = 1
  bool operator==(const CellRef&) const = default;
};

struct CellRange {
  CellRef first, last;
  bool operator==(const CellRange&) const = default;
};

// "B3" gives {3, 2}; "$B$3" is accepted. nullopt for anything else, including references
// beyond XFD1048576.
std::optional<CellRef> parse_ref(std::string_view a1);
// "A1:C2" or a single cell "B3" (a range of one).
std::optional<CellRange> parse_range(std::string_view a1);
// 1 gives "A", 28 gives "AB".
std::string column_name(std::uint32_t col);
std::string ref_name(CellRef ref);

}  // namespace pennoak::sheets
