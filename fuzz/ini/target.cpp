// Settings files as users and editors leave them.
#include <cstdint>

#include "common/ini.h"
#include "fuzz/fuzz_input.h"

// Parses the bytes as settings, looks up a key by lists of names, then finds each section by its
// own name; standard exceptions are swallowed.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    const auto doc = pennoak::ini::parse(pennoak::fuzz::text_of(data, size), "fuzz.ini");
    (void)doc.lookup({"settings", "設定"}, {"log", "ログ"});
    for (const auto& s : doc.sections) (void)doc.find(s.name);
  } catch (const std::exception&) {
  }
  return 0;
}
