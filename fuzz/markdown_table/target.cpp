// Markdown tables and the typing of every cell written back into a workbook.
#include <cstdint>

#include "du2doro/du2doro.h"
#include "fuzz/fuzz_input.h"

namespace d = pennoak::du2doro;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = pennoak::fuzz::text_of(data, size);
  try {
    for (const d::Table& t : d::parse_tables(text)) {
      for (bool header : {true, false}) (void)d::table_grid(t, header);
      for (const auto& row : t.rows)
        for (const std::string& cell : row) {
          (void)d::to_value(cell, nullptr);
          (void)d::as_number(cell);
          (void)d::as_datetime(cell);
          (void)d::as_time(cell);
          (void)d::display_width(cell);
        }
    }
    // Each line alone, as a row and as one cell's text.
    std::size_t start = 0;
    while (start <= text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string_view::npos) end = text.size();
      const std::string_view line = text.substr(start, end - start);
      (void)d::split_row(line);
      (void)d::unescape(line);
      (void)d::to_value(line, nullptr);
      start = end + 1;
    }
  } catch (const std::exception&) {
  }
  return 0;
}
