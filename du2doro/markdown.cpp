// Markdown pipe tables and the typing of one written cell.
#include <charconv>
#include <cmath>

#include "common/text.h"
#include "du2doro/du2doro.h"
#include "sheets/cell_ref.h"

namespace pennoak::du2doro {
namespace {

using text::is_space;

// The code points of every Unicode digit zero; each block holds the ten digits in order.
constexpr char32_t DIGIT_ZEROS[] = {
    0x30,    0x660,   0x6f0,   0x7c0,   0x966,   0x9e6,   0xa66,   0xae6,   0xb66,   0xbe6,   0xc66,
    0xce6,   0xd66,   0xde6,   0xe50,   0xed0,   0xf20,   0x1040,  0x1090,  0x17e0,  0x1810,  0x1946,
    0x19d0,  0x1a80,  0x1a90,  0x1b50,  0x1bb0,  0x1c40,  0x1c50,  0xa620,  0xa8d0,  0xa900,  0xa9d0,
    0xa9f0,  0xaa50,  0xabf0,  0xff10,  0x104a0, 0x10d30, 0x11066, 0x110f0, 0x11136, 0x111d0, 0x112f0,
    0x11450, 0x114d0, 0x11650, 0x116c0, 0x11730, 0x118e0, 0x11950, 0x11c50, 0x11d50, 0x11da0, 0x16a60,
    0x16ac0, 0x16b50, 0x1d7ce, 0x1d7d8, 0x1d7e2, 0x1d7ec, 0x1d7f6, 0x1e140, 0x1e2f0, 0x1e950, 0x1fbf0};

// Gives 0 to 9 for a digit of a listed script and -1 for anything else. The full-width three is
// U+FF13, so the zero at 0xff10 gives 3. Numbers, dates and times go through here, so they are
// typed alike in each of these scripts.
int digit_value(char32_t cp) {
  for (char32_t z : DIGIT_ZEROS)
    if (cp >= z && cp < z + 10) return static_cast<int>(cp - z);
  return -1;
}

// Invalid bytes are replaced before decoding, so the parsers can index whole characters. A
// non-ASCII digit takes several bytes and could not be tested byte by byte.
std::u32string code_points(std::string_view s) {
  const std::string valid = text::utf8_replace(s);
  std::u32string out;
  std::size_t i = 0;
  while (i < valid.size()) out.push_back(text::next_code_point(valid, i));
  return out;
}

// A run of at least `min` and at most `max` digits at `i`; its value, or -1.
long digits(const std::u32string& s, std::size_t& i, std::size_t min, std::size_t max) {
  long v = 0;
  std::size_t n = 0;
  // The run stops at max without looking further: "12345" with max 4 gives 1234 and leaves i on
  // the 5, which the caller must then reject. On -1 the index may already have moved, so callers
  // give up instead of trying again from i.
  while (i < s.size() && n < max) {
    const int d = digit_value(s[i]);
    if (d < 0) break;
    v = v * 10 + d;
    ++i;
    ++n;
  }
  return n >= min ? v : -1;
}

// "h:mm" or "h:mm:ss" from `i` to the end, a valid time of day, into t.
bool clock(const std::u32string& s, std::size_t i, Typed& t) {
  const long hh = digits(s, i, 1, 2);
  if (hh < 0 || i >= s.size() || s[i] != ':') return false;
  ++i;
  const long mm = digits(s, i, 2, 2);
  if (mm < 0) return false;
  long ss = 0;
  if (i < s.size()) {
    if (s[i] != ':') return false;
    ++i;
    ss = digits(s, i, 2, 2);
    if (ss < 0 || i != s.size()) return false;
  }
  // Digit counts alone let "24:00" and "9:75" through, so the ranges are tested here. t is written
  // only after this, so a failed parse leaves its time fields as they were.
  if (hh > 23 || mm > 59 || ss > 59) return false;
  t.hour = static_cast<int>(hh);
  t.minute = static_cast<int>(mm);
  t.second = static_cast<int>(ss);
  return true;
}

bool valid_date(long y, long m, long d) {
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  static const int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // By this rule 2000 and 2024 have a 29 February, while 1900 does not.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= DAYS[m - 1] + (m == 2 && leap ? 1 : 0);
}

// "^\|?\s*:?-{2,}:?\s*(\|\s*:?-{2,}:?\s*)*\|?$"
bool is_separator(std::string_view line) {
  const std::u32string s = code_points(line);
  std::size_t i = 0;
  // Reads one column's dashes with optional colons and spaces. Two dashes are the least: ":--:"
  // passes, "|-|" does not. It moves k even when it fails, which is why the loop below works on a
  // copy of i.
  const auto cell = [&](std::size_t& k) {
    while (k < s.size() && is_space(s[k])) ++k;
    if (k < s.size() && s[k] == ':') ++k;
    std::size_t dashes = 0;
    while (k < s.size() && s[k] == '-') ++k, ++dashes;
    if (dashes < 2) return false;
    if (k < s.size() && s[k] == ':') ++k;
    while (k < s.size() && is_space(s[k])) ++k;
    return true;
  };
  if (i < s.size() && s[i] == '|') ++i;
  if (!cell(i)) return false;
  while (i < s.size() && s[i] == '|') {
    std::size_t k = i + 1;
    // A pipe with no dashes after it is accepted only as the closing pipe, the last character of
    // the line. The callers trim the line first, so trailing blanks do not spoil this test.
    if (!cell(k)) return i + 1 == s.size();
    i = k;
  }
  return i == s.size();
}

// "^(#{1,6})\s+(.+?)\s*#*$": the heading's text, or nullopt.
std::optional<std::string> heading(std::string_view line) {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  if (hashes < 1 || hashes > 6) return std::nullopt;
  std::size_t i = hashes, after = hashes;
  bool space = false;
  while (i < line.size()) {
    std::size_t k = i;
    const char32_t cp = text::next_code_point(line, k);
    if (!is_space(cp)) break;
    i = k;
    space = true;
  }
  after = i;
  // Blank space must follow the hashes and text must follow that, so "#tag" and a bare "##" are
  // ordinary lines.
  if (!space || after >= line.size()) return std::nullopt;
  std::string rest(line.substr(after));
  // Closing hashes are cut, then the blanks before them: "## Totals ##" gives "Totals".
  std::size_t end = rest.size();
  while (end > 0 && rest[end - 1] == '#') --end;
  std::string body = text::trim(rest.substr(0, end));
  if (body.empty()) body = rest.substr(0, 1);  // ".+?" takes at least one character
  return text::trim(body);
}


}  // namespace

std::vector<std::string> split_row(std::string_view line) {
  // The outer pipes go first, so "| a | b |" gives two cells and not four. A closing "\|" belongs
  // to the last cell and stays. Cells are returned trimmed but still escaped; unescape undoes that
  // later. An empty line gives one empty cell.
  std::string s = text::trim(line);
  if (!s.empty() && s.front() == '|') s.erase(0, 1);
  if (!s.empty() && s.back() == '|' && !s.ends_with("\\|")) s.pop_back();
  std::vector<std::string> cells;
  std::string cur;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Copying the pair in one step hides an escaped pipe from the test below: "a\|b | c" splits
    // into "a\|b" and "c".
    if (s[i] == '\\' && i + 1 < s.size()) {
      // Keep the escape with the character after it (a whole UTF-8 sequence).
      std::size_t k = i + 1;
      text::next_code_point(s, k);
      cur.append(s, i, k - i);
      i = k - 1;
      continue;
    }
    if (s[i] == '|') {
      cells.push_back(text::trim(cur));
      cur.clear();
      continue;
    }
    cur.push_back(s[i]);
  }
  cells.push_back(text::trim(cur));
  return cells;
}

