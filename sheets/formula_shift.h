#pragma once
// Shared formulas: the text stored once in the anchor cell, moved to a dependent cell.
#include <string>
#include <string_view>

namespace pennoak::sheets {

// `formula` (without "=") moved by `rows` and `cols`: relative references shift, absolute
// parts ($A$1, A$1, $A1) keep the anchored part. String literals, quoted sheet names,
// function names, defined names and structured references are left alone. A reference
// pushed outside the sheet becomes #REF!.
std::string shift_formula(std::string_view formula, long rows, long cols);

}  // namespace pennoak::sheets
