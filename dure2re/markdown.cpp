// Cell texts, trimming and the two Markdown layouts.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/failure.h"
#include "common/text.h"
#include "dure2re/dure2re.h"

namespace pennoak::dure2re {
namespace {

// Writes `v` with at least `width` digits, zero-padded as "{:0Nd}" does, at `out`; returns
// the end.
char* padded(char* out, int v, int width) {
  // The four-byte buffer below holds 0 to 9999 only; a sign or a fifth digit goes through fmt.
  if (v < 0 || v > 9999) return fmt::format_to(out, "{:0{}d}", v, width);
  char digits[4];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  // The digits were stored lowest first, so after the zeros they are copied backwards: 7 at width
  // 2 gives one zero and then "7", while 2024 at width 4 needs no padding.
  for (int k = n; k < width; ++k) *out++ = '0';
  while (n > 0) *out++ = digits[--n];
  return out;
}

char* date_into(char* out, int y, int m, int d) {
  out = padded(out, y, 4);
  *out++ = '-';
  out = padded(out, m, 2);
  *out++ = '-';
  return padded(out, d, 2);
}

char* time_into(char* out, int h, int m) {
  out = padded(out, h, 2);
  *out++ = ':';
  return padded(out, m, 2);
}

// Shortest text that reads back as the same double; exponent form below 1e-4, as in 1e-05.
std::string real_text(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char sci[64];
  // Scientific form without a precision yields the shortest round-trip digits and the exponent
  // separately; the code below only lays them out again.
  const char* end = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific).ptr;  // "-1.2345e-05"
  const char* p = sci;
  char out[96];
  char* o = out;
  if (*p == '-') *o++ = *p++;
  char digits[32];
  std::size_t nd = 0;
  // Collects the digits without sign or point: "-1.2345e-05" leaves "12345" here, nd = 5, and exp
  // becomes -5 below.
  for (; *p != 'e'; ++p)
    if (*p != '.') digits[nd++] = *p;
  ++p;  // past "e"
  const bool exp_negative = *p == '-';
  ++p;  // past the exponent's sign
  int exp = 0;
  std::from_chars(p, end, exp);
  if (exp_negative) exp = -exp;
  const auto put = [&](const char* from, std::size_t n) {
    std::memcpy(o, from, n);
    o += n;
  };
  // For the digits "12345" with exponent -5 this writes "1.2345e-05"; the exponent gets at least
  // two digits.
  if (exp < -4 || exp >= 16) {
    *o++ = digits[0];
    if (nd > 1) {
      *o++ = '.';
      put(digits + 1, nd - 1);
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    o = padded(o, std::abs(exp), 2);
  } else if (exp < 0) {
    // 0.00123 has the digits "123" and exponent -3: two zeros follow "0.", then the digits.
    put("0.", 2);
    for (int k = 0; k < -exp - 1; ++k) *o++ = '0';
    put(digits, nd);
  } else if (static_cast<std::size_t>(exp) + 1 >= nd) {
    // The digits end at or before the decimal point: 1500 is "15" with exponent 3, so two zeros
    // fill it up to "1500.0".
    put(digits, nd);
    for (std::size_t k = nd; k < static_cast<std::size_t>(exp) + 1; ++k) *o++ = '0';
    put(".0", 2);
  } else {
    // The point falls inside the digits: 12.5 is "125" with exponent 1, so two digits go before
    // it.
    const std::size_t whole = static_cast<std::size_t>(exp) + 1;
    put(digits, whole);
    *o++ = '.';
    put(digits + whole, nd - whole);
  }
  return std::string(out, o);
}

// Whether text::trim would change `s`, found without making the trimmed copy.
bool space_at_ends(std::string_view s) {
  if (s.empty()) return false;
  const auto byte = [](char c) { return static_cast<unsigned char>(c); };
  // With ASCII at both ends the bytes are the code points, so the text need not be validated or
  // decoded.
  if (byte(s.front()) < 0x80 && byte(s.back()) < 0x80)
    return text::is_space(byte(s.front())) || text::is_space(byte(s.back()));
  // Decoding needs valid UTF-8; for other input only the two end bytes are judged.
  if (!text::is_valid_utf8(s)) return text::is_space(byte(s.front())) || text::is_space(byte(s.back()));
  std::size_t i = 0;
  if (text::is_space(text::next_code_point(s, i))) return true;
  // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last code point, so a
  // three-byte character at the end is decoded from its start.
  std::size_t j = s.size() - 1;
  while (j > 0 && (byte(s[j]) & 0xC0) == 0x80) --j;
  return text::is_space(text::next_code_point(s, j));
}

// Rule 7: escapes, line breaks as <br>, white space trimmed.
std::string plain_text(std::string_view s) {
  // Most cells need none of it.
  if (!s.empty() && s.find_first_of("\\|\r\n") == std::string_view::npos && !space_at_ends(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') out += "\\\\";
    else if (c == '|') out += "\\|";
    else if (c == '\r') {
      // CR LF counts as one line break; a lone CR or LF is one as well.
      if (i + 1 < s.size() && s[i + 1] == '\n') ++i;
      out += "<br>";
    } else if (c == '\n') out += "<br>";
    else out.push_back(c);
  }
  // Trimming comes after the replacement, so a line break at either end is already "<br>" and
  // survives: "a\n" becomes "a<br>".
  return text::trim(out);
}

struct TextOf {
  std::string operator()(std::monostate) const { return ""; }
  // Dates and times are written into a buffer on the stack: one string made per cell.
  std::string operator()(const DateTime& d) const {
    char buf[64];
    char* end = date_into(buf, d.year, d.month, d.day);
    // A date-time at exactly midnight shows as a bare date. Seconds count for this test but are
    // not printed: 00:00:30 still gives "00:00" after the date, and microseconds are ignored.
    if (d.hour != 0 || d.minute != 0 || d.second != 0) {
      *end++ = ' ';
      end = time_into(end, d.hour, d.minute);
    }
    return std::string(buf, end);
  }
  std::string operator()(const Date& d) const {
    char buf[48];
    return std::string(buf, date_into(buf, d.year, d.month, d.day));
  }
  std::string operator()(const TimeOfDay& t) const {
    char buf[32];
    return std::string(buf, time_into(buf, t.hour, t.minute));
  }
  std::string operator()(bool b) const { return b ? "TRUE" : "FALSE"; }
  std::string operator()(double v) const {
    // Whole numbers lose the decimal point, so 3.0 reads "3" like an integer cell; NaN and the
    // infinities fail the test and go to real_text.
    if (std::isfinite(v) && v == std::floor(v)) {
      std::string s = fmt::format("{:.0f}", v);
      // Negative zero is whole and would print with its sign.
      return s == "-0" ? "0" : s;
    }
    return real_text(v);
  }
  std::string operator()(std::int64_t v) const { return std::to_string(v); }
  std::string operator()(const std::string& s) const { return plain_text(s); }
  std::string operator()(std::string&& s) const {
    // The same conditions as the shortcut in plain_text: text that needs no change is moved out
    // instead of copied.
    if (s.empty() || s.find_first_of("\\|\r\n") != std::string::npos || space_at_ends(s))
      return plain_text(s);
    return std::move(s);
  }
};

std::size_t length(std::string_view s) { return text::count_code_points(s); }

std::string join(const std::vector<std::string>& cells, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i) out += sep;
    out += cells[i];
  }
  return out;
}

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement is not scanned again. `from` must
  // not be empty, as it would match at every position without end.
  for (std::size_t k = 0; (k = s.find(from, k)) != std::string::npos; k += to.size()) s.replace(k, from.size(), to);
}

