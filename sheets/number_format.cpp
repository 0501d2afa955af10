/*
 * Tells whether a number format means a date, a duration or a plain number, and builds SerialDate
 * values from worksheet serials or ISO text. The kind comes from a built-in id or from scanning a
 * format code. from_serial splits a serial into whole days and milliseconds and passes the days to
 * civil_from_days, while parse_iso_date reads and range-checks each field itself. Both answer
 * nullopt for input they cannot represent.
 */
#include "sheets/number_format.h"

#include <cmath>

namespace pennoak::sheets {

FormatKind builtin_format_kind(std::uint32_t id) {
  if ((id >= 14 && id <= 22) || (id >= 27 && id <= 36) || id == 45 || id == 47 || (id >= 50 && id <= 58))
    return FormatKind::date;
  if (id == 46) return FormatKind::duration;
  return FormatKind::number;
}

namespace {

// True for one repeated letter, as in [h] or [mm]. Setting bit 0x20 folds ASCII case. Other
// brackets, such as [Red], are skipped by the caller.
bool is_elapsed(std::string_view inside) {
  if (inside.empty()) return false;
  const char c = static_cast<char>(inside[0] | 0x20);
  if (c != 'h' && c != 'm' && c != 's') return false;
  for (char x : inside)
    if (static_cast<char>(x | 0x20) != c) return false;
  return true;
}

}  // namespace

FormatKind format_code_kind(std::string_view code) {
  bool date = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == ';') break;  // only the first section decides
    if (c == '"') {
      // Quoted text is skipped so that the "d" in 0"days" does not make a date; an unclosed quote
      // ends the scan with what was found so far.
      const auto end = code.find('"', i + 1);
      if (end == std::string_view::npos) break;
      i = end;
    } else if (c == '\\' || c == '_' || c == '*') {
      ++i;  // the next character is literal (or padding)
    } else if (c == '[') {
      const auto end = code.find(']', i + 1);
      if (end == std::string_view::npos) break;
      // Returns at once, so an elapsed part wins over date letters seen earlier. For the same
      // reason the scan goes on after finding one of those.
      if (is_elapsed(code.substr(i + 1, end - i - 1))) return FormatKind::duration;
      i = end;
    } else {
      const char l = static_cast<char>(c | 0x20);
      if (l == 'd' || l == 'm' || l == 'y' || l == 'h' || l == 's') date = true;
    }
  }
  return date ? FormatKind::date : FormatKind::number;
}

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  // Counts from 0000-03-01 instead, so the leap day comes last in each counted year. An era is 400
  // years, or 146097 days.
  z += 719468;
  // Division truncates toward zero, so negative days are lowered first to round down.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // Month 0 is March here, so January and February are 10 and 11 and belong to the next calendar
  // year, hence the extra 1 below.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2 ? 1 : 0));
}

}  // namespace

std::optional<SerialDate> from_serial(double serial, bool date1904) {
  // The bound also keeps the casts to integers in range; the exact year limit is checked after
  // conversion.
  if (!std::isfinite(serial) || std::fabs(serial) > 4e6) return std::nullopt;
  // Flooring keeps the time of day positive: -0.25 becomes day -1 at 18:00.
  double whole = std::floor(serial);
  const double fraction = serial - whole;
  std::int64_t ms = std::llround(fraction * 86400000.0);
  // Rounding can fill the whole day: 0.999999999 gives 86400000 ms, which must carry into the next
  // day or the hour would be 24.
  if (ms >= 86400000) {
    whole += 1;
    ms -= 86400000;
  }
  SerialDate out;
  out.time_of_day = serial >= 0 && serial < 1 && whole == 0;
  // Day 0 of the 1900 system is 1899-12-30 (so that day 61 is 1 March 1900); below 60 the
  // phantom 29 February shifts every serial by one, day 0 and the times of day on it included
  // (they all fall on 1899-12-31, "1900-01-00").
  std::int64_t days = static_cast<std::int64_t>(whole);
  std::int64_t epoch = date1904 ? -24107 /* 1904-01-01 */ : -25569 /* 1899-12-30 */;
  // Serial 1 gives 1900-01-01 and 59 gives 1900-02-28; from 61 on no correction is needed.
  if (!date1904 && serial >= 0 && serial < 60) days += 1;
  civil_from_days(epoch + days, out.year, out.month, out.day);
  if (out.year < 1 || out.year > 9999) return std::nullopt;
  out.hour = static_cast<int>(ms / 3600000);
  out.minute = static_cast<int>(ms / 60000 % 60);
  out.second = static_cast<int>(ms / 1000 % 60);
  out.microsecond = static_cast<int>(ms % 1000) * 1000;
  return out;
}

