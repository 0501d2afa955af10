/*
 * Copies a formula from left to right and rewrites just the tokens that read as cells, row ranges
 * or column ranges. Quoted runs, brackets and error literals are taken out first, so that letters
 * and digits inside them are not mistaken for references. column_part and row_part read a
 * reference into Parts, moved_col and moved_row write it back shifted, and a nullopt from either
 * writer becomes #REF!.
 */
#include "sheets/formula_shift.h"

#include <cctype>
#include <optional>

#include "sheets/cell_ref.h"

namespace pennoak::sheets {
namespace {

bool is_alpha(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// Bytes from 0x80 up count as name characters, so a UTF-8 name stays in one token instead of being
// cut in the middle.
bool is_name_char(char c) {
  return is_alpha(c) || is_digit(c) || c == '_' || c == '.' || c == '\\' || c == '?' ||
         static_cast<unsigned char>(c) >= 0x80;
}

// One half of a reference: its 1-based number and whether a "$" pins it.
struct Part {
  bool abs = false;
  long value = 0;
};

// "$AB" or "AB": a column of at most three letters.
std::optional<Part> column_part(std::string_view s) {
  Part p;
  std::size_t i = 0;
  if (i < s.size() && s[i] == '$') p.abs = true, ++i;
  if (s.size() - i < 1 || s.size() - i > 3) return std::nullopt;
  for (; i < s.size(); ++i) {
    if (!is_alpha(s[i])) return std::nullopt;
    // Lower case is accepted, but a moved reference is written back in upper case by column_name.
    p.value = p.value * 26 + (std::toupper(static_cast<unsigned char>(s[i])) - 'A' + 1);
  }
  if (p.value > static_cast<long>(MAX_COL)) return std::nullopt;
  return p;
}

std::optional<Part> row_part(std::string_view s) {
  Part p;
  std::size_t i = 0;
  if (i < s.size() && s[i] == '$') p.abs = true, ++i;
  // Seven digits are enough for MAX_ROW, and the cap keeps value small until the range check.
  if (s.size() - i < 1 || s.size() - i > 7) return std::nullopt;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    p.value = p.value * 10 + (s[i] - '0');
  }
  if (p.value < 1 || p.value > static_cast<long>(MAX_ROW)) return std::nullopt;
  return p;
}

// A1-style cell: column part then row part.
std::optional<std::pair<Part, Part>> cell_parts(std::string_view s) {
  // A leading "$" belongs to the column, while a later one stops the letters and goes to the row:
  // "$A$1" splits into "$A" and "$1".
  std::size_t i = s.starts_with('$') ? 1 : 0;
  while (i < s.size() && is_alpha(s[i])) ++i;
  auto c = column_part(s.substr(0, i));
  auto r = row_part(s.substr(i));
  // A defined name such as RATE2024 fails here, since four letters are too many for a column.
  if (!c || !r) return std::nullopt;
  return std::make_pair(*c, *r);
}

std::optional<std::string> moved_col(Part p, long d) {
  // The offset applies to relative parts alone. Column A moved by -1 gives 0, which is off the
  // sheet and yields nullopt.
  long v = p.abs ? p.value : p.value + d;
  if (v < 1 || v > static_cast<long>(MAX_COL)) return std::nullopt;
  return std::string(p.abs ? "$" : "") + column_name(static_cast<std::uint32_t>(v));
}

std::optional<std::string> moved_row(Part p, long d) {
  long v = p.abs ? p.value : p.value + d;
  if (v < 1 || v > static_cast<long>(MAX_ROW)) return std::nullopt;
  return std::string(p.abs ? "$" : "") + std::to_string(v);
}

// The end of the quoted run that starts at f[i] ('"' or '\''), past its closing quote; a
// doubled quote inside stands for one.
std::size_t quoted_end(std::string_view f, std::size_t i) {
  const char q = f[i];
  std::size_t j = i + 1;
  while (j < f.size()) {
    if (f[j] == q) {
      if (j + 1 < f.size() && f[j + 1] == q) {
        j += 2;
        continue;
      }
      break;
    }
    ++j;
  }
  // With no closing quote j is already at the end, and the min keeps the result inside the text.
  return std::min(j + 1, f.size());
}

}  // namespace

std::string shift_formula(std::string_view f, long rows, long cols) {
  std::string out;
  out.reserve(f.size() + 8);
  std::size_t i = 0;
  while (i < f.size()) {
    const char c = f[i];
    if (c == '"' || c == '\'') {  // a string literal or a quoted sheet name: copied as is
      const std::size_t j = quoted_end(f, i);
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '[') {  // structured reference or external book index, nested brackets
      // Depth counting keeps nested references such as Table1[[#All],[Qty]] in one piece; an
      // unclosed bracket copies the rest of the formula.
      int depth = 0;
      std::size_t j = i;
      for (; j < f.size(); ++j) {
        if (f[j] == '\'' && j + 1 < f.size()) {
          ++j;  // escaped character inside a structured reference
          continue;
        }
        if (f[j] == '[') ++depth;
        if (f[j] == ']' && --depth == 0) break;
      }
      j = std::min(j + 1, f.size());
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '#') {  // error literal such as #REF!
      // "/" and "0" are let through for #N/A and #DIV/0!.
      std::size_t j = i + 1;
      while (j < f.size() && (is_alpha(f[j]) || f[j] == '/' || f[j] == '0')) ++j;
      if (j < f.size() && (f[j] == '!' || f[j] == '?')) ++j;
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    if (is_name_char(c) || c == '$') {
      // A whole token: letters, digits, $, and a range tail ":..." when it looks like one.
      std::size_t j = i;
      while (j < f.size() && (is_name_char(f[j]) || f[j] == '$')) ++j;
      std::string_view tok = f.substr(i, j - i);
      // True when the text just written ends in a name character, as after the number in 1E+5A1;
      // the A1 there is a remainder, not a reference.
      const bool prev_name = !out.empty() && (is_name_char(out.back()) || out.back() == '$');
      // Numbers (1.5, 1E+5) are taken whole, the exponent sign included.
      if (is_digit(c) || (c == '.' && j > i + 1)) {
        std::size_t k = j;
        if (k < f.size() && (f[k] == '+' || f[k] == '-') && (f[k - 1] == 'E' || f[k - 1] == 'e') &&
            k + 1 < f.size() && is_digit(f[k + 1])) {
          ++k;
          while (k < f.size() && is_digit(f[k])) ++k;
        }
        // A row range such as 3:5.
        if (k == j && j < f.size() && f[j] == ':' && !prev_name) {
          std::size_t e = j + 1;
          while (e < f.size() && (is_digit(f[e]) || f[e] == '$')) ++e;
          // With rows = 2, 3:5 becomes 5:7. If either side is not a row, the number is copied
          // alone and the colon is handled on a later pass.
          auto a = row_part(tok), b = row_part(f.substr(j + 1, e - j - 1));
          if (a && b) {
            auto ma = moved_row(*a, rows), mb = moved_row(*b, rows);
            out += (ma && mb) ? *ma + ":" + *mb : std::string("#REF!");
            i = e;
            continue;
          }
        }
        out.append(f.substr(i, k - i));
        i = k;
        continue;
      }
      // Must be tested before cell_parts: LOG10( and a sheet called Q1 in Q1!A1 would both read as
      // valid cells. The A1 after the "!" is still shifted, as a token of its own.
      const bool is_func = j < f.size() && f[j] == '(';
      const bool is_sheet = j < f.size() && f[j] == '!';
      if (prev_name || is_func || is_sheet) {
        out.append(tok);
        i = j;
        continue;
      }
      if (auto cell = cell_parts(tok)) {
        auto mc = moved_col(cell->first, cols);
        auto mr = moved_row(cell->second, rows);
        // B$3 moved by 2 rows and 1 column becomes C$3.
        out += (mc && mr) ? *mc + *mr : std::string("#REF!");
        i = j;
        continue;
      }
      // A column range such as A:C or $A:$C.
      if (j < f.size() && f[j] == ':') {
        std::size_t e = j + 1;
        while (e < f.size() && (is_alpha(f[e]) || f[e] == '$')) ++e;
        auto a = column_part(tok), b = column_part(f.substr(j + 1, e - j - 1));
        // A name character after the tail means it is no bare column: in A:C5 the "A" is copied as
        // is and C5 is shifted as a cell later.
        if (a && b && (e >= f.size() || !is_name_char(f[e]))) {
          auto ma = moved_col(*a, cols), mb = moved_col(*b, cols);
          out += (ma && mb) ? *ma + ":" + *mb : std::string("#REF!");
          i = e;
          continue;
        }
      }
      // Whatever matched nothing, such as a defined name or TRUE, stays unchanged.
      out.append(tok);
      i = j;
      continue;
    }
    // Operators, "!" and the colon between two cells pass through here, so A1:C2 is shifted as two
    // separate cells.
    out.push_back(c);
    ++i;
  }
  return out;
}

}  // namespace pennoak::sheets
