// Legacy workbooks: the compound file and every BIFF8 record behind it.
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "sheets/xls_reader.h"

// glib has no frame pointers, so the fast unwinder stops at g_malloc and the leak suppressed
// for libgsf (fuzz/lsan.supp) could not be told from any other; this target unwinds fully.
extern "C" const char* __asan_default_options() { return "fast_unwind_on_malloc=0"; }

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
