#pragma once
// Workbooks to Markdown: sheet records from .xlsx/.xlsm/.xls, the one cell-text form shared
// by every spreadsheet feature, trimming, and the table and records layouts.
//
// The host loads this component on first use through Component (pennoak_dure2re_component);
// the console program and the tests call the functions directly.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pennoak::dure2re {

inline constexpr std::string_view APP_NAME = "dure2re";
inline constexpr std::string_view APP_VERSION = "1.8";
// Cells longer than this (code points) outside the header make a sheet records.
inline constexpr std::size_t LONG_CELL = 80;
// Replaced by "_" where a sheet title becomes a file or tab name.
inline constexpr std::string_view INVALID_CHARS = "\\/:*?\"<>|";

struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, microsecond = 0;
};
struct Date {
  int year = 0, month = 0, day = 0;
};
struct TimeOfDay {
  int hour = 0, minute = 0, second = 0, microsecond = 0;
};

// Empty, text, integer, real, boolean, date-time, date, time of day.
using Value = std::variant<std::monostate, std::string, std::int64_t, double, bool, DateTime, Date, TimeOfDay>;
using Rows = std::vector<std::vector<Value>>;
using TextRows = std::vector<std::vector<std::string>>;

// One worksheet in workbook order: rows from A1 over the used extent (rows may differ in
// length).
struct Sheet {
  std::string title;
  bool visible = true;
  Rows rows;
};

// A rectangular block of cell texts; grid (i, j) is sheet cell (top + i + 1, left + j + 1).
struct Grid {
  TextRows rows;
  std::size_t top = 0;
  std::size_t left = 0;
  bool empty() const { return rows.empty(); }
};

enum class Layout { table, list };

// Sheet records of a .xlsx/.xlsm workbook: each cell's saved value, or its formula text
// ("=...") when no result was saved; merged ranges keep only their top-left value; chart
// sheets are not listed. Refusal when the workbook cannot be read (the message says why),
// FsError when the file cannot be opened.
std::vector<Sheet> load_xlsx(const std::string& path);
// The same, one sheet at a time: each sheet is handed over before the next is read, so only
// one sheet's cells are held.
void load_xlsx_each(const std::string& path, const std::function<void(Sheet&&)>& each);
// A worksheet as cell texts: a sheet record after cell_texts.
struct TextSheet {
  std::string title;
  bool visible = true;
  TextRows rows;
};
// load_xlsx_each and cell_texts in one: each cell becomes its text as it is read, so the
// values are never held.
void load_xlsx_texts_each(const std::string& path, const std::function<void(TextSheet&&)>& each);
// Sheet records of a legacy .xls workbook from the saved results; errors read "#ERR".
std::vector<Sheet> load_xls(const std::string& path);

// The Markdown-ready text of one value ("" for empty); take_cell_text may take a text out
// of the value.
std::string cell_text(const Value& v);
std::string take_cell_text(Value&& v);
// cell_text of every value; the second form takes the texts out of `rows`.
TextRows cell_texts(const Rows& rows);
TextRows cell_texts(Rows&& rows);
// Largest trimmed block (rows × columns) a sheet may have.
inline constexpr std::size_t MAX_GRID_CELLS = 4'000'000;
// Leading/trailing empty rows and columns removed; empty rows and columns inside stay.
// Refusal when the block would be larger than MAX_GRID_CELLS.
Grid trim2(const TextRows& rows);
Grid trim2(TextRows&& rows);  // the same, moving the texts
TextRows trim(const TextRows& rows);
// True when a body cell (every row without a header) is longer than LONG_CELL.
bool looks_long(const Grid& grid, bool use_header);
std::string to_table(const Grid& grid, bool use_header);
std::string to_records(const Grid& grid, bool use_header);
// The title as a file or tab name: INVALID_CHARS to "_", white space at the ends removed,
// control characters to "_", "sheet" when nothing is left (no extension).
std::string safe_title(std::string_view title);
// "# title", the source line naming the workbook's file name, then the body.
std::string sheet_document(std::string_view title, std::string_view book_name, std::string_view body);
// Body in the given layout.
std::string body_text(const Grid& grid, Layout layout, bool use_header);

// The component's interface as the host sees it.
struct Component {
  std::vector<Sheet> (*load_xlsx)(const std::string& path);
  std::vector<Sheet> (*load_xls)(const std::string& path);
  std::string (*cell_text)(const Value& v);
  TextRows (*cell_texts)(const Rows& rows);
  Grid (*trim2)(const TextRows& rows);
  bool (*looks_long)(const Grid& grid, bool use_header);
  std::string (*to_table)(const Grid& grid, bool use_header);
  std::string (*to_records)(const Grid& grid, bool use_header);
  std::string (*safe_title)(std::string_view title);
  std::string (*sheet_document)(std::string_view title, std::string_view book_name, std::string_view body);
  // cell_texts and trim2 that take their input, for callers that no longer need it.
  TextRows (*take_cell_texts)(Rows&& rows);
  Grid (*take_trim2)(TextRows&& rows);
};

}  // namespace pennoak::dure2re

extern "C" const void* pennoak_dure2re_component();