// The first `n` code points.
std::string head(std::string_view s, std::size_t n) {
  // Moves by whole code points, so the cut cannot split a multibyte character; a shorter text is
  // returned whole.
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) text::next_code_point(s, i);
  return std::string(s.substr(0, i));
}

}  // namespace

std::string cell_text(const Value& v) { return std::visit(TextOf{}, v); }

std::string take_cell_text(Value&& v) {
  // Only text owns storage worth taking over; the other kinds are formatted from the value as it
  // is.
  if (auto* str = std::get_if<std::string>(&v)) return TextOf{}(std::move(*str));
  return cell_text(v);
}

TextRows cell_texts(Rows&& rows) {
  TextRows out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    std::vector<std::string> texts;
    texts.reserve(row.size());
    for (Value& v : row) {
      texts.push_back(take_cell_text(std::move(v)));
    }
    std::vector<Value>().swap(row);  // each row's values go as soon as their texts exist
    out.push_back(std::move(texts));
  }
  // The caller's rows are left empty and their storage released, not merely cleared.
  Rows().swap(rows);
  return out;
}

TextRows cell_texts(const Rows& rows) {
  TextRows out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    std::vector<std::string> texts;
    texts.reserve(row.size());
    for (const Value& v : row) texts.push_back(cell_text(v));
    out.push_back(std::move(texts));
  }
  return out;
}