std::vector<Table> parse_tables(std::string_view input) {
  std::string doc;
  doc.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    // CR LF and a lone CR both become one LF, so line numbers count the same for each style of
    // line ending.
    if (input[i] == '\r') {
      doc.push_back('\n');
      if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
    } else {
      doc.push_back(input[i]);
    }
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = doc.find('\n', start);
    lines.push_back(doc.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  std::vector<Table> out;
  std::string current;
  bool code = false;
  std::size_t i = 0;
  while (i < lines.size()) {
    const std::string s = text::trim(lines[i]);
    // Fences are tested before headings and tables, so a "#" line or a sample table inside a code
    // block neither sets a title nor is collected. A fence that is never closed hides the rest of
    // the text.
    if (s.starts_with("```") || s.starts_with("~~~")) {
      code = !code;
      ++i;
      continue;
    }
    if (code) {
      ++i;
      continue;
    }
    if (auto h = heading(s)) {
      current = *h;
      ++i;
      continue;
    }
    // A row starts a table only when a separator line is directly below it; otherwise it is passed
    // over like plain text.
    if (s.starts_with("|") && i + 1 < lines.size() && is_separator(text::trim(lines[i + 1]))) {
      Table t;
      t.title = current;
      t.line = i + 1;
      t.head = split_row(s);
      std::size_t k = i + 2;
      for (; k < lines.size(); ++k) {
        const std::string b = text::trim(lines[k]);
        if (!b.starts_with("|")) break;
        std::vector<std::string> row = split_row(b);
        // Short rows are filled with empty cells and surplus cells are dropped: under three header
        // cells, "| a |" becomes "a", "", "". Users of the table can therefore index a row by
        // header column.
        row.resize(t.head.size());
        t.rows.push_back(std::move(row));
      }
      out.push_back(std::move(t));
      // Scanning resumes on the line that ended the table, not after it, because that line may be
      // a heading or a fence.
      i = k;
      continue;
    }
    ++i;
  }
  return out;
}

std::string unescape(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, 4) == "<br>" || text.substr(i, 4) == "<BR>") {
      s.push_back('\n');
      i += 4;
    } else if (text.substr(i, 5) == "<br/>") {
      s.push_back('\n');
      i += 5;
    } else {
      s.push_back(text[i++]);
    }
  }
  std::string out;
  out.reserve(s.size());
  // One pass from left to right, so a character already used as an escape's second half cannot
  // start another. Two backslashes and a pipe become one backslash and a pipe. Other pairs, such
  // as "\n", keep both characters.
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '|')) {
      out.push_back(s[i + 1]);
      ++i;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

TextGrid table_grid(const Table& table, bool use_header) {
  TextGrid g;
  g.reserve(table.rows.size() + 1);
  if (use_header) g.push_back(table.head);
  for (const auto& r : table.rows) g.push_back(r);
  return g;
}

std::string col_letter(std::size_t n) { return sheets::column_name(static_cast<std::uint32_t>(n)); }

std::optional<Number> as_number(std::string_view raw) {
  const std::u32string s = code_points(text::trim(raw));
  std::size_t i = 0;
  const bool negative = i < s.size() && s[i] == '-';
  if (negative) ++i;
  const std::size_t int_start = i;
  // The digits are rebuilt in ASCII because std::from_chars reads no others. Signs other than "-",
  // separators and exponents are not accepted, so "+5", "1,000" and "1e5" stay text.
  std::string ascii = negative ? "-" : "";
  while (i < s.size() && digit_value(s[i]) >= 0) ascii.push_back(static_cast<char>('0' + digit_value(s[i++])));
  const std::size_t int_digits = i - int_start;
  if (int_digits == 0) return std::nullopt;
  bool point = false;
  if (i < s.size() && s[i] == '.') {
    point = true;
    ascii.push_back('.');
    const std::size_t f0 = ++i;
    while (i < s.size() && digit_value(s[i]) >= 0) ascii.push_back(static_cast<char>('0' + digit_value(s[i++])));
    if (i == f0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // "007" is a code, not seven; "0" and "0.5" are numbers.
  const std::size_t unsigned_len = s.size() - int_start;
  // The sign is not counted, so "-05" is refused just as "05" is, while "-0.5" passes because the
  // point is in second place.
  if (unsigned_len > 1 && s[int_start] == '0' && !(s.size() > int_start + 1 && s[int_start + 1] == '.'))
    return std::nullopt;
  Number n;
  if (!point) {
    if (int_digits > 15) return std::nullopt;  // 16-digit codes stay text
    // At most 15 digits fit both std::int64_t and a double exactly, so the conversion cannot
    // overflow and n.real equals n.integer.
    n.integral = true;
    std::from_chars(ascii.data(), ascii.data() + ascii.size(), n.integer);
    n.real = static_cast<double>(n.integer);
    return n;
  }
  auto [p, ec] = std::from_chars(ascii.data(), ascii.data() + ascii.size(), n.real);
  if (ec != std::errc() && ec != std::errc::result_out_of_range) return std::nullopt;
  if (!std::isfinite(n.real)) return std::nullopt;
  return n;
}

std::optional<Typed> as_datetime(std::string_view raw) {
  const std::u32string s = code_points(raw);
  std::size_t i = 0;
  // The year needs four digits, month and day one or two, so "2024-3-5" is read but "24-03-05" is
  // not.
  const long y = digits(s, i, 4, 4);
  if (y < 0 || i >= s.size() || s[i] != '-') return std::nullopt;
  ++i;
  const long m = digits(s, i, 1, 2);
  if (m < 0 || i >= s.size() || s[i] != '-') return std::nullopt;
  ++i;
  const long d = digits(s, i, 1, 2);
  if (d < 0) return std::nullopt;
  Typed t;
  t.kind = Typed::Kind::datetime;
  if (i == s.size()) {
    if (!valid_date(y, m, d)) return std::nullopt;
  } else {
    if (s[i] != ' ' && s[i] != 'T') return std::nullopt;
    if (!valid_date(y, m, d) || !clock(s, i + 1, t)) return std::nullopt;
  }
  t.year = static_cast<int>(y);
  t.month = static_cast<int>(m);
  t.day = static_cast<int>(d);
  // The number format follows the value: "2024-03-05 00:00" is shown as a date alone, "2024-03-05
  // 09:30" with its time.
  t.format = t.hour == 0 && t.minute == 0 ? "yyyy-mm-dd" : "yyyy-mm-dd hh:mm";
  return t;
}

std::optional<Typed> as_time(std::string_view raw) {
  Typed t;
  if (!clock(code_points(raw), 0, t)) return std::nullopt;
  t.kind = Typed::Kind::time;
  t.format = "hh:mm";
  return t;
}

// What the cell held before decides how the new text is read. "12" becomes an integer in an empty
// or numeric cell but stays text in a cell that held text, so codes in a text column are not
// turned into numbers.
Typed to_value(std::string_view raw, const dure2re::Value* sample) {
  Typed v;
  const std::string t = text::trim(unescape(raw));
  if (t.empty()) return v;
  const auto text_value = [&] {
    Typed x;
    x.kind = Typed::Kind::text;
    x.text = t;
    return x;
  };
  const auto number_value = [&](const Number& n) {
    Typed x;
    x.kind = n.integral ? Typed::Kind::integer : Typed::Kind::real;
    x.integer = n.integer;
    x.real = n.real;
    return x;
  };
  if (sample && std::holds_alternative<std::monostate>(*sample)) sample = nullptr;
  if (sample) {
    // A formula's text says nothing about the type of its result, so such a cell is typed as if it
    // had been empty.
    if (const auto* s = std::get_if<std::string>(sample); s && s->starts_with("=")) sample = nullptr;
  }
  // Upper-case TRUE and FALSE become booleans whatever the cell held, text included. Other input
  // for a boolean cell falls through to the number test below.
  if ((sample && std::holds_alternative<bool>(*sample)) || t == "TRUE" || t == "FALSE") {
    if (t == "TRUE" || t == "FALSE") {
      v.kind = Typed::Kind::boolean;
      v.boolean = t == "TRUE";
      return v;
    }
  }
  // With nothing to go by, a number is tried first, then a date. A bare "9:30" stays text here,
  // since as_time is used only where the cell held a time.
  if (!sample) {
    if (auto n = as_number(t)) return number_value(*n);
    if (auto d = as_datetime(t)) return *d;
    return text_value();
  }
  if (std::holds_alternative<dure2re::DateTime>(*sample) || std::holds_alternative<dure2re::Date>(*sample)) {
    if (auto d = as_datetime(t)) return *d;
    return text_value();
  }
  if (std::holds_alternative<dure2re::TimeOfDay>(*sample)) {
    if (auto d = as_time(t)) return *d;
    return text_value();
  }
  if (std::holds_alternative<std::int64_t>(*sample) || std::holds_alternative<double>(*sample) ||
      std::holds_alternative<bool>(*sample)) {
    if (auto n = as_number(t)) return number_value(*n);
    return text_value();
  }
  return text_value();
}

}  // namespace pennoak::du2doro
