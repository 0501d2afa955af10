// The OCR correction dictionary: the file as someone edited it, and applying its pairs.
#include <cstdint>

#include "ocr_text/ocr_fix.h"
#include "fuzz/fuzz_input.h"

namespace b = pennoak::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = pennoak::fuzz::text_of(data, size);
  (void)b::parse_csv(text);
  pennoak::fuzz::MemoryFile file(data, size);
  try {
    const b::OcrFixRows rows = b::ocr_fix_read_file(file.path());
    (void)b::ocr_fix_bytes(rows);
    (void)b::ocr_fix_text(std::string(text.substr(0, 4096)), rows);
  } catch (const std::exception&) {
  }
  return 0;
}
