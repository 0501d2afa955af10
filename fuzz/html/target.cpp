// The HTML tokenizer, character references and the tree built for the Word export.
#include <cstdint>

#include "fuzz/fuzz_input.h"
#include "html2docx/html_tokenizer.h"
#include "html2docx/html_tree.h"

namespace h = pennoak::html2docx;

namespace {
struct Counter final : h::TokenSink {
  std::size_t n = 0;
  void start_tag(const std::string&, h::Attributes) override { ++n; }
  void self_closing_tag(const std::string&, h::Attributes) override { ++n; }
  void end_tag(const std::string&) override { ++n; }
  void text(std::string t) override {
    if (t.empty()) __builtin_trap();  // text tokens are never empty
    ++n;
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view html = pennoak::fuzz::text_of(data, size);
  try {
    Counter sink;
    h::tokenize(html, sink);
    (void)h::decode_references(html);
    const auto root = h::parse(html);
    (void)root->find_all("img");
  } catch (const std::exception&) {
  }
  return 0;
}
