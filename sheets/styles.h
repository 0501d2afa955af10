#pragma once
// The cell formats of a workbook (the styles part) for writing: formats are only ever
// appended, so every index the sheets already use keeps its meaning.
#include <cstdint>
#include <map>
#include <string>

#include <pugixml.hpp>

namespace pennoak::sheets {

// What a new cell format shows; colours as "RRGGBB".
struct StyleSpec {
  std::string number_format;  // format code, "" for General
  bool bold = false;
  double font_size = 0;       // 0: the workbook's default size
  std::string fill;           // solid fill colour, "" for none
  std::string border;         // thin line colour on all four sides, "" for none
  bool wrap = false;
  std::string vertical;       // "top", "" for the default
};

class StyleTable {
 public:
  // The styles part's XML; "" for a workbook without one (a minimal part is made).
  explicit StyleTable(const std::string& xml, const std::string& book = "");

  bool is_date(std::uint32_t xf) const;   // its number format shows a date or time
  bool wraps(std::uint32_t xf) const;     // its alignment wraps text
  // A format like `xf` with the number format `code`; `xf` itself when it has it already.
  std::uint32_t with_number_format(std::uint32_t xf, const std::string& code);
  // A format built on the workbook's default font and nothing else.
  std::uint32_t add(const StyleSpec& spec);

  bool changed() const { return changed_; }
  std::string xml() const;

  // The styles part of a new workbook.
  static std::string blank_part();

 private:
  pugi::xml_node section(const char* local, bool create);
  std::uint32_t append(pugi::xml_node section, pugi::xml_node element);
  std::uint32_t format_id(const std::string& code);
  pugi::xml_node xf_node(std::uint32_t xf) const;
  std::string qualify(const char* local) const;

  pugi::xml_document doc_;
  std::string prefix_;   // namespace prefix of the part's elements, with ":" ("" normally)
  std::map<std::string, std::uint32_t> made_;
  bool changed_ = false;
};

}  // namespace pennoak::sheets
