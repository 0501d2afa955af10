// Text sniffing and the decoders behind it (code page 932, UTF-16, UTF-8 repair).
#include <cstdint>

#include "common/sniff.h"
#include "common/text.h"
#include "fuzz/fuzz_input.h"

namespace t = pennoak::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = pennoak::fuzz::text_of(data, size);
  (void)pennoak::bridge::looks_binary(bytes);
  if (const auto s = pennoak::bridge::sniff_text(bytes)) {
    if (!t::is_valid_utf8(s->text)) __builtin_trap();  // tabs carry valid UTF-8 only
    (void)pennoak::bridge::text_like(s->text);
    (void)pennoak::bridge::encode_text(s->text, s->encoding);
  }
  t::DecodeStats stats;
  const std::string sjis = t::cp932_decode(bytes, &stats);
  if (!t::is_valid_utf8(sjis)) __builtin_trap();
  if (const auto strict = t::cp932_decode_strict(bytes)) {
    (void)t::cp932_encode(*strict);
    // Written with the codes the bytes used, it reads as the same text.
    std::string kept;
    t::cp932_encode_to(*strict, kept, t::cp932_choices(bytes));
    if (t::cp932_decode(kept) != *strict) __builtin_trap();
  }
  for (bool little : {true, false}) {
    const auto lenient = t::utf16_decode(bytes, little, false);
    if (!lenient || !t::is_valid_utf8(*lenient)) __builtin_trap();
    // What decodes strictly encodes back to the same bytes.
    if (const auto strict = t::utf16_decode(bytes, little, true))
      if (t::utf16_encode(*strict, little) != bytes) __builtin_trap();
  }
  const std::string repaired = t::utf8_replace(bytes);
  if (!t::is_valid_utf8(repaired)) __builtin_trap();
  if (t::utf8_valid_prefix(bytes) == bytes.size() && repaired != bytes) __builtin_trap();
  (void)t::count_code_points(repaired);
  (void)t::lower(repaired);
  (void)t::trim(repaired);
  return 0;
}
