#pragma once
// Worksheet parts rewritten in one pass: the cells, rows and elements we change are
// replaced, every other byte is copied as it stands.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sheets/cell_ref.h"
#include "sheets/styles.h"

namespace pennoak::sheets {

// A cell's new content.
struct CellContent {
  enum class Kind : std::uint8_t { empty, number, text, boolean, formula };
  Kind kind = Kind::empty;
  std::string text;  // number: as written ("12", "0.5"); text; formula without "="
  bool boolean = false;

  static CellContent empty_cell() { return {}; }
  static CellContent number(double v);
  static CellContent integer(std::int64_t v);
  static CellContent string(std::string s) { return {Kind::text, std::move(s), false}; }
  static CellContent truth(bool b) { return {Kind::boolean, {}, b}; }
  static CellContent formula(std::string f) { return {Kind::formula, std::move(f), false}; }
};

// One cell write. Without `style` or `style_from` the cell keeps its format.
struct CellWrite {
  CellContent content;
  std::optional<std::uint32_t> style;     // this cell format
  std::optional<CellRef> style_from;      // the format of that cell of the same sheet (as it was)
  // The value is a date or time: when the cell's format does not show one, it gets this
  // format code, so the value reads back as a date and not as its serial number.
  std::string date_format;
  bool fit_row = false;                   // drop the row's fixed height when the cell wraps
};

using CellEdits = std::map<std::uint64_t, CellWrite>;  // by cell_key
inline std::uint64_t cell_key(CellRef r) { return (static_cast<std::uint64_t>(r.row) << 16) | r.col; }
inline CellRef key_cell(std::uint64_t k) { return {static_cast<std::uint32_t>(k >> 16), static_cast<std::uint32_t>(k & 0xFFFF)}; }

struct PatchResult {
  std::string xml;
  std::vector<CellRef> formulas_removed;  // cells whose formula gave way to a value or nothing
  bool formula_written = false;
};

// Applies `edits` to a worksheet part. Refusal when an edit falls inside a merged range
// other than on its top-left cell (nothing is written then).
PatchResult patch_sheet(std::string_view xml, const CellEdits& edits, StyleTable& styles, const std::string& book,
                        const std::string& sheet);

// An empty worksheet with column widths (by 1-based column) and frozen panes above and to
// the left of `freeze`.
std::string new_sheet_xml(const std::map<std::uint32_t, double>& widths, std::optional<CellRef> freeze);

// A worksheet part for a copy of a sheet: elements that point at parts of their own
// (drawings, comments, tables, controls; relationship ids in `dropped`) are left out, and
// the copy is not selected.
std::string copy_sheet_xml(std::string_view xml, const std::set<std::string>& dropped);

// The worksheet part with the saved results of formula cells removed (and their result
// type), so that no reader takes a result computed from since-changed values for a current
// one; the spreadsheet program computes them again. `which` chooses by formula text (the
// shared group's text for the cells of a group); none: every formula cell. `dropped`
// counts the cells changed.
std::string drop_formula_results(std::string_view xml, const std::function<bool(std::string_view)>& which = {},
                                 std::size_t* dropped = nullptr);

// Text for a <t> or <v> element: XML escapes and the _xHHHH_ escapes of characters XML
// cannot hold.
std::string cell_string_xml(std::string_view s);

}  // namespace pennoak::sheets
