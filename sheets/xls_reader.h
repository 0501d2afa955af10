#pragma once
// Reading legacy .xls workbooks (BIFF8 in a compound file): sheet list with visibility,
// and the values saved in the cells (formula cells give their saved results).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sheets/number_format.h"
#include "sheets/workbook_reader.h"

namespace pennoak::sheets {


struct XlsBook {
  std::vector<SheetInfo> sheets;  // part and rel_id are empty
  bool date1904 = false;
  std::vector<FormatKind> xf_kinds;  // by XF index
  FormatKind kind_of(std::uint32_t xf) const {
    return xf < xf_kinds.size() ? xf_kinds[xf] : FormatKind::number;
  }
};

struct XlsBook;
// Receives the cells of each worksheet (by its index in book.sheets), sheet after sheet,
// once the book's sheet list and formats are known; formula is always empty and style is
// the XF index. Return false to stop.
using XlsCellSink = std::function<bool(const XlsBook& book, std::size_t sheet, const Cell&)>;

// Refusal for anything that is not a readable BIFF8 workbook (older versions, encrypted
// files, damaged records), FsError when the file cannot be read. Workbook streams larger
// than `limit` bytes are refused.
XlsBook read_xls(const std::string& path, const XlsCellSink& sink, std::uint64_t limit = 256ull << 20);

}  // namespace pennoak::sheets