namespace {

// Reads exactly n digits and checks the length first; on failure `out` may hold a partial value,
// so callers must discard it.
bool digits_at(std::string_view s, std::size_t i, std::size_t n, int& out) {
  if (i + n > s.size()) return false;
  out = 0;
  for (std::size_t k = i; k < i + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    out = out * 10 + (s[k] - '0');
  }
  return true;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month must already be 1 to 12, as it indexes the table; parse_iso_date tests it earlier in
  // the same condition.
  return m == 2 && leap(y) ? 29 : DAYS[m - 1];
}

// "HH:MM[:SS[.fff...]]" at `i`; `i` moves past it.
bool parse_time(std::string_view s, std::size_t& i, SerialDate& d) {
  if (!digits_at(s, i, 2, d.hour) || i + 2 >= s.size() || s[i + 2] != ':' || !digits_at(s, i + 3, 2, d.minute))
    return false;
  i += 5;
  if (i < s.size() && s[i] == ':') {
    if (!digits_at(s, i + 1, 2, d.second)) return false;
    i += 3;
    if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
      ++i;
      int scale = 100000;
      const std::size_t start = i;
      // Digits weigh 100000, 10000 and so on, so ".25" adds 250000 microseconds. After six digits
      // scale is 0 and the rest are consumed but ignored.
      for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, scale /= 10)
        if (scale > 0) d.microsecond += (s[i] - '0') * scale;
      if (i == start) return false;
    }
  }
  return d.hour < 24 && d.minute < 60 && d.second < 60;
}

// "Z", "+09:00", "-0500" or nothing, up to the end.
bool zone_then_end(std::string_view s, std::size_t i) {
  // The offset is checked for form and range but not applied: the time stays as written.
  if (i == s.size()) return true;
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  if (s[i] != '+' && s[i] != '-') return false;
  int h = 0, m = 0;
  if (!digits_at(s, i + 1, 2, h)) return false;
  std::size_t k = i + 3;
  if (k < s.size() && s[k] == ':') ++k;
  return digits_at(s, k, 2, m) && k + 2 == s.size() && h < 24 && m < 60;
}

}  // namespace

std::optional<SerialDate> parse_iso_date(std::string_view s) {
  SerialDate d;
  std::size_t i = 0;
  // A colon at the third character marks a time without a date, since a date has a year digit
  // there.
  if (s.size() >= 3 && s[2] == ':') {
    d.time_of_day = true;
    if (!parse_time(s, i, d) || !zone_then_end(s, i)) return std::nullopt;
    return d;
  }
  if (!digits_at(s, 0, 4, d.year) || s.size() < 10 || s[4] != '-' || s[7] != '-' || !digits_at(s, 5, 2, d.month) ||
      !digits_at(s, 8, 2, d.day))
    return std::nullopt;
  if (d.year < 1 || d.month < 1 || d.month > 12 || d.day < 1 || d.day > days_in_month(d.year, d.month))
    return std::nullopt;
  i = 10;
  if (i == s.size()) {
    // Keeps a bare date distinct from the same day with an explicit 00:00.
    d.date_only = true;
    return d;
  }
  if (s[i] != 'T' && s[i] != 't' && s[i] != ' ') return std::nullopt;
  ++i;
  if (!parse_time(s, i, d) || !zone_then_end(s, i)) return std::nullopt;
  return d;
}

}  // namespace pennoak::sheets
