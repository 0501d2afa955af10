// The tag scanner over any bytes: every tag, its attributes, element ends and unescaping.
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "sheets/xml_scan.h"

namespace xml = pennoak::sheets::xml;

// Walks the text tag by tag, with pos at the end of the previous tag, running the attribute
// helpers on open and empty tags and unescape on the text between tags. It traps when a tag does
// not advance pos or an end lies beyond the text.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = pennoak::fuzz::text_of(data, size);
  std::size_t pos = 0;
  // The cap bounds the time spent on inputs made of very many tags.
  for (int n = 0; n < 100000; ++n) {
    const auto tag = xml::next_tag(text, pos);
    if (!tag) break;
    if (tag->end <= pos || tag->end > text.size()) __builtin_trap();  // must move on, inside the text
    const std::string_view whole = tag->text(text);
    (void)tag->local();
    if (tag->kind == xml::Tag::open || tag->kind == xml::Tag::empty) {
      if (const auto v = xml::attr(whole, "r")) (void)xml::unescape(*v);
      (void)xml::prefixed_attr(whole, "id");
      (void)xml::with_attr(whole, "s", "<&\">");
      (void)xml::without_attr(whole, "t");
      (void)xml::without_prefixed_attr(whole, "id");
      const std::size_t end = xml::element_end(text, *tag);
      // npos is accepted as an answer here.
      if (end != std::string_view::npos && end > text.size()) __builtin_trap();
    }
    (void)xml::unescape(text.substr(pos, tag->begin - pos));
    pos = tag->end;
  }
  (void)xml::escape(text);
  return 0;
}
