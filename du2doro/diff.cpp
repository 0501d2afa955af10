// Differences between a table and its sheet: a sheet of its own and a Markdown report.
#include <fmt/format.h>
#include <time.h>

#include <algorithm>

#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"
#include "du2doro/du2doro.h"
#include "sheets/workbook_writer.h"

namespace pennoak::du2doro {
namespace {

// Rows and columns count from 1 here, so {1, 1} is the top left cell. An empty value still writes
// a cell, which keeps its border and fill.
void text_cell(sheets::WorkbookWriter& wb, std::size_t sheet, std::uint32_t row, std::uint32_t col,
               const std::string& value, const sheets::StyleSpec& style) {
  sheets::CellWrite w;
  // Everything on this sheet is text: a formula text shows as written, never live.
  w.content = value.empty() ? sheets::CellContent::empty_cell() : sheets::CellContent::string(value);
  w.style = wb.styles().add(style);
  wb.write(sheet, {row, col}, std::move(w));
}

// The formula test comes first: a removed or changed cell that held a formula gets the formula
// colour, not that of its kind.
std::string_view fill_for(const Change& c) {
  if (!c.formula.empty()) return FILL_FORMULA;
  if (c.kind == "追加") return FILL_ADDED;
  if (c.kind == "削除") return FILL_REMOVED;
  return FILL_CHANGED;
}

}  // namespace

// Walks the union of both grids, row by row, so cells found on only one side are seen too. Texts
// are compared in their escaped form and unescaped only for display. The result is in row order,
// then column order.
std::vector<Change> compare(const Table& table, const Source& source, bool use_header) {
  const TextGrid grid = table_grid(table, use_header);
  const auto& cells = source.cells.rows;
  std::vector<Change> out;
  static const std::string EMPTY;
  for (std::size_t i = 0; i < std::max(grid.size(), cells.size()); ++i) {
    // Rows may differ in length, so the width is worked out for each row; a row missing on one
    // side counts as length 0.
    const std::size_t gl = i < grid.size() ? grid[i].size() : 0;
    const std::size_t sl = i < cells.size() ? cells[i].size() : 0;
    for (std::size_t j = 0; j < std::max(gl, sl); ++j) {
      const bool in_table = j < gl, in_sheet = j < sl;
      // A cell outside its grid reads as empty, so an empty surplus cell equals its missing
      // partner and is no difference. EMPTY outlives the loop, which lets the references bind
      // without copying.
      const std::string& mine = in_table ? grid[i][j] : EMPTY;
      const std::string& theirs = in_sheet ? cells[i][j] : EMPTY;
      if (mine == theirs) continue;
      Change c;
      c.addr = source.addr(i, j);
      c.row = i;
      c.col = j;
      // The kind depends on position, not on text: if the sheet's row has two cells and the
      // table's has three, the third is an addition, while filling an empty cell inside the sheet
      // is a change.
      c.kind = !in_sheet ? "追加" : !in_table ? "削除" : "変更";
      c.before = unescape(theirs);
      c.after = unescape(mine);
      if (const std::string* f = source.formula_at(i, j)) c.formula = *f;
      out.push_back(std::move(c));
    }
  }
  return out;
}

// Compares first, then writes the sheet into the open workbook without saving it, so replace can
// add the same sheet before it overwrites cells.
std::pair<std::string, std::vector<Change>> add_diff_sheet(sheets::WorkbookWriter& wb, const Table& table,
                                                           const Source& source, const std::string& sheet,
                                                           bool use_header, const std::string& stamp) {
  std::vector<Change> changes = compare(table, source, use_header);
  std::set<std::string> used;
  // Excel treats sheet names that differ only in case as the same, so the names in use are
  // collected in lower case.
  for (const auto& n : wb.sheet_names()) used.insert(text::lower(n));
  const std::string name = sheet_name_for("差分_" + sheet, used, "差分");
  const std::size_t s = wb.add_sheet(name);
  sheets::StyleSpec title;
  title.bold = true;
  title.font_size = 13;
  sheets::StyleSpec label;
  label.bold = true;
  const sheets::StyleSpec plain;
  text_cell(wb, s, 1, 1, "差分", title);
  const std::pair<const char*, std::string> rows[] = {{"元のシート", sheet},
                                                      {"表の左上", source.addr(0, 0)},
                                                      {"調べた日時", stamp},
                                                      {"違いの数", fmt::format("{} 件", changes.size())}};
  // Four facts fill rows 2 to 5 and row 6 stays blank. The table header is fixed at row 7, so a
  // sixth fact would collide with it.
  std::uint32_t r = 2;
  for (const auto& [k, v] : rows) {
    text_cell(wb, s, r, 1, k, label);
    text_cell(wb, s, r, 2, v, plain);
    ++r;
  }
  sheets::StyleSpec head;
  head.bold = true;
  head.fill = std::string(FILL_HEADER);
  head.border = std::string(BORDER_COLOR);
  const std::vector<std::string> header = {"セル", "種類", "変更前", "変更後", "元が数式"};
  for (std::uint32_t c = 0; c < header.size(); ++c) text_cell(wb, s, 7, c + 1, header[c], head);
  sheets::StyleSpec cell;
  cell.border = std::string(BORDER_COLOR);
  // Collects the header and every change row for the column widths. The title and the facts above
  // are left out.
  TextGrid widths{header};
  r = 8;
  for (const auto& ch : changes) {
    sheets::StyleSpec first = cell;
    first.fill = std::string(fill_for(ch));
    const std::vector<std::string> values = {ch.addr, ch.kind, ch.before, ch.after, ch.formula};
    for (std::uint32_t c = 0; c < values.size(); ++c) text_cell(wb, s, r, c + 1, values[c], c == 0 ? first : cell);
    widths.push_back(values);
    ++r;
  }
  // Row 8 is the first change row, right under the header; it must move if the header does.
  wb.freeze(s, {8, 1});
  autofit(wb, s, widths, 1, 48);
  return {name, std::move(changes)};
}

DiffResult build_diff(const Table& table, const std::string& book, const std::string& save_to, const std::string& sheet,
                      bool use_header, const std::string& stamp) {
  // The workbook is opened twice: here for the cell texts and formulas to compare, and below as
  // the writer that receives the new sheet.
  const Source source = read_source(book, sheet);
  auto wb = open_book(book);
  DiffResult r;
  auto [name, changes] = add_diff_sheet(*wb, table, source, sheet, use_header, stamp);
  r.diff_sheet = name;
  r.changes = std::move(changes);
  r.note = object_note(count_objects(*wb));
  r.path = save_to;
  r.sheet = sheet;
  r.origin = source.addr(0, 0);
  // Addresses of changed cells that hold formulas, which diff_report lists in a section of their
  // own.
  for (const auto& c : r.changes)
    if (!c.formula.empty()) r.formulas.push_back(c.addr);
  r.carried = save_as(*wb, save_to, book);
  return r;
}

// Makes a text fit one cell of a Markdown table, where a bare bar would end the cell and a line
// break the row. Working character by character keeps the added backslashes from being escaped
// again.
std::string md_cell(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '|') out += "\\|";
    else if (c == '\n') out += "<br>";
    else out.push_back(c);
  }
  // The limit of 200 is in code points of the escaped text, so a line break counts as four, and
  // the cut never splits a UTF-8 character.
  if (text::count_code_points(out) > 200) {
    std::size_t i = 0;
    for (int k = 0; k < 200; ++k) text::next_code_point(out, i);
    out = out.substr(0, i) + "…";
  }
  return out;
}

