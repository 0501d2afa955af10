// Sheet records from the spreadsheet facility.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <functional>
#include <optional>
#include <type_traits>

#include "common/failure.h"
#include "dure2re/cell_pipe.h"
#include "dure2re/dure2re.h"
#include "sheets/workbook_reader.h"
#include "sheets/xls_reader.h"

namespace pennoak::dure2re {
namespace {

// Cells (and rows) held for one workbook. Beyond this the workbook is refused rather than
// letting a hostile file take all memory; 8 times the largest workbook we measure with.
constexpr std::size_t MAX_SLOTS = 4'000'000;
// Cell visits spent on clearing merged ranges.
constexpr std::size_t MAX_MERGE_WORK = 64'000'000;

// Cell text held for one workbook, shared strings counted at every cell that shows them.
constexpr std::size_t MAX_TEXT = 256ull << 20;

class Budget {
 public:
  explicit Budget(const std::string& path) : path_(path) {}
  void take(std::size_t n) {
    used_ += n;
    if (used_ > MAX_SLOTS)
      throw Refusal(fmt::format("ブックが大きすぎるため、変換をやめました（セル {} 個まで）。\n\n{}", MAX_SLOTS, path_));
  }
  void take_text(std::size_t bytes) {
    text_ += bytes;
    if (text_ > MAX_TEXT)
      throw Refusal(fmt::format("ブックの文字が多すぎるため、変換をやめました（セルの文字 {} MB まで）。\n\n{}",
                                MAX_TEXT >> 20, path_));
  }

