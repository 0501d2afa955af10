#pragma once
// INI text as the settings files use it: "[section]" headers; "key = value" or
// "key: value" with white space trimmed; whole-line comments starting with "#" or ";"
// (a later ";" or "#" belongs to the value); indented lines continue the previous value;
// empty values allowed; no interpolation; keys case-sensitive.
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pennoak::ini {

// The whole text is rejected: a key without a delimiter, a key before the first section,
// a section or a key that occurs twice. what() names the source and the line.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Section {
  std::string name;
  std::vector<std::pair<std::string, std::string>> values;  // in file order
  const std::string* find(std::string_view key) const;
};

struct Document {
  std::vector<Section> sections;
  const Section* find(std::string_view name) const;
  // The first hit trying each section in order, then each key in order, within a section.
  std::optional<std::string> lookup(const std::vector<std::string_view>& sections,
                                    const std::vector<std::string_view>& keys) const;
};

Document parse(std::string_view text, const std::string& source);

}  // namespace pennoak::ini
