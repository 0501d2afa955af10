// Workbook cells in their plain text form for searching: the values saved with the file
// (a formula by its cached result, never its text), not the display rules of the tabs.
#include <fmt/format.h>

#include <cmath>

#include "common/failure.h"
#include "grep/grep.h"
#include "sheets/workbook_reader.h"

namespace pennoak::grep {
namespace {

std::string number_text(double v) {
  if (v == 0) v = 0;  // -0 reads as 0
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e21) return fmt::format("{:.0f}", v);
  return fmt::format("{}", v);  // shortest form that reads back to the same value
}

std::string date_text(const sheets::SerialDate& d) {
  const std::string time = fmt::format("{:02}:{:02}:{:02}", d.hour, d.minute, d.second);
  if (d.time_of_day) return time;
  return fmt::format("{:04}-{:02}-{:02} {}", d.year, d.month, d.day, time);
}

std::string duration_text(double days) {
  const long long total = std::llround(days * 86400.0);
  const long long a = total < 0 ? -total : total;
  return fmt::format("{}{}:{:02}:{:02}", total < 0 ? "-" : "", a / 3600, a / 60 % 60, a % 60);
}

// A cell is one line: every CRLF, CR and LF becomes one space.
std::string one_line(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r') {
      out += ' ';
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
    } else if (s[i] == '\n') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string cell_plain_text(sheets::Cell& c, const sheets::WorkbookReader& wb) {
  switch (c.type) {
    case sheets::CellType::text:
    case sheets::CellType::error:
    case sheets::CellType::date:  // ISO text, found as written
      return one_line(std::move(c.text));
    case sheets::CellType::boolean:
      return c.number != 0 ? "True" : "False";
    case sheets::CellType::number: {
      const auto kind = wb.number_format(c.style).kind;
      if (kind == sheets::FormatKind::date) {
        if (auto d = sheets::from_serial(c.number, wb.date1904())) return date_text(*d);
      } else if (kind == sheets::FormatKind::duration && std::isfinite(c.number)) {
        return duration_text(c.number);
      }
      return number_text(c.number);
    }
    case sheets::CellType::blank:
      break;
  }
  return "";
}

}  // namespace

std::vector<BookHit> grep_book(const std::string& path, Matcher& m, std::size_t max) {
  std::vector<BookHit> out;
  if (max == 0) return out;
  sheets::WorkbookReader wb(path);  // closed when it goes out of scope, whatever happens
  const auto& list = wb.sheets();
  for (std::size_t i = 0; i < list.size() && out.size() < max; ++i) {
    if (list[i].kind != sheets::SheetKind::worksheet) continue;  // chart sheets have no cells
    wb.read_sheet(i, [&](sheets::Cell& c) {
      std::string t = cell_plain_text(c, wb);
      if (t.empty()) return true;
      ByteRanges ms = m.line_matches(t);
      if (ms.empty()) return true;
      out.push_back({list[i].name, c.ref.row, c.ref.col, std::move(t), std::move(ms)});
      return out.size() < max;
    });
  }
  return out;
}

}  // namespace pennoak::grep
