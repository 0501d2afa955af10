// Legacy workbooks: the compound file and every BIFF8 record behind it.
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "sheets/xls_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  pennoak::fuzz::MemoryFile file(data, size);
  std::size_t cells = 0;
  try {
    pennoak::sheets::read_xls(
        file.path(),
        [&](const pennoak::sheets::XlsBook& book, std::size_t, const pennoak::sheets::Cell& c) {
          (void)book.kind_of(c.style);
          return ++cells < 200000;
        },
        16u << 20);
  } catch (const std::exception&) {
  }
  return 0;
}
