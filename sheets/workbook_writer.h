#pragma once
// Changing a .xlsx / .xlsm workbook in its package. Only the parts that change are
// rewritten (the sheets written to, the workbook's sheet list, the styles, the calculation
// chain); every other entry is copied into the saved archive byte for byte, so macros,
// drawings, charts, pivot tables, comments, custom XML, themes and labels stay as they came.
//
// Writes are collected in memory and applied by save(): nothing touches the disk before.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sheets/cell_ref.h"
#include "sheets/sheet_patch.h"
#include "sheets/styles.h"

namespace pennoak::sheets {

// What a rewrite of the workbook may disturb, over all worksheets.
struct ObjectCounts {
  std::size_t charts = 0;
  std::size_t images = 0;  // pictures and drawn shapes
  std::size_t pivots = 0;
};

class WorkbookWriter {
 public:
  // A new workbook without sheets (give it at least one before saving).
  WorkbookWriter();
  // The workbook at `path`. Refusal when it is not a readable workbook package; FsError when
  // the file cannot be read.
  explicit WorkbookWriter(const std::string& path);
  ~WorkbookWriter();
  WorkbookWriter(const WorkbookWriter&) = delete;
  WorkbookWriter& operator=(const WorkbookWriter&) = delete;

  // Every sheet (chart sheets too), in workbook order, names as stored.
  std::vector<std::string> sheet_names() const;
  // The sheet of exactly this name.
  std::optional<std::size_t> find_sheet(std::string_view name) const;
  bool is_worksheet(std::size_t sheet) const;
  bool date1904() const;

  // A new empty worksheet after the last sheet; returns its index.
  std::size_t add_sheet(const std::string& name);
  // A copy of worksheet `from` (cells, formats, merged ranges, column widths, row heights,
  // panes, validations) after the last sheet. Drawings, comments, tables and controls belong
  // to one sheet and are left out of the copy.
  std::size_t copy_sheet(std::size_t from, const std::string& name);

  // Writes one cell. In a copy, style_from refers to the copy's own (copied) cells.
  void write(std::size_t sheet, CellRef ref, CellWrite w);
  // Column width and frozen panes of sheets made by add_sheet.
  void set_width(std::size_t sheet, std::uint32_t col, double width);
  void freeze(std::size_t sheet, CellRef top_left);
  StyleTable& styles();

  ObjectCounts count_objects() const;

  // Writes the changed workbook to `path` (created or replaced; never the file it was opened
  // from while that is still needed: save to another name and rename). Refusal for a write
  // the sheet refuses (into a merged range), FsError when the file cannot be written.
  void save(const std::string& path);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The serial number of a date and time in the workbook's date system.
double to_serial(int year, int month, int day, int hour, int minute, int second, bool date1904);

}  // namespace pennoak::sheets
