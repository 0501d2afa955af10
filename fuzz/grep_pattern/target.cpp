// Search patterns: compiling a pattern (literal or regular expression, with or without case),
// finding its lines in a text and the positions in each line, and the UTF-8 check that
// decides whether a file's bytes are searched as they are.
//
// Input: a flag byte, a length byte, then that many bytes of pattern and the rest as text.
#include <cstdint>
#include <set>

#include "common/failure.h"
#include "common/text.h"
#include "fuzz/fuzz_input.h"
#include "grep/grep.h"

namespace g = pennoak::grep;
namespace t = pennoak::text;

namespace {

bool boundary(std::string_view s, std::size_t i) {
  return i == s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
}

// The lines as the search splits them: at "\n", a "\r" before it dropped.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    std::string_view line = s.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = nl + 1;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in = pennoak::fuzz::text_of(data, size);
  if (in.size() < 2) return 0;
  const bool match_case = in[0] & 1, regex = in[0] & 2;
  const std::size_t n = std::min<std::size_t>(static_cast<unsigned char>(in[1]), in.size() - 2);
  const std::string_view raw_pattern = in.substr(2, n), raw_text = in.substr(2 + n);

  if (g::valid_utf8_fast(raw_text) != t::is_valid_utf8(raw_text)) __builtin_trap();
  if (g::valid_utf8_portable(raw_text) != t::is_valid_utf8(raw_text)) __builtin_trap();

  // Patterns come from the page as valid UTF-8; texts are decoded before they are searched.
  const std::string pattern = t::utf8_replace(raw_pattern), text = t::utf8_replace(raw_text);
  std::optional<g::Pattern> pat;
  try {
    pat.emplace(pattern, match_case, regex);
  } catch (const pennoak::Refusal&) {
    return 0;
  }
  g::Matcher m(*pat);

  // Every line that has a match on its own is a line the whole-text search reports, with the
  // same positions; nothing else is reported.
  const auto lines = split(text);
  std::vector<std::pair<std::size_t, g::ByteRanges>> want;
  try {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const g::ByteRanges ms = m.line_matches(lines[i]);
      if (ms.size() > g::MAX_COLS) __builtin_trap();
      std::size_t last = 0;
      for (const auto& [s, e] : ms) {
        if (s < last || e <= s || e > lines[i].size() || !boundary(lines[i], s) || !boundary(lines[i], e)) __builtin_trap();
        last = e;
      }
      (void)g::utf16_cols(lines[i], ms);
      if (!ms.empty()) want.emplace_back(i + 1, ms);
    }
  } catch (const pennoak::Refusal&) {
    return 0;  // a match limit: the file is skipped with its reason
  } catch (const g::MatchTooSlow&) {
    return 0;  // the file's matching time is used up: skipped with its reason
  }
  std::vector<std::pair<std::size_t, g::ByteRanges>> got;
  try {
    m.each_line(text, [&](std::size_t no, std::string_view line, const g::ByteRanges& ms) {
      if (no == 0 || no > lines.size() || line != lines[no - 1]) __builtin_trap();
      if (!t::is_valid_utf8(g::first_code_points(line, g::HIT_TEXT))) __builtin_trap();
      got.emplace_back(no, ms);
      return true;
    });
  } catch (const pennoak::Refusal&) {
    return 0;
  } catch (const g::MatchTooSlow&) {
    return 0;
  }
  if (got != want) __builtin_trap();
  return 0;
}
