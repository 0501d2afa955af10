#pragma once
// Number formats: which cells hold dates or times, and the calendar behind a serial number.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pennoak::sheets {

enum class FormatKind : std::uint8_t {
  number,    // everything else
  date,      // a date, date-time or time of day
  duration,  // elapsed time ([h]:mm and the like)
};

struct NumberFormat {
  std::uint32_t id = 0;
  std::string code;  // "" for a built-in format without a code of its own in the file
  FormatKind kind = FormatKind::number;
};

// The built-in format ids that show dates or times, the Japanese ones (27 to 36, 50 to 58)
// included.
FormatKind builtin_format_kind(std::uint32_t id);
// A custom format code: date/time tokens (d m y h s) outside quotes, brackets and escapes,
// judged on the first section only; an elapsed-time bracket ([h], [mm], [ss]) makes it a
// duration.
FormatKind format_code_kind(std::string_view code);

// A serial number read in a workbook's date system. `time_of_day` is set for serials in
// [0, 1): they carry no date.
struct SerialDate {
  int year = 0, month = 0, day = 0;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
  bool time_of_day = false;
  bool date_only = false;  // an ISO text without a time part
};
// Rounded to the millisecond; the 1900 system's phantom 29 February 1900 is stepped over
// as the spreadsheet programs do. nullopt outside the years 1 to 9999 (or not finite).
std::optional<SerialDate> from_serial(double serial, bool date1904);
// The ISO 8601 text of a date cell: "2024-01-15" (date_only), "09:30:00" (time_of_day) or
// "2024-01-15T09:30:00" with optional fraction and zone (the zone is not applied). nullopt
// for anything else or an impossible date or time.
std::optional<SerialDate> parse_iso_date(std::string_view text);

}  // namespace pennoak::sheets
