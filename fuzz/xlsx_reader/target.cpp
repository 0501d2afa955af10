// Workbook packages from anywhere: every sheet's cells and formats, under small limits.
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "sheets/workbook_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pennoak::fuzz::MemoryFile file(data, size);
  try {
    pennoak::sheets::Limits limits;
    limits.sheet_part = 16u << 20;
    limits.small_part = 4u << 20;
    pennoak::sheets::WorkbookReader book(file.path(), limits);
    const auto& sheets = book.sheets();
    for (std::size_t i = 0; i < sheets.size() && i < 16; ++i) {
      if (sheets[i].kind != pennoak::sheets::SheetKind::worksheet) continue;
      std::size_t cells = 0;
      try {
        book.read_sheet(i, [&](pennoak::sheets::Cell& c) {
          (void)book.number_format(c.style);
          return ++cells < 200000;
        });
      } catch (const std::exception&) {
      }
    }
  } catch (const std::exception&) {  // refusals are the expected end of a bad package
  }
  return 0;
}
