/*
 * Turns INI text into sections of key and value pairs, kept in file order and searched linearly by
 * exact name. parse walks the text once, line by line, and holds pointers to the open section and
 * to the value that indented lines may still extend. It uses the find methods itself to refuse
 * duplicates, and the first error throws, so a caller gets a complete Document or none.
 */
#include "common/ini.h"

#include <fmt/format.h>

#include "common/text.h"

namespace pennoak::ini {

// The pointer aims into the values vector, so adding a key to this section may invalidate it.
const std::string* Section::find(std::string_view key) const {
  for (const auto& [k, v] : values)
    if (k == key) return &v;
  return nullptr;
}

const Section* Document::find(std::string_view name) const {
  for (const auto& s : sections)
    if (s.name == name) return &s;
  return nullptr;
}

// A key that is present with an empty value counts as a hit and ends the search.
std::optional<std::string> Document::lookup(const std::vector<std::string_view>& section_names,
                                            const std::vector<std::string_view>& keys) const {
  for (std::string_view sn : section_names)
    if (const Section* s = find(sn))
      for (std::string_view k : keys)
        if (const std::string* v = s->find(k)) return *v;
  return std::nullopt;
}

namespace {

std::size_t indent_of(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  return n;
}

}  // namespace

Document parse(std::string_view text, const std::string& source) {
  Document doc;
  Section* current = nullptr;
  std::string* value = nullptr;  // the value continuation lines extend
  std::size_t value_indent = 0;
  std::size_t blank_run = 0;      // empty lines seen inside a value, kept when it goes on
  std::size_t line_no = 0;
  const auto fail = [&](const std::string& what) {
    throw ParseError(fmt::format("While reading from '{}' [line {:2}]: {}", source, line_no, what));
  };
  std::size_t pos = 0;
  // "<=" lets an empty text, or the empty rest after a final newline, pass through once as an
  // empty line; `last` then ends the loop.
  while (pos <= text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view raw = text.substr(pos, end - pos);
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    ++line_no;
    const bool last = end >= text.size();
    pos = end + 1;

    const std::string stripped = text::trim(raw);
    if (stripped.starts_with('#') || stripped.starts_with(';')) {
      if (last) break;
      continue;
    }
    if (stripped.empty()) {
      if (value) ++blank_run;
      if (last) break;
      continue;
    }
    const std::size_t indent = indent_of(raw);
    // Tested before headers and keys, so a deeper indented "[x]" or "a=b" is value text. The
    // comparison is with the key's own indent, not with zero.
    if (value && indent > value_indent) {
      // One newline for the line itself plus one for each blank line before it: "a", a blank line,
      // "  b" gives "a\n\nb". Blank lines that no continuation follows are dropped.
      value->append(blank_run + 1, '\n');
      value->append(stripped);
      blank_run = 0;
      if (last) break;
      continue;
    }
    value = nullptr;
    blank_run = 0;
    if (stripped.front() == '[' && stripped.find(']') != std::string::npos) {
      const std::string name = stripped.substr(1, stripped.rfind(']') - 1);
      if (doc.find(name)) fail(fmt::format("section '{}' already exists", name));
      doc.sections.push_back({name, {}});
      // Taken afresh after each push_back, which may move the sections.
      current = &doc.sections.back();
    } else {
      if (!current) fail(fmt::format("File contains no section headers: '{}'", std::string(raw)));
      // The first of either delimiter splits: "a:b=c" is key "a" with value "b=c".
      const std::size_t delim = stripped.find_first_of("=:");
      if (delim == std::string::npos || delim == 0) fail(fmt::format("Source contains parsing errors: '{}'", std::string(raw)));
      std::string key = text::trim(std::string_view(stripped).substr(0, delim));
      if (current->find(key)) fail(fmt::format("option '{}' in section '{}' already exists", key, current->name));
      current->values.emplace_back(key, text::trim(std::string_view(stripped).substr(delim + 1)));
      value = &current->values.back().second;
      value_indent = indent;
    }
    if (last) break;
  }
  return doc;
}

}  // namespace pennoak::ini
