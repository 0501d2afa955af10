/*
 * Holds a workbook's styles part as an XML tree, answers questions about its cell formats and adds
 * new ones. A cell names its format by position in cellXfs, and a format names its font, fill and
 * border by position too, so additions go to the end of their section and no entry is moved or
 * removed. with_number_format and add append the parts first, then the xf that points at them, and
 * remember its index in made_ so that a repeated request adds nothing. xml() turns the tree, with
 * everything added so far, back into text.
 */
#include "sheets/styles.h"

#include <fmt/format.h>

#include <algorithm>
#include <sstream>

#include "common/failure.h"
#include "sheets/number_format.h"
#include "sheets/package.h"

namespace pennoak::sheets {
namespace {

// The order the schema gives the sections of a styles part.
constexpr const char* ORDER[] = {"numFmts", "fonts", "fills", "borders", "cellStyleXfs", "cellXfs",
                                 "cellStyles", "dxfs", "tableStyles", "colors", "extLst"};

// Gives -1 for a name the schema order does not list, which section() treats as something to
// insert before.
int order_of(std::string_view local) {
  for (int i = 0; i < static_cast<int>(std::size(ORDER)); ++i)
    if (local == ORDER[i]) return i;
  return -1;
}

// Compares names without their prefix, so it works whatever prefix the part uses. An empty node
// comes back when there is no match; pugixml allows further calls on it, which lets callers chain
// lookups.
pugi::xml_node child(pugi::xml_node n, std::string_view local) {
  for (pugi::xml_node c : n.children())
    if (c.type() == pugi::node_element && local_name(c.name()) == local) return c;
  return {};
}

// Comments and text between elements are not counted, so the result agrees with the positions
// nth_element uses.
std::size_t element_count(pugi::xml_node n) {
  std::size_t k = 0;
  for (pugi::xml_node c : n.children())
    if (c.type() == pugi::node_element) ++k;
  return k;
}

// Counts from 0 and gives an empty node when `index` is past the end.
pugi::xml_node nth_element(pugi::xml_node n, std::size_t index) {
  for (pugi::xml_node c : n.children()) {
    if (c.type() != pugi::node_element) continue;
    if (index-- == 0) return c;
  }
  return {};
}

void set_attr(pugi::xml_node n, const char* name, const std::string& v) {
  pugi::xml_attribute a = n.attribute(name);
  if (!a) a = n.append_attribute(name);
  a.set_value(v.c_str());
}

}  // namespace

// Every section that a format points into needs an entry 0. The two fills are the ones spreadsheet
// programs expect at 0 and 1, so the first fill that add() makes here gets index 2.
std::string StyleTable::blank_part() {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
         R"(<fonts count="1"><font><sz val="11"/><color theme="1"/><name val="Calibri"/><family val="2"/><scheme val="minor"/></font></fonts>)"
         R"(<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>)"
         R"(<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>)"
         R"(<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>)"
         R"(<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>)"
         R"(<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>)"
         R"(<dxfs count="0"/><tableStyles count="0" defaultTableStyle="TableStyleMedium9" defaultPivotStyle="PivotStyleLight16"/>)"
         R"(</styleSheet>)";
}

StyleTable::StyleTable(const std::string& xml, const std::string& book) {
  const std::string src = xml.empty() ? blank_part() : xml;
  refuse_doctype(src, book, "styles");
  // Keeping the declaration lets xml() write it back as it came, and keeping whitespace that is an
  // element's only content preserves such text.
  const auto r = doc_.load_buffer(src.data(), src.size(), pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata_single);
  if (!r || !doc_.document_element())
    throw Refusal(damaged_message(book, std::string("styles: ") + r.description()));
  const std::string_view root = doc_.document_element().name();
  const auto colon = root.find(':');
  if (colon != std::string_view::npos) prefix_ = std::string(root.substr(0, colon + 1));
  // A table started from the blank part counts as changed from the outset, as the package does not
  // have it yet.
  changed_ = xml.empty();
}

std::string StyleTable::qualify(const char* local) const { return prefix_ + local; }

// Finds a section and, with `create`, adds it when missing. It goes before the first element that
// the schema puts later or does not know: numFmts, being first, lands before fonts. Without
// `create` the result may be an empty node.
pugi::xml_node StyleTable::section(const char* local, bool create) {
  pugi::xml_node root = doc_.document_element();
  pugi::xml_node s = child(root, local);
  if (s || !create) return s;
  const int mine = order_of(local);
  pugi::xml_node before;
  for (pugi::xml_node c : root.children()) {
    if (c.type() != pugi::node_element) continue;
    const int o = order_of(local_name(c.name()));
    if (o > mine || o < 0) {
      before = c;
      break;
    }
  }
  s = before ? root.insert_child_before(qualify(local).c_str(), before) : root.append_child(qualify(local).c_str());
  s.append_attribute("count") = 0;
  return s;
}

// Call this once the new element stands as the last child of `sec`. It brings the count attribute
// up to date and returns the position of that last element.
std::uint32_t StyleTable::append(pugi::xml_node sec, pugi::xml_node element) {
  (void)element;
  const std::size_t n = element_count(sec);
  set_attr(sec, "count", std::to_string(n));
  changed_ = true;
  return static_cast<std::uint32_t>(n - 1);
}

// `xf` is the number a cell has in its s attribute. One beyond the table gives an empty node, so
// callers must test or rely on its empty values.
pugi::xml_node StyleTable::xf_node(std::uint32_t xf) const {
  pugi::xml_node xfs = child(doc_.document_element(), "cellXfs");
  return xfs ? nth_element(xfs, xf) : pugi::xml_node();
}

bool StyleTable::is_date(std::uint32_t xf) const {
  pugi::xml_node n = xf_node(xf);
  if (!n) return false;
  const std::uint32_t id = n.attribute("numFmtId").as_uint();
  // The workbook's own format codes are looked at first; only an id not defined there is judged as
  // a built-in one.
  for (pugi::xml_node f : child(doc_.document_element(), "numFmts").children())
    if (f.type() == pugi::node_element && f.attribute("numFmtId").as_uint() == id)
      return format_code_kind(f.attribute("formatCode").value()) == FormatKind::date;
  return builtin_format_kind(id) == FormatKind::date;
}

bool StyleTable::wraps(std::uint32_t xf) const {
  pugi::xml_node n = xf_node(xf);
  // A missing format or alignment yields an empty value here and so counts as not wrapped.
  const std::string_view v = child(n, "alignment").attribute("wrapText").value();
  return v == "1" || v == "true";
}

std::uint32_t StyleTable::format_id(const std::string& code) {
  if (code.empty()) return 0;
  pugi::xml_node fmts = section("numFmts", true);
  // Ids below 164 are reserved for built-in formats. A new code gets the next id above all
  // present: with 164 and 170 in use it is 171. A code that is already there gives back its own
  // id.
  std::uint32_t next = 164;
  for (pugi::xml_node f : fmts.children()) {
    if (f.type() != pugi::node_element) continue;
    const std::uint32_t id = f.attribute("numFmtId").as_uint();
    if (f.attribute("formatCode").value() == code) return id;
    next = std::max(next, id + 1);
  }
  pugi::xml_node f = fmts.append_child(qualify("numFmt").c_str());
  f.append_attribute("numFmtId") = next;
  f.append_attribute("formatCode") = code.c_str();
  append(fmts, f);
  return next;
}

// Returns a format that looks like `xf` but shows numbers with `code`. The original is never
// altered, since other cells may use it.
std::uint32_t StyleTable::with_number_format(std::uint32_t xf, const std::string& code) {
  const std::string key = fmt::format("nf|{}|{}", xf, code);
  if (auto it = made_.find(key); it != made_.end()) return it->second;
  pugi::xml_node base = xf_node(xf);
  pugi::xml_node xfs = section("cellXfs", true);
  const std::uint32_t id = format_id(code);
  // The format already has this id, so no copy is needed.
  if (base && base.attribute("numFmtId").as_uint() == id) return xf;
  // A copy brings along font, fill, border and alignment. If `xf` is not in the table, a bare
  // entry pointing at the first font, fill and border is made instead.
  pugi::xml_node n = base ? xfs.append_copy(base) : xfs.append_child(qualify("xf").c_str());
  if (!base) {
    for (const char* a : {"fontId", "fillId", "borderId", "xfId"}) n.append_attribute(a) = 0;
  }
  set_attr(n, "numFmtId", std::to_string(id));
  set_attr(n, "applyNumberFormat", "1");
  const std::uint32_t index = append(xfs, n);
  made_[key] = index;
  return index;
}

std::uint32_t StyleTable::add(const StyleSpec& s) {
  // The key must hold every property that is used below; one left out would make two different
  // requests share a format.
  const std::string key = fmt::format("add|{}|{}|{}|{}|{}|{}|{}", s.number_format, s.bold, s.font_size, s.fill,
                                      s.border, s.wrap, s.vertical);
  if (auto it = made_.find(key); it != made_.end()) return it->second;
  std::uint32_t font = 0, fill = 0, border = 0;
  if (s.bold || s.font_size > 0) {
    pugi::xml_node fonts = section("fonts", true);
    // The new font starts as a copy of the workbook's first font, so it keeps that name and colour
    // and differs only in weight and size.
    pugi::xml_node base = nth_element(fonts, 0);
    pugi::xml_node f = base ? fonts.append_copy(base) : fonts.append_child(qualify("font").c_str());
    if (s.bold && !child(f, "b")) f.prepend_child(qualify("b").c_str());
    if (s.font_size > 0) {
      pugi::xml_node sz = child(f, "sz");
      if (!sz) {
        // sz follows the b/i/strike/... flags.
        pugi::xml_node after;
        for (pugi::xml_node c : f.children())
          if (c.type() == pugi::node_element && local_name(c.name()).size() <= 9 &&
              std::string_view("b i strike condense extend outline shadow u vertAlign").find(local_name(c.name())) !=
                  std::string_view::npos)
            after = c;
        sz = after ? f.insert_child_after(qualify("sz").c_str(), after) : f.prepend_child(qualify("sz").c_str());
      }
      set_attr(sz, "val", fmt::format("{}", s.font_size));
    }
    font = append(fonts, f);
  }
  if (!s.fill.empty()) {
    pugi::xml_node fills = section("fills", true);
    pugi::xml_node f = fills.append_child(qualify("fill").c_str());
    pugi::xml_node p = f.append_child(qualify("patternFill").c_str());
    p.append_attribute("patternType") = "solid";
    // A solid pattern is painted in its foreground colour. The fill is given as six hex digits and
    // FF makes it opaque: D9E1F2 becomes FFD9E1F2.
    p.append_child(qualify("fgColor").c_str()).append_attribute("rgb") = ("FF" + s.fill).c_str();
    p.append_child(qualify("bgColor").c_str()).append_attribute("rgb") = ("FF" + s.fill).c_str();
    fill = append(fills, f);
  }
  if (!s.border.empty()) {
    pugi::xml_node borders = section("borders", true);
    pugi::xml_node b = borders.append_child(qualify("border").c_str());
    // The schema fixes the order of the sides, with the diagonal after them.
    for (const char* side : {"left", "right", "top", "bottom"}) {
      pugi::xml_node e = b.append_child(qualify(side).c_str());
      e.append_attribute("style") = "thin";
      e.append_child(qualify("color").c_str()).append_attribute("rgb") = ("FF" + s.border).c_str();
    }
    b.append_child(qualify("diagonal").c_str());
    border = append(borders, b);
  }
  const std::uint32_t numfmt = format_id(s.number_format);
  pugi::xml_node xfs = section("cellXfs", true);
  pugi::xml_node x = xfs.append_child(qualify("xf").c_str());
  x.append_attribute("numFmtId") = numfmt;
  x.append_attribute("fontId") = font;
  x.append_attribute("fillId") = fill;
  x.append_attribute("borderId") = border;
  x.append_attribute("xfId") = 0;
  // The apply flags are set only for parts that differ from entry 0, telling the reader to use
  // them over those of the base style.
  if (numfmt) x.append_attribute("applyNumberFormat") = 1;
  if (font) x.append_attribute("applyFont") = 1;
  if (fill) x.append_attribute("applyFill") = 1;
  if (border) x.append_attribute("applyBorder") = 1;
  if (s.wrap || !s.vertical.empty()) {
    x.append_attribute("applyAlignment") = 1;
    pugi::xml_node a = x.append_child(qualify("alignment").c_str());
    if (!s.vertical.empty()) a.append_attribute("vertical") = s.vertical.c_str();
    if (s.wrap) a.append_attribute("wrapText") = 1;
  }
  const std::uint32_t index = append(xfs, x);
  made_[key] = index;
  return index;
}

std::string StyleTable::xml() const {
  std::ostringstream out;
  // Raw format adds no indentation or line breaks, so no whitespace appears that was not in the
  // tree.
  doc_.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

}  // namespace pennoak::sheets
