#pragma once
// Markdown tables back into workbooks: as new sheets, as changed cells of the sheet a table
// came from, or as a difference sheet. Cells are compared in the one text form the workbook
// tabs use (dure2re's cell texts), so a table that was not touched changes nothing.
//
// Failures: Refusal carries the user's message; FsError a file-system failure;
// AccessFailure a workbook that could not be replaced or written (open elsewhere, locked).
// The host loads this component on first use through Component (pennoak_du2doro_component);
// the console program calls the functions directly.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dure2re/dure2re.h"

namespace pennoak::sheets {
class WorkbookWriter;
struct StyleSpec;
struct CellRef;
}

namespace pennoak::du2doro {

inline constexpr std::string_view APP_NAME = "du2doro";
inline constexpr std::string_view APP_VERSION = "1.4";
inline constexpr std::size_t MAX_SHEET_NAME = 31;
inline constexpr std::string_view INVALID_SHEET = "\\/:*?[]";
inline constexpr std::string_view FILL_CHANGED = "FFF2CC";
inline constexpr std::string_view FILL_ADDED = "E2EFDA";
inline constexpr std::string_view FILL_REMOVED = "FCE4D6";
inline constexpr std::string_view FILL_FORMULA = "EDEDED";
inline constexpr std::string_view FILL_HEADER = "DDEBF7";
inline constexpr std::string_view BORDER_COLOR = "A6A6A6";

// The workbook could not be replaced or written because something holds it.
class AccessFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Markdown tables and typed cells

struct Table {
  std::string title;                          // nearest heading above, "" when none
  std::vector<std::string> head;              // header cells as written
  std::vector<std::vector<std::string>> rows; // body rows, as long as head
  std::size_t line = 0;                       // 1-based line of the header
};
using TextGrid = std::vector<std::vector<std::string>>;

std::vector<Table> parse_tables(std::string_view text);
std::vector<std::string> split_row(std::string_view line);
// "<br>" forms to LF, "\\" and "\|" to their second character.
std::string unescape(std::string_view text);
TextGrid table_grid(const Table& table, bool use_header);
// 1 gives A, 27 gives AA.
std::string col_letter(std::size_t n);

struct Typed {
  enum class Kind { empty, text, integer, real, boolean, datetime, time };
  Kind kind = Kind::empty;
  std::string text;
  std::int64_t integer = 0;
  double real = 0;
  bool boolean = false;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::string format;  // "yyyy-mm-dd", "yyyy-mm-dd hh:mm", "hh:mm" or ""
};

struct Number {
  bool integral = false;
  std::int64_t integer = 0;
  double real = 0;
};
std::optional<Number> as_number(std::string_view text);
std::optional<Typed> as_datetime(std::string_view text);
std::optional<Typed> as_time(std::string_view text);
// The value of one written cell; `sample` is what the sheet held there (nullptr: nothing).
Typed to_value(std::string_view raw, const dure2re::Value* sample);

// Writes one written cell. keep_style: the value only. Otherwise `style` (borders, fills,
// fonts of the caller) plus the value's number format and, for several lines, wrapping and
// top alignment. fit_row: the row loses its fixed height when the cell wraps. style_from:
// the cell first takes the format of that cell. was_formula: the cell held a formula, so a
// text beginning with "=" is written as one (anywhere else it stays text). Returns the value
// written.
Typed put(sheets::WorkbookWriter& book, std::size_t sheet, std::uint32_t row, std::uint32_t col, std::string_view raw,
          const dure2re::Value* sample, bool keep_style, const sheets::StyleSpec* style = nullptr,
          bool fit_row = false, const sheets::CellRef* style_from = nullptr, bool was_formula = false);

// ---- The source sheet

struct Source {
  std::string title;
  dure2re::Grid cells;   // trimmed cell texts with top and left
  dure2re::Rows values;  // from A1
  std::unordered_map<std::uint64_t, std::string> formulas;  // (row << 16 | col), 1-based, "=..."
  std::vector<std::string> merged;