namespace {

// Shared by both trim2 forms: R&& is an rvalue reference only when the caller gives its rows away,
// and only then are texts moved. Rows may come in with different lengths but leave equally wide,
// which to_table relies on.
template <class R>
Grid trim_rows(R&& rows) {
  const auto blank = [](const std::vector<std::string>& r) {
    for (const auto& c : r)
      if (!c.empty()) return false;
    return true;
  };
  std::size_t end = rows.size();
  while (end > 0 && blank(rows[end - 1])) --end;
  std::size_t begin = 0;
  while (begin < end && blank(rows[begin])) ++begin;
  Grid g;
  // No cell has text; the empty grid makes both layouts return "".
  if (begin == end) return g;
  std::size_t width = 0;
  for (std::size_t i = begin; i < end; ++i) width = std::max(width, rows[i].size());
  // These start crossed over, but at least one cell between begin and end has text, so both get
  // set. Texts in columns 2 and 4 (from 0) give first = 2 and last = 4, a block three wide.
  std::size_t first = width, last = 0;
  for (std::size_t i = begin; i < end; ++i)
    for (std::size_t j = 0; j < rows[i].size(); ++j)
      if (!rows[i][j].empty()) {
        first = std::min(first, j);
        last = std::max(last, j);
      }
  // The padded block is what every caller holds and writes out; a stray cell far from the
  // rest could make it billions of cells.
  const std::size_t area = (end - begin) * (last - first + 1);
  // Checked before anything is allocated. One text in A1 and one in row 10000, column 500 already
  // span 5,000,000 cells and are refused.
  if (area > MAX_GRID_CELLS)
    throw Refusal(fmt::format("シートの範囲が広すぎるため、変換をやめました（{} 行 × {} 列、{} セルまで）。", end - begin,
                              last - first + 1, MAX_GRID_CELLS));
  g.top = begin;
  g.left = first;
  g.rows.reserve(end - begin);
  for (std::size_t i = begin; i < end; ++i) {
    if constexpr (std::is_rvalue_reference_v<R&&>) {
      // A row can be handed over whole only if nothing is cut on the left and its length is exact;
      // the others are rebuilt to shift, cut or pad them.
      if (first == 0 && rows[i].size() == last + 1) {  // already the row the grid needs
        g.rows.push_back(std::move(rows[i]));
        continue;
      }
    }
    std::vector<std::string> r;
    r.reserve(last - first + 1);
    for (std::size_t j = first; j <= last; ++j) {
      if (j >= rows[i].size()) r.emplace_back();
      else if constexpr (std::is_rvalue_reference_v<R&&>) r.push_back(std::move(rows[i][j]));
      else r.push_back(rows[i][j]);
    }
    g.rows.push_back(std::move(r));
  }
  return g;
}

}  // namespace

Grid trim2(const TextRows& rows) { return trim_rows(rows); }
Grid trim2(TextRows&& rows) { return trim_rows(std::move(rows)); }

TextRows trim(const TextRows& rows) { return trim2(rows).rows; }

bool looks_long(const Grid& grid, bool use_header) {
  // A text has at least as many bytes as code points, so the cheap size test spares counting in
  // short cells.
  for (std::size_t i = use_header ? 1 : 0; i < grid.rows.size(); ++i)
    for (const auto& c : grid.rows[i])
      if (c.size() > LONG_CELL && length(c) > LONG_CELL) return true;
  return false;
}

