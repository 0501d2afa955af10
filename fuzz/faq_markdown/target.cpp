// FAQ Markdown files as the import reads them, and the image rewriting of every answer.
#include <cstdint>
#include <cstdlib>

#include "faq/faq.h"
#include "fuzz/fuzz_input.h"

namespace f = pennoak::faq;

namespace {
std::size_t lines(std::string_view s) {
  std::size_t n = 0;
  for (const char c : s) n += c == '\n';
  return n;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = f::decode_bytes(pennoak::fuzz::text_of(data, size));
  const std::vector<f::Item> items = f::parse_md(text);
  // What the writer wrote reads back with the same questions.
  const std::vector<f::Item> again = f::parse_md(f::to_md(items));
  if (again.size() != items.size()) std::abort();
  for (std::size_t i = 0; i < items.size(); ++i)
    if (again[i].question != items[i].question) std::abort();
  // Rewriting changes sources only: never a line structure, and nothing when it maps to "".
  const std::string first_answer = items.empty() ? "" : items[0].answer;
  for (const std::string_view s : {std::string_view(text), std::string_view(first_answer)}) {
    if (f::map_images(s, [](const std::string&) { return std::string(); }) != s) std::abort();
    if (lines(f::map_images(s, [](const std::string& src) { return src + "!"; })) != lines(s)) std::abort();
  }
  (void)f::path_from_url(text.substr(0, 4096));
  return 0;
}