  const dure2re::Value* value_at(std::size_t i, std::size_t j) const;
  std::string addr(std::size_t i, std::size_t j) const;
  const std::string* formula_at(std::size_t i, std::size_t j) const;
};

// Refusal with the user's message when the workbook or the sheet is not there.
Source read_source(const std::string& book, const std::string& sheet);
// The workbook for writing; Refusal for .xls and for other formats.
std::unique_ptr<sheets::WorkbookWriter> open_book(const std::string& book);

struct ObjectCounts {
  std::size_t charts = 0, images = 0, pivots = 0;
};
ObjectCounts count_objects(const sheets::WorkbookWriter& book);
std::string object_note(const ObjectCounts& counts);

// ---- Saving

struct CarryResult {
  std::vector<std::string> found;    // kept parts the workbook had before, sorted
  std::vector<std::string> carried;  // parts written back into the saved file
};
// What is carried over. The parts themselves are never read: they are copied from `source`
// as stored; only the texts that must be read are, within METADATA_LIMIT bytes in all.
struct MetadataParts {
  std::string source;                                                  // the workbook before the change
  std::vector<std::string> names;                                      // kept parts, in archive order
  std::map<std::string, std::string> files;                            // name, bytes of KEEP_FILES parts
  std::map<std::string, std::string> types;                            // name, Override element
  std::vector<std::pair<std::string, std::vector<std::string>>> rels;  // rels entry, Relationship elements
};
inline constexpr std::uint64_t METADATA_LIMIT = 64ull << 20;
// The same file by identity (device and inode), whatever the spelling of the paths; false
// when either does not exist.
bool same_file(const std::string& a, const std::string& b);
CarryResult save_as(sheets::WorkbookWriter& book, const std::string& path, const std::string& carry_from);
CarryResult save_book(sheets::WorkbookWriter& book, const std::string& path, const std::string& carry_from);
// Refusal when what must be read exceeds METADATA_LIMIT; none for anything else unreadable.
std::optional<MetadataParts> read_metadata_parts(const std::string& path);
std::vector<std::string> write_metadata_parts(const std::string& path, const std::optional<MetadataParts>& record);

// ---- Adding and replacing

std::string backup_path(const std::string& book, const std::string& stamp);
std::string unique_file(const std::string& path);
// Copies the workbook byte for byte, with its times, beside it; returns the copy's path.
std::string make_backup(const std::string& book, const std::string& stamp);

struct CellChanges {
  std::vector<std::string> changed;
  std::vector<std::string> cleared;
  std::size_t kept_formula = 0;
  std::vector<std::string> replaced_formula;
  std::vector<std::uint32_t> rows;
};
CellChanges apply_table(sheets::WorkbookWriter& book, std::size_t sheet, const Table& table, const Source& source,
                        bool use_header, bool fit_rows);

std::string sheet_name_for(std::string_view title, std::set<std::string>& used, std::string_view fallback);
void write_plain_sheet(sheets::WorkbookWriter& book, std::size_t sheet, const Table& table, bool use_header);
std::size_t display_width(std::string_view text);
void autofit(sheets::WorkbookWriter& book, std::size_t sheet, const TextGrid& grid, std::uint32_t first_col,
             std::size_t cap = 60);

struct Change {
  std::string addr;
  std::size_t row = 0, col = 0;
  std::string kind;  // "変更", "追加", "削除"
  std::string before, after, formula;
};

struct AddResult {
  std::string path;
  std::vector<std::string> sheets, added;
  CarryResult carried;
  std::string base, note;
  bool copied = false;
  std::string origin, diff_sheet;
  std::vector<Change> changes_list;
  std::vector<std::string> formulas;
  CellChanges cells;  // of the copied sheet, when copied
};

struct ReplaceResult {
  CellChanges cells;
  std::string path, sheet, origin;
  std::vector<std::string> merged;
  std::string note;
  std::vector<std::string> sheets;
  std::string diff_sheet;
  std::vector<Change> changes_list;
  std::vector<std::string> formulas;
  CarryResult carried;
};

// `book` "" means no source workbook (a new one is made); `sheet` "" no source sheet.
AddResult build_add(const std::vector<Table>& tables, const std::string& book, const std::string& save_to,
                    const std::string& sheet, bool use_header, bool with_diff, const std::string& stamp);
ReplaceResult build_replace(const Table& table, const std::string& book, const std::string& save_to,
                            const std::string& sheet, bool use_header, bool with_diff, const std::string& stamp);

// ---- Differences

struct DiffResult {
  std::string path;
  std::vector<Change> changes;
  std::string sheet, diff_sheet, origin, note;
  CarryResult carried;
  std::vector<std::string> formulas;
};

std::vector<Change> compare(const Table& table, const Source& source, bool use_header);
// Adds the difference sheet; returns its name and the changes.
std::pair<std::string, std::vector<Change>> add_diff_sheet(sheets::WorkbookWriter& book, const Table& table,
                                                           const Source& source, const std::string& sheet,
                                                           bool use_header, const std::string& stamp);
DiffResult build_diff(const Table& table, const std::string& book, const std::string& save_to, const std::string& sheet,
                      bool use_header, const std::string& stamp);
std::string diff_report(const std::vector<Change>& changes, const std::string& origin, const std::string& diff_sheet,
                        const std::vector<std::string>& formulas, const std::string& book, const std::string& sheet);
std::string md_cell(std::string_view text);
// Local time as "%Y-%m-%d %H:%M" (or another strftime format).
std::string time_stamp(const char* format = "%Y-%m-%d %H:%M");

// ---- The component's interface as the host sees it

struct Component {
  std::vector<Table> (*parse_tables)(std::string_view text);
  std::string (*make_backup)(const std::string& book, const std::string& stamp);
  AddResult (*build_add)(const std::vector<Table>&, const std::string&, const std::string&, const std::string&, bool,
                         bool, const std::string&);
  ReplaceResult (*build_replace)(const Table&, const std::string&, const std::string&, const std::string&, bool, bool,
                                 const std::string&);
  DiffResult (*build_diff)(const Table&, const std::string&, const std::string&, const std::string&, bool,
                           const std::string&);
  std::string (*diff_report)(const std::vector<Change>&, const std::string&, const std::string&,
                             const std::vector<std::string>&, const std::string&, const std::string&);
  std::string (*time_stamp)(const char* format);
};

}  // namespace pennoak::du2doro

extern "C" const void* pennoak_du2doro_component();