std::string diff_report(const std::vector<Change>& changes, const std::string& origin, const std::string& diff_sheet,
                        const std::vector<std::string>& formulas, const std::string& book, const std::string& sheet) {
  std::vector<std::string> l;
  l.push_back(fmt::format("# 差分: {} / シート「{}」", files::file_name(book), sheet));
  l.push_back("");
  // Shared by both branches, which place these lines after different openings.
  const auto sources = [&] {
    l.push_back("> ブック: " + book);
    l.push_back("> 表の左上: " + origin);
    l.push_back("> 追加したシート: " + diff_sheet);
  };
  if (changes.empty()) {
    l.push_back("元のシートと**同じ内容**でした。変えたところはありません。");
    l.push_back("");
    sources();
    l.push_back("");
  } else {
    std::vector<std::string> summary;
    for (const char* kind : {"削除", "変更", "追加"}) {
      const auto n = std::count_if(changes.begin(), changes.end(), [&](const Change& c) { return c.kind == kind; });
      // Kinds with no entries are left out, giving for example "削除 1 件・追加 2 件".
      if (n) summary.push_back(fmt::format("{} {} 件", kind, n));
    }
    std::string joined;
    for (const auto& s : summary) joined += (joined.empty() ? "" : "・") + s;
    l.push_back(fmt::format("**{} 件**（{}）の違いがあります。", changes.size(), joined));
    l.push_back("");
    sources();
    l.push_back("");
    l.push_back(fmt::format("同じ内容が、ブックの「{}」シートにも入っています。", diff_sheet));
    l.push_back("確認が済んだら、そのシートは消してください。");
    l.push_back("");
    if (!formulas.empty()) {
      l.push_back("## 数式のセル");
      l.push_back("");
      l.push_back("元が数式のセルです。値で上書きすると計算が止まるため、");
      l.push_back("差分シートでは灰色にしてあります。手で直すかどうかを判断してください。");
      l.push_back("");
      std::string line = "\u3000";
      for (std::size_t i = 0; i < formulas.size(); ++i) line += (i ? " / " : "") + formulas[i];
      l.push_back(line);
      l.push_back("");
    }
    l.push_back("## 変更一覧");
    l.push_back("");
    l.push_back("| セル | 種類 | 変更前 | 変更後 |");
    l.push_back("| --- | --- | --- | --- |");
    for (std::size_t i = 0; i < changes.size() && i < 500; ++i)
      l.push_back(fmt::format("| {} | {} | {} | {} |", changes[i].addr, changes[i].kind, md_cell(changes[i].before),
                              md_cell(changes[i].after)));
    // With exactly 500 changes the list is complete and this note does not appear.
    if (changes.size() > 500) {
      l.push_back("");
      l.push_back("※ 多いため 500 件までを載せています。全部はブックに足した差分シートにあります。");
    }
    l.push_back("");
  }
  std::string out;
  // Line breaks go between the lines only; the closing empty line is what ends the report with
  // one.
  for (std::size_t i = 0; i < l.size(); ++i) out += (i ? "\n" : "") + l[i];
  return out;
}

// Formats the local time. strftime returns 0 when the text does not fit into 64 bytes, which gives
// an empty string; the pattern used for backups needs 15 characters.
std::string time_stamp(const char* format) {
  const time_t now = ::time(nullptr);
  struct tm local {};
  ::localtime_r(&now, &local);
  char buf[64];
  const std::size_t n = ::strftime(buf, sizeof buf, format, &local);
  return std::string(buf, n);
}

}  // namespace pennoak::du2doro