 private:
  const std::string& path_;
  std::size_t used_ = 0;
  std::size_t text_ = 0;
};

std::size_t text_size(const Value& v) {
  const auto* text = std::get_if<std::string>(&v);
  return text ? text->size() : 0;
}
std::size_t text_size(const std::string& s) { return s.size(); }

// Cells are held as values (sheet records) or already as their texts (TextSheet).
template <class Slot>
void place(std::vector<std::vector<Slot>>& rows, sheets::CellRef ref, Slot v, Budget& budget) {
  if (rows.size() < ref.row) {
    budget.take(ref.row - rows.size());
    rows.resize(ref.row);
  }
  auto& row = rows[ref.row - 1];
  // Rows tend to be as wide as the one before: one allocation instead of one per doubling.
  if (row.empty() && ref.row >= 2) row.reserve(std::max<std::size_t>(ref.col, rows[ref.row - 2].size()));
  if (row.size() < ref.col) {
    budget.take(ref.col - row.size());
    row.resize(ref.col);
  }
  budget.take_text(text_size(v));
  row[ref.col - 1] = std::move(v);
}

template <class Slot>
Slot to_slot(Value&& v) {
  if constexpr (std::is_same_v<Slot, Value>) return std::move(v);
  else return take_cell_text(std::move(v));
}

Value date_value(const sheets::SerialDate& d, bool always_datetime) {
  if (d.time_of_day && !always_datetime) return TimeOfDay{d.hour, d.minute, d.second, d.microsecond};
  return DateTime{d.year, d.month, d.day, d.hour, d.minute, d.second, d.microsecond};
}

// Elapsed time as hours and minutes ("36:00"), seconds dropped as for times of day; nullopt
// when the minutes are past what a double counts exactly (the cell then shows its number).
std::optional<std::string> duration_text(double days) {
  const double minutes = std::floor(std::fabs(days) * 1440.0 + 1e-6);
  if (!(minutes < 9007199254740992.0)) return std::nullopt;  // 2^53, also NaN
  const auto m = static_cast<long long>(minutes);
  return fmt::format("{}{}:{:02d}", days < 0 ? "-" : "", m / 60, m % 60);
}

Value iso_value(std::string& text) {
  const auto d = sheets::parse_iso_date(text);
  if (!d) return std::move(text);  // not a date after all: shown as written
  if (d->date_only) return Date{d->year, d->month, d->day};
  if (d->time_of_day) return TimeOfDay{d->hour, d->minute, d->second, d->microsecond};
  return DateTime{d->year, d->month, d->day, d->hour, d->minute, d->second, d->microsecond};
}

bool is_integer_text(std::string_view raw) {
  if (raw.empty() || raw.size() > INTEGER_TEXT_MAX) return false;
  for (std::size_t i = 0; i < raw.size(); ++i)
    if (!(raw[i] >= '0' && raw[i] <= '9') && !(i == 0 && raw[i] == '-' && raw.size() > 1)) return false;
  return true;
}

Value xlsx_value(sheets::Cell& c, const sheets::WorkbookReader& wb) {
  switch (c.type) {
    case sheets::CellType::text:
      if (!c.text.empty()) return std::move(c.text);
      break;
    case sheets::CellType::error: return std::move(c.text);
    case sheets::CellType::date: return iso_value(c.text);
    case sheets::CellType::boolean: return c.number != 0;
    case sheets::CellType::number: {
      const auto& nf = wb.number_format(c.style);
      if (nf.kind == sheets::FormatKind::date) {
        if (auto d = sheets::from_serial(c.number, wb.date1904())) return date_value(*d, false);
      } else if (nf.kind == sheets::FormatKind::duration) {
        if (auto text = duration_text(c.number)) return std::move(*text);
      }
      if (is_integer_text(c.raw)) {
        std::int64_t v = 0;
        std::from_chars(c.raw.data(), c.raw.data() + c.raw.size(), v);  // at most 18 digits: fits
        return v;
      }
      return c.number;
    }
    case sheets::CellType::blank: break;
  }
  // No saved value: a formula shows as its text.
  if (!c.formula.empty()) return "=" + c.formula;
  return std::monostate{};
}

template <class Slot>
void clear_merged(std::vector<std::vector<Slot>>& rows, const std::vector<sheets::CellRange>& merged,
                  const std::string& path) {
  std::size_t work = 0;
  for (const auto& m : merged) {
    const std::size_t last_row = std::min<std::size_t>(m.last.row, rows.size());
    for (std::size_t r = m.first.row; r <= last_row; ++r) {
      auto& row = rows[r - 1];
      const std::size_t last_col = std::min<std::size_t>(m.last.col, row.size());
      work += 1 + (last_col >= m.first.col ? last_col - m.first.col : 0);
      if (work > MAX_MERGE_WORK)
        throw Refusal("結合セルの指定が多すぎるため、ブックを読めませんでした。\n\n" + path);
      for (std::size_t c = m.first.col; c <= last_col; ++c)
        if (r != m.first.row || c != m.first.col) row[c - 1] = Slot{};
    }
  }
}

template <class SheetOf>
void load_each(const std::string& path, const std::function<void(SheetOf&&)>& each) {
  using Slot = typename decltype(SheetOf::rows)::value_type::value_type;
  sheets::WorkbookReader wb(path);
  Budget budget(path);
  for (std::size_t i = 0; i < wb.sheets().size(); ++i) {
    const auto& info = wb.sheets()[i];
    if (info.kind != sheets::SheetKind::worksheet) continue;
    SheetOf s;
    s.title = info.name;
    s.visible = info.state == sheets::SheetState::visible;
    // Shared-string cells are filled in once the strings, read meanwhile on a second
    // thread, are there.
    std::vector<std::pair<sheets::CellRef, std::uint32_t>> pending;
    CellPipe pipe([&](sheets::Cell& c) {
      if (c.shared != sheets::Cell::NO_SHARED) {
        if (!c.formula.empty()) {
          c.text = wb.shared_text(i, c.ref, c.shared);
        } else {
          place(s.rows, c.ref, Slot{}, budget);
          pending.emplace_back(c.ref, c.shared);
          return;
        }
      }
      Value v = xlsx_value(c, wb);
      if (!std::holds_alternative<std::monostate>(v)) place(s.rows, c.ref, to_slot<Slot>(std::move(v)), budget);
    });
    sheets::SheetTail tail;
    try {
      tail = wb.read_sheet_deferred(i, [&](sheets::Cell& c) {
        drop_unread(c);
        return pipe.put(c);
      });
    } catch (...) {
      pipe.finish();  // a failure at a cell read earlier comes first
      throw;
    }
    pipe.finish();
    for (const auto& [ref, index] : pending) {
      const std::string_view text = wb.shared_text(i, ref, index);
      budget.take_text(text.size());
      Slot& slot = s.rows[ref.row - 1][ref.col - 1];
      if (text.empty()) slot = Slot{};
      else slot = to_slot<Slot>(Value(std::string(text)));
    }
    std::vector<std::pair<sheets::CellRef, std::uint32_t>>().swap(pending);
    clear_merged(s.rows, tail.merged, path);
    each(std::move(s));
  }
}

}  // namespace

void load_xlsx_each(const std::string& path, const std::function<void(Sheet&&)>& each) { load_each(path, each); }

void load_xlsx_texts_each(const std::string& path, const std::function<void(TextSheet&&)>& each) {
  load_each(path, each);
}

std::vector<Sheet> load_xlsx(const std::string& path) {
  std::vector<Sheet> out;
  load_xlsx_each(path, [&](Sheet&& s) { out.push_back(std::move(s)); });
  return out;
}

std::vector<Sheet> load_xls(const std::string& path) {
  std::vector<Sheet> out;
  Budget budget(path);
  const auto book = sheets::read_xls(path, [&](const sheets::XlsBook& book, std::size_t index, const sheets::Cell& c) {
    Value v;
    switch (c.type) {
      case sheets::CellType::text:
        if (!c.text.empty()) v = c.text;
        break;
      case sheets::CellType::error: v = std::string("#ERR"); break;
      case sheets::CellType::boolean: v = c.number != 0; break;
      case sheets::CellType::number:
        v = c.number;
        if (book.kind_of(c.style) != sheets::FormatKind::number)
          if (auto d = sheets::from_serial(c.number, book.date1904)) v = date_value(*d, true);
        break;
      case sheets::CellType::date:  // not in this format
      case sheets::CellType::blank: break;
    }
    if (std::holds_alternative<std::monostate>(v)) {
      budget.take(1);  // formatted blanks cost time, if not memory
      return true;
    }
    while (out.size() <= index) out.emplace_back();
    place(out[index].rows, c.ref, std::move(v), budget);
    return true;
  });
  // `out` is indexed by sheet position so far; keep the worksheets, in order, with their titles.
  out.resize(book.sheets.size());
  std::vector<Sheet> sheets_out;
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    if (book.sheets[i].kind != sheets::SheetKind::worksheet) continue;
    out[i].title = book.sheets[i].name;
    out[i].visible = book.sheets[i].state == sheets::SheetState::visible;
    sheets_out.push_back(std::move(out[i]));
  }
  return sheets_out;
}

}  // namespace pennoak::dure2re