std::string to_table(const Grid& grid, bool use_header) {
  if (grid.rows.empty()) return "";
  // Row 0 sets the width for the whole table; a shorter row would be filled with empty cells and a
  // longer one cut.
  const std::size_t width = grid.rows[0].size();
  std::size_t size = 0;
  for (const auto& row : grid.rows)
    for (const auto& c : row) size += c.size() + 3;
  std::string out;
  out.reserve(size + grid.rows.size() * 4 + width * 12);
  const auto line = [&](const std::vector<std::string>* cells) {
    out += "| ";
    for (std::size_t j = 0; j < width; ++j) {
      if (j) out += " | ";
      if (cells && j < cells->size()) out += (*cells)[j];
    }
    out += " |\n";
  };
  // A Markdown table must have a header row, so without one a row of empty cells is written and
  // row 0 goes into the body.
  line(use_header ? &grid.rows[0] : nullptr);
  out += "|";
  for (std::size_t j = 0; j < width; ++j) out += j ? "| --- " : " --- ";
  out += "|\n";
  for (std::size_t i = use_header ? 1 : 0; i < grid.rows.size(); ++i) line(&grid.rows[i]);
  return out;
}

std::string to_records(const Grid& grid, bool use_header) {
  if (grid.rows.empty()) return "";
  const std::size_t width = grid.rows[0].size();
  std::vector<std::string> labels;
  if (use_header) labels = grid.rows[0];
  else
    for (std::size_t j = 0; j < width; ++j) labels.push_back(fmt::format("列{}", j + 1));
  std::vector<std::string> elements;
  std::size_t number = 0;
  for (std::size_t i = use_header ? 1 : 0; i < grid.rows.size(); ++i) {
    // Counted before blank rows are skipped, so the numbers follow the row positions: if the third
    // body row is blank, the headings run 1, 2, 4.
    ++number;
    std::vector<std::pair<std::string, std::string>> pairs;
    for (std::size_t j = 0; j < grid.rows[i].size(); ++j)
      if (!grid.rows[i][j].empty()) pairs.emplace_back(j < labels.size() ? labels[j] : "", grid.rows[i][j]);
    if (pairs.empty()) continue;
    // The heading is the first value of at least four code points, since short ones are often mere
    // numbers or codes: "12", "A1", "Report" gives "Report". If all are shorter, the first value
    // stands.
    std::string title = pairs[0].second;
    for (const auto& p : pairs)
      if (length(p.second) >= 4) {
        title = p.second;
        break;
      }
    // A heading must stay on one line. The breaks go before the length is measured, so the cut
    // cannot leave half a "<br>".
    replace_all(title, "<br>", " ");
    if (length(title) > 50) title = head(title, 50) + "…";
    elements.push_back(fmt::format("## {}. {}\n", number, title));
    for (auto& [label, raw] : pairs) {
      std::string value = raw;
      // Outside a table a bar needs no escape; doubled backslashes stay as they are.
      replace_all(value, "\\|", "|");
      // Up to 60 code points without a break fit beside the label; longer or multi-line values get
      // a paragraph of their own below it.
      if (length(value) <= 60 && value.find("<br>") == std::string::npos) {
        elements.push_back(label.empty() ? value + "\n" : "**" + label + "**: " + value + "\n");
      } else {
        if (!label.empty()) elements.push_back("**" + label + "**\n");
        elements.push_back(value + "\n");
      }
    }
    elements.push_back("---\n");
  }
  // Each element already ends in a newline, so the separator adds the blank line that Markdown
  // needs between paragraphs.
  return join(elements, "\n");
}

std::string safe_title(std::string_view title) {
  std::string s(title);
  // INVALID_CHARS is all ASCII, so replacing byte by byte cannot damage a multibyte character.
  for (char& c : s)
    if (INVALID_CHARS.find(c) != std::string_view::npos) c = '_';
  // Trimmed before control characters are replaced, so that a line break at the end disappears
  // instead of turning into "_".
  s = text::trim(s);
  // Control characters (a .xls name may even hold NUL) cannot be part of a file name.
  for (char& c : s)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '_';
  return s.empty() ? "sheet" : s;
}

std::string sheet_document(std::string_view title, std::string_view book_name, std::string_view body) {
  std::string out = fmt::format("# {}\n\n> 出典: {} / シート「{}」\n\n", title, book_name, title);
  out.reserve(out.size() + body.size());
  out.append(body);
  return out;
}

std::string body_text(const Grid& grid, Layout layout, bool use_header) {
  return layout == Layout::list ? to_records(grid, use_header) : to_table(grid, use_header);
}

}  // namespace pennoak::dure2re
