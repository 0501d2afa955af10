#pragma once
// Reading .xlsx / .xlsm workbooks straight from the package.
//
// One pass over a sheet part gives every cell with both views: the value saved with the file
// and the formula text (shared formulas translated to each dependent cell). Sheet data and
// shared strings are read streaming, so memory follows what the caller keeps, not the size
// of the XML. Every malformed package, missing part, DTD, oversized part or out-of-range
// cell reference ends in a Refusal carrying the user's message; FsError when the file
// cannot be read at all.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sheets/cell_ref.h"
#include "sheets/number_format.h"

namespace pennoak::sheets {

enum class SheetState { visible, hidden, very_hidden };
enum class SheetKind { worksheet, chartsheet, other };  // other: dialog and macro sheets

// One entry of the workbook's sheet list, in workbook order.
struct SheetInfo {
  std::string name;       // as stored
  SheetState state = SheetState::visible;
  SheetKind kind = SheetKind::worksheet;
  std::uint32_t sheet_id = 0;
  std::string rel_id;     // the relationship id in workbook.xml (r:id)
  std::string part;       // package path of the sheet part ("xl/worksheets/sheet1.xml"), "" when dangling
};

enum class CellType : std::uint8_t {
  blank,    // no saved value (a styled cell, or a formula without a saved result)
  number,
  text,     // shared, inline or formula string
  boolean,  // number is 0 or 1
  error,    // text holds the error ("#N/A")
  date,     // text holds the ISO 8601 text of the cell ("2024-01-15T09:30:00")
};

// One cell as the sheet part holds it.
struct Cell {
  CellRef ref;
  CellType type = CellType::blank;
  double number = 0;
  std::string text;
  // The number as written in the part ("3", "1.5E+20"): tells integers from reals.
  std::string raw;
  // Formula text without the leading "=", "" when the cell has none. Dependent cells of a
  // shared formula get their own translated text.
  std::string formula;
  std::uint32_t style = 0;  // index into the cell formats (cellXfs)
  // Set by read_sheet_deferred for shared-string cells (their text is left empty).
  std::uint32_t shared = NO_SHARED;
  static constexpr std::uint32_t NO_SHARED = UINT32_MAX;
};

// What follows the cells of a sheet part.
struct SheetTail {
  std::vector<CellRange> merged;
};

// Limits that keep hostile packages from exhausting memory or time. A part whose
// uncompressed size (declared or actually inflated) exceeds its limit is refused, and so is
// a workbook whose parts together inflate past total_inflated, whose cells (formulas and
// shared strings included) hold more text than cell_text, or whose shared-string table has
// more entries than shared_strings (more than the sheets could show).
struct Limits {
  std::uint64_t sheet_part = 256ull << 20;    // sheet data, shared strings
  // Sheet parts up to this size are inflated whole, faster than in pieces (it is also memory
  // held while the part is read).
  std::uint64_t whole_part = 40ull << 20;
  std::uint64_t small_part = 32ull << 20;     // workbook, rels, styles
  std::uint64_t total_inflated = 1ull << 30;
  std::uint64_t cell_text = 128ull << 20;
  std::uint32_t shared_strings = 4'000'000;
};

// Receives the cells of a sheet in part order; return false to stop early. The sink may move
// the strings out of the cell it is given.
using CellSink = std::function<bool(Cell&)>;

class WorkbookReader {
 public:
  // Opens the package and reads the workbook part, its relationships and the styles.
  // Refusal when the file is not a readable workbook package.
  explicit WorkbookReader(const std::string& path, Limits limits = {});
  ~WorkbookReader();
  WorkbookReader(const WorkbookReader&) = delete;
  WorkbookReader& operator=(const WorkbookReader&) = delete;

  const std::string& path() const;
  const std::vector<SheetInfo>& sheets() const;
  bool date1904() const;
  // Package path of the workbook part ("xl/workbook.xml").
  const std::string& workbook_part() const;
  // The number format of a cell format index (format id and code), and its kind.
  const NumberFormat& number_format(std::uint32_t style) const;

  // Streams the cells of sheet `index` (a worksheet) to `sink`, then returns the merged
  // ranges. Shared strings are read on first use. Refusal for a dangling or malformed part.
  SheetTail read_sheet(std::size_t index, const CellSink& sink) const;
  // As read_sheet, but shared-string cells come with `shared` set and no text, while the
  // shared strings are read on a second thread; shared_text() gives their texts afterwards.
  SheetTail read_sheet_deferred(std::size_t index, const CellSink& sink) const;
  // The text of a cell read by read_sheet_deferred (waits for the shared strings). Refusal
  // when the strings cannot be read or the index points past them.
  std::string_view shared_text(std::size_t sheet, CellRef ref, std::uint32_t shared) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pennoak::sheets
