/*
 * Builds or edits an .xlsx package and writes it out in one go. Opening reads the workbook part,
 * its relationships and the content types into XML documents and turns the sheet list into slots;
 * a new workbook starts from built-in XML with no slots. Cell writes only collect in a slot's
 * edits, while adding or copying a sheet changes the XML documents at once. Saving patches or
 * generates each affected sheet first, then cleans up stale formula results and the calculation
 * chain, and puts the shared documents last, because the earlier steps still change them.
 */
#include "sheets/workbook_writer.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <set>
#include <sstream>

#include <pugixml.hpp>

#include "common/failure.h"
#include "common/text.h"
#include "sheets/package.h"
#include "sheets/package_writer.h"
#include "sheets/workbook_reader.h"
#include "sheets/xml_scan.h"

namespace pennoak::sheets {
namespace {

// Upper sizes handed to Package::read: 256 MiB for sheet parts and the calculation chain, 32 MiB
// for the other parts. They equal the reader's default sheet_part and small_part limits, so keep
// the two in step.
constexpr std::uint64_t SHEET_LIMIT = 256ull << 20;
constexpr std::uint64_t SMALL_LIMIT = 32ull << 20;

// A workbook may declare either the transitional or the strict namespace for r:id. Both are
// recognised when looking for the prefix; the transitional one is declared when neither is there.
constexpr const char* NS_REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* NS_REL_STRICT = "http://purl.oclc.org/ooxml/officeDocument/relationships";
constexpr const char* T_WORKSHEET = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet";
constexpr const char* T_STYLES = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles";
constexpr const char* CT_WORKSHEET = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
constexpr const char* CT_STYLES = "application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml";
constexpr const char* CT_WORKBOOK = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml";

// Matches the name without its prefix, so "x:sheets" is found as "sheets". When there is no such
// child the result is a null node, which tests false and which pugixml lets callers use without
// crashing.
pugi::xml_node child(pugi::xml_node n, std::string_view local) {
  for (pugi::xml_node c : n.children())
    if (c.type() == pugi::node_element && local_name(c.name()) == local) return c;
  return {};
}

// Keeps the colon: "x:workbook" gives "x:", and "workbook" gives "". New elements are named with
// the prefix of their parent or root so that they land in the same namespace as their neighbours.
std::string prefix_of(pugi::xml_node n) {
  const std::string_view name = n.name();
  const auto colon = name.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(name.substr(0, colon + 1));
}

// Raw format adds no indentation or line breaks, which would otherwise become part of the
// document.
std::string to_xml(const pugi::xml_document& doc) {
  std::ostringstream out;
  doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  return out.str();
}

// The DTD check runs on the raw text before pugixml sees it. The flags keep the XML declaration
// and text that is a lone run of spaces, both of which the default parse would lose when the
// document is saved again. An empty document is refused like a malformed one.
void load(pugi::xml_document& doc, const std::string& xml, const std::string& book, const std::string& part) {
  refuse_doctype(xml, book, part);
  const auto r = doc.load_buffer(xml.data(), xml.size(),
                                 pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata_single);
  if (!r || !doc.document_element()) throw Refusal(damaged_message(book, part + ": " + r.description()));
}

// The trailing slash stays, so a file name can be appended directly: "xl/workbook.xml" gives
// "xl/", and a part at the package root gives "".
std::string folder_of(std::string_view part) {
  const auto slash = part.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(part.substr(0, slash + 1));
}

// The whole rest must be a decimal number: "rId12" after "rId" gives 12, while "rId12a", "rId" and
// a number too large for 32 bits give 0. Callers therefore can't tell 0 from no match.
std::uint32_t number_after(std::string_view s, std::string_view head) {
  if (!s.starts_with(head)) return 0;
  std::uint32_t v = 0;
  const auto tail = s.substr(head.size());
  auto [p, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), v);
  return ec == std::errc() && p == tail.data() + tail.size() ? v : 0;
}

// Stands in when the workbook part has no relationships part, so that add_relationship has a root
// element to append to.
const char* const EMPTY_RELS =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
    "\n"
    R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"/>)";

}  // namespace

// The calendar fields are taken as valid; nothing is range-checked. For 2024-01-15 09:30:00 the
// result is 45306.3958 in the 1900 system and 43844.3958 in the 1904 system, 1462 days apart.
double to_serial(int y, int m, int d, int hh, int mm, int ss, bool date1904) {
  // Days from the civil calendar (proleptic Gregorian), as in Howard Hinnant's algorithm.
  const auto days_from_civil = [](long yy, unsigned mo, unsigned dd) {
    // The year is counted from March, so a leap day falls at its end and month lengths follow one
    // formula. 2024-01-15 becomes year 2023: era 5, yoe 23, doy 306 + 14 = 320, doe 8720, and 5 *
    // 146097 + 8720 - 719468 = 19737 days since 1970-01-01.
    yy -= mo <= 2;
    const long era = (yy >= 0 ? yy : yy - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(yy - era * 400);
    const unsigned doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + dd - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long>(doe) - 719468;
  };
  const long days = days_from_civil(y, static_cast<unsigned>(m), static_cast<unsigned>(d));
  double serial;
  if (date1904) {
    serial = static_cast<double>(days - days_from_civil(1904, 1, 1));
  } else {
    // Counting from 30 December 1899 makes 1 March 1900 day 61, which is right as it stands.
    // Earlier dates come out one too high: 28 February 1900 gives 60 and is lowered to 59, and 1
    // January gives 2 and is lowered to 1. The test must see whole days, before the time is added.
    serial = static_cast<double>(days - days_from_civil(1899, 12, 30));
    // The 1900 system counts a 29 February 1900 that never was.
    if (serial < 61) serial -= 1;
  }
  return serial + (hh * 3600 + mm * 60 + ss) / 86400.0;
}

// Holds everything between opening and saving. A null pkg marks a new workbook, and the methods
// that look into the old package test for it or are reached only for slots that came from one.
struct WorkbookWriter::Impl {
  // Decides where save gets the sheet's base XML: the slot's own part, the part named by copy_of,
  // or newly generated XML.
  enum class Origin { existing, copy, fresh };
  struct Slot {
    std::string name;
    std::string part;     // package path
    bool worksheet = true;
    Origin origin = Origin::existing;
    std::string copy_of;  // the part copied
    std::uint32_t sheet_id = 0;
    // Pending writes by cell key, applied by patch_sheet during save. On an existing sheet, an
    // empty set means that save skips the sheet's own patching.
    CellEdits edits;
    // Widths and the freeze position go into new_sheet_xml, so they take effect for fresh sheets
    // alone.
    std::map<std::uint32_t, double> widths;
    std::optional<CellRef> freeze;
  };

  std::string path;  // "" for a new workbook
  std::unique_ptr<Package> pkg;
  bool date1904 = false;
  std::string workbook_part = "xl/workbook.xml";
  pugi::xml_document workbook, wb_rels, types;
  bool structure_changed = false;  // sheet list, relationships and content types
  bool workbook_changed = false;   // the workbook part alone
  // In workbook order, and only ever appended to, so the indexes handed to callers stay valid.
  std::vector<Slot> slots;
  // Empty while the workbook has no styles part; style_table then picks a name and registers it.
  std::string styles_part;
  std::unique_ptr<StyleTable> styles;
  std::set<std::string> used_parts;  // lower-cased names of every part there will be

  // Needs an opened package: pkg is null for a new workbook.
  std::string read(const std::string& part, std::uint64_t limit = SMALL_LIMIT) const { return pkg->read(part, limit); }

  // WorkbookReader goes first, so a file that is not a readable workbook is refused before
  // anything is loaded for editing. The styles are only located here; style_table parses them on
  // first use.
  void open(const std::string& p) {
    path = p;
    WorkbookReader reader(p);
    pkg = std::make_unique<Package>(p);
    date1904 = reader.date1904();
    workbook_part = reader.workbook_part();
    load(workbook, read(workbook_part), p, workbook_part);
    const std::string rels_part = rels_part_of(workbook_part);
    load(wb_rels, pkg->has(rels_part) ? read(rels_part) : std::string(EMPTY_RELS), p, rels_part);
    if (!pkg->has("[Content_Types].xml")) throw Refusal(damaged_message(p, "[Content_Types].xml がありません。"));
    load(types, read("[Content_Types].xml"), p, "[Content_Types].xml");
    for (const auto& info : reader.sheets()) {
      Slot s;
      s.name = info.name;
      s.part = info.part;
      // Chart sheets, other kinds and entries whose part is missing keep their slot, so indexes
      // match the sheet list, but they can't be written to or copied.
      s.worksheet = info.kind == SheetKind::worksheet && !info.part.empty();
      s.sheet_id = info.sheet_id;
      slots.push_back(std::move(s));
    }
    // Comparing only the end of the type accepts both the transitional and the strict relationship
    // addresses.
    for (const auto& rel : pkg->relationships(workbook_part, SMALL_LIMIT))
      if (rel.type.ends_with("/styles") && !rel.target.empty() && pkg->has(rel.target)) styles_part = rel.target;
    // Every entry name, so new parts never collide with one.
    for (const auto& rel : pkg->relationships(workbook_part, SMALL_LIMIT))
      if (!rel.target.empty()) used_parts.insert(text::lower_ascii(rel.target));
  }

  // Leaves pkg null and the sheet list empty. The styles relationship takes rId1, so the first
  // sheet added gets rId2 and the part xl/worksheets/sheet1.xml.
  void create() {
    load(workbook,
         R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         "\n"
         R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
         R"(<bookViews><workbookView/></bookViews><sheets/><calcPr calcId="191029"/></workbook>)",
         "", "workbook");
    load(wb_rels,
         R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         "\n"
         R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
         R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>)"
         R"(</Relationships>)",
         "", "rels");
    load(types,
         R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         "\n"
         R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
         R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
         R"(<Default Extension="xml" ContentType="application/xml"/>)"
         R"(<Override PartName="/xl/workbook.xml" ContentType=")" +
             std::string(CT_WORKBOOK) + R"("/><Override PartName="/xl/styles.xml" ContentType=")" + CT_STYLES +
             R"("/></Types>)",
         "", "types");
    styles_part = "xl/styles.xml";
    styles = std::make_unique<StyleTable>("");
    used_parts = {"xl/workbook.xml", "xl/styles.xml"};
    // No stored package supplies these documents, so save has to write all of them.
    structure_changed = true;
  }

  // Parses the styles on first use and returns the same table from then on. The first call can
  // also add a relationship and a content type, so it must come before save writes those
  // documents.
  StyleTable& style_table() {
    if (!styles) {
      const std::string xml = !styles_part.empty() ? read(styles_part) : std::string();
      styles = std::make_unique<StyleTable>(xml, path);
      if (styles_part.empty()) {
        // A package without a styles part gets one.
        styles_part = folder_of(workbook_part) + "styles.xml";
        // Relationship targets are relative to the workbook part's folder, whereas the content
        // type entry takes the full package path with a leading slash.
        add_relationship(T_STYLES, "styles.xml");
        add_override("/" + styles_part, CT_STYLES);
        structure_changed = true;
      }
    }
    return *styles;
  }

  // Returns the prefix the root binds to the relationships namespace, whatever it is called, and
  // declares "r" when there is none. The 6 skips "xmlns:", so "xmlns:rel" yields "rel".
  std::string rel_prefix() {
    pugi::xml_node root = workbook.document_element();
    for (pugi::xml_attribute a : root.attributes()) {
      const std::string_view n = a.name();
      if (n.starts_with("xmlns:") && (std::string_view(a.value()) == NS_REL || std::string_view(a.value()) == NS_REL_STRICT))
        return std::string(n.substr(6));
    }
    root.append_attribute("xmlns:r") = NS_REL;
    return "r";
  }

  // Takes the number after the highest existing rIdN, leaving gaps alone: rId1 and rId3 lead to
  // rId4. Ids of another form count as 0 and can't equal the new one.
  std::string add_relationship(const char* type, const std::string& target) {
    pugi::xml_node root = wb_rels.document_element();
    std::uint32_t next = 1;
    for (pugi::xml_node r : root.children())
      if (r.type() == pugi::node_element) next = std::max(next, number_after(r.attribute("Id").value(), "rId") + 1);
    const std::string id = "rId" + std::to_string(next);
    pugi::xml_node r = root.append_child((prefix_of(root) + "Relationship").c_str());
    r.append_attribute("Id") = id.c_str();
    r.append_attribute("Type") = type;
    r.append_attribute("Target") = target.c_str();
    return id;
  }

  void add_override(const std::string& part_name, const char* type) {
    pugi::xml_node root = types.document_element();
    pugi::xml_node o = root.append_child((prefix_of(root) + "Override").c_str());
    o.append_attribute("PartName") = part_name.c_str();
    o.append_attribute("ContentType") = type;
  }

  // Starts at one more than the number of slots, so a workbook with three sheets tries sheet4.xml,
  // then sheet5.xml and so on. Names are compared in lower case because part names in a package
  // are equal regardless of ASCII case. The package is asked as well, since used_parts is filled
  // from the workbook's relationships and may lack a part that nothing there refers to.
  std::string new_part_name() {
    const std::string folder = folder_of(workbook_part) + "worksheets/";
    for (std::size_t n = slots.size() + 1;; ++n) {
      const std::string part = folder + "sheet" + std::to_string(n) + ".xml";
      if (used_parts.count(text::lower_ascii(part)) || (pkg && pkg->has(part))) continue;
      used_parts.insert(text::lower_ascii(part));
      return part;
    }
  }

  // Registers the sheet in the three places a package needs, tied together by the relationship id
  // and the part name: relationship, content type and sheet list. The cells themselves are
  // produced in save. Returns the index of the new slot.
  std::size_t append_sheet(const std::string& name, Origin origin, const std::string& copy_of) {
    Slot s;
    s.name = name;
    s.part = new_part_name();
    s.origin = origin;
    s.copy_of = copy_of;
    std::uint32_t id = 0;
    // Sheet ids must be unique but need not be consecutive or follow the order of the sheets, so
    // the highest plus one will do.
    for (const auto& o : slots) id = std::max(id, o.sheet_id);
    s.sheet_id = id + 1;
    // Cuts the workbook's folder off: "xl/worksheets/sheet4.xml" becomes "worksheets/sheet4.xml".
    const std::string target = s.part.substr(folder_of(workbook_part).size());
    const std::string rid = add_relationship(T_WORKSHEET, target);
    add_override("/" + s.part, CT_WORKSHEET);
    pugi::xml_node root = workbook.document_element();
    pugi::xml_node sheets = child(root, "sheets");
    if (!sheets) throw Refusal(damaged_message(path, workbook_part + " にシートの一覧がありません。"));
    pugi::xml_node e = sheets.append_child((prefix_of(sheets) + "sheet").c_str());
    e.append_attribute("name") = name.c_str();
    e.append_attribute("sheetId") = s.sheet_id;
    e.append_attribute((rel_prefix() + ":id").c_str()) = rid.c_str();
    slots.push_back(std::move(s));
    structure_changed = true;
    return slots.size() - 1;
  }

  // The copy's relationships: only those to outside addresses (hyperlinks); the ids of the
  // others are returned so their elements leave the copy.
  std::pair<std::string, std::set<std::string>> copy_rels(const std::string& part) {
    const std::string rels = rels_part_of(part);
    std::set<std::string> dropped;
    if (!pkg || !pkg->has(rels)) return {"", dropped};
    pugi::xml_document doc;
    load(doc, read(rels), path, rels);
    pugi::xml_node root = doc.document_element();
    std::vector<pugi::xml_node> gone;
    bool kept = false;
    for (pugi::xml_node r : root.children()) {
      if (r.type() != pugi::node_element) continue;
      if (std::string_view(r.attribute("TargetMode").value()) == "External") {
        kept = true;
        continue;
      }
      dropped.insert(r.attribute("Id").value());
      gone.push_back(r);
    }
    // Removal waits until the loop is over, because taking out the node the loop stands on would
    // break the iteration. The returned XML is empty when no external relationship stayed, and
    // save then writes no relationships part for the copy.
    for (auto& g : gone) root.remove_child(g);
    return {kept ? to_xml(doc) : std::string(), dropped};
  }

  // Removes the calculation chain's entries for cells that no longer hold a formula; the
  // whole chain when none is left.
  void fix_calc_chain(PackageWriter& out, const std::set<std::pair<std::uint32_t, std::string>>& gone) {
    if (gone.empty() || !pkg) return;
    std::string chain_part;
    pugi::xml_node chain_rel;
    for (pugi::xml_node r : wb_rels.document_element().children())
      if (std::string_view(r.attribute("Type").value()).ends_with("/calcChain")) {
        chain_part = resolve_target(workbook_part, r.attribute("Target").value());
        chain_rel = r;
      }
    if (chain_part.empty() || !pkg->has(chain_part)) return;
    pugi::xml_document doc;
    load(doc, read(chain_part, SHEET_LIMIT), path, chain_part);
    pugi::xml_node root = doc.document_element();
    std::vector<pugi::xml_node> drop;
    // An entry without i belongs to the same sheet as the one before it. Each such entry gets its
    // i written out, because removing its predecessor would otherwise move it to another sheet.
    std::string current = "0";
    std::size_t left = 0;
    for (pugi::xml_node c : root.children()) {
      if (c.type() != pugi::node_element) continue;
      if (pugi::xml_attribute i = c.attribute("i")) current = i.value();
      else c.append_attribute("i") = current.c_str();  // the sheet was implied by the entry before
      std::uint32_t id = 0;
      std::from_chars(current.data(), current.data() + current.size(), id);
      if (gone.count({id, c.attribute("r").value()})) drop.push_back(c);
      else ++left;
    }
    if (drop.empty()) return;
    for (auto& d : drop) root.remove_child(d);
    if (left) {
      out.put(chain_part, to_xml(doc));
      return;
    }
    // A chain without entries is not left behind: the part, its relationship and its content type
    // go together, so that nothing points at a part that is gone.
    out.remove(chain_part);
    wb_rels.document_element().remove_child(chain_rel);
    pugi::xml_node troot = types.document_element();
    for (pugi::xml_node o : troot.children())
      if (std::string_view(o.attribute("PartName").value()) == "/" + chain_part) {
        // The loop ends right after the removal because its current node no longer exists.
        troot.remove_child(o);
        break;
      }
    structure_changed = true;
  }

  // The document properties list the sheets by name (Excel's info pane, desktop search); a
  // workbook with sheets added would list them as they were. Both lists are optional, and
  // Excel writes them anew at its next save, so they go rather than tell an old story.
  void drop_sheet_titles(PackageWriter& out) {
    for (const auto& rel : pkg->relationships("", SMALL_LIMIT)) {
      if (!rel.type.ends_with("/extended-properties") || rel.target.empty() || !pkg->has(rel.target)) continue;
      std::string x = read(rel.target);
      bool cut = false;
      for (const std::string_view name : {"HeadingPairs", "TitlesOfParts"}) {
        // Erasing shifts the text that the tag positions refer to, so the inner loop stops after
        // one cut and the next name is searched from the start. An element that never closes is
        // left as it is.
        for (std::size_t pos = 0; auto t = xml::next_tag(x, pos); pos = t->end) {
          if ((t->kind != xml::Tag::open && t->kind != xml::Tag::empty) || t->local() != name) continue;
          const std::size_t end = xml::element_end(x, *t);
          if (end == std::string::npos) break;
          x.erase(t->begin, end - t->begin);
          cut = true;
          break;
        }
      }
      if (cut) out.put(rel.target, std::move(x));
    }
  }

  // Formulas on the other worksheets that may read a changed sheet (a reference to another
  // sheet, a defined name, INDIRECT) lose their saved results too.
  void drop_results_elsewhere(PackageWriter& out, const std::vector<std::string>& changed) {
    // The names in changed are not looked at; only whether there are any matters.
    if (changed.empty() || !pkg) return;
    std::vector<std::string> names;
    if (pugi::xml_node dn = child(workbook.document_element(), "definedNames"))
      for (pugi::xml_node d : dn.children())
        if (d.type() == pugi::node_element) {
          const std::string n = text::lower_ascii(d.attribute("name").value());
          if (!n.empty()) names.push_back(n);
        }
    // Errs towards dropping too much, since a dropped result is merely computed again while a
    // stale one would be shown. SUM(A1:A3) keeps its result; Data!A1 loses it, and with a defined
    // name "rate" so does any formula containing those letters, such as B2*Rate2.
    const auto may_read_changed = [&](std::string_view f) {
      if (f.find('!') != std::string_view::npos) return true;
      const std::string low = text::lower_ascii(f);
      if (low.find("indirect(") != std::string::npos) return true;
      for (const auto& n : names)
        if (low.find(n) != std::string::npos) return true;
      return false;
    };
    for (const Slot& s : slots) {
      // Edited, copied and fresh sheets went through the loop in save already. Reading one of them
      // here would start from the stored part and overwrite the patched one.
      if (!s.worksheet || s.origin != Origin::existing || !s.edits.empty() || out.changed(s.part)) continue;
      std::string xml = read(s.part, SHEET_LIMIT);
      // A cheap text search spares sheets without formulas the full pass. The second pattern
      // catches prefixed tags such as "<x:f>"; a false hit only costs time.
      if (xml.find("<f") == std::string::npos && xml.find(":f") == std::string::npos) continue;
      refuse_doctype(xml, path, s.part);
      std::size_t dropped = 0;
      std::string patched = drop_formula_results(xml, may_read_changed, &dropped);
      if (dropped) out.put(s.part, std::move(patched));
    }
  }

  void full_calc_on_load() {
    pugi::xml_node root = workbook.document_element();
    pugi::xml_node calc = child(root, "calcPr");
    if (!calc) {
      // calcPr follows sheets, functionGroups, externalReferences and definedNames.
      pugi::xml_node after = child(root, "sheets");
      // The list is in schema order, so the last element present wins. With sheets and
      // definedNames in the workbook, calcPr goes after definedNames.
      for (const char* n : {"functionGroups", "externalReferences", "definedNames"})
        if (pugi::xml_node x = child(root, n)) after = x;
      calc = root.insert_child_after((prefix_of(root) + "calcPr").c_str(), after);
    }
    if (!calc.attribute("fullCalcOnLoad")) calc.append_attribute("fullCalcOnLoad") = "1";
    else calc.attribute("fullCalcOnLoad") = "1";
    workbook_changed = true;
  }

  // Order matters: sheets first, since patching them fills gone and may add styles; then the other
  // sheets' results, the document properties and the calculation chain; the workbook,
  // relationships and content types last.
  void save(const std::string& to) {
    PackageWriter out(path);
    std::set<std::pair<std::uint32_t, std::string>> gone;
    std::vector<std::string> changed_sheets;
    bool formula_written = false;
    for (Slot& s : slots) {
      // An existing sheet without edits is passed over, but copies and fresh sheets are always
      // written because their parts are new.
      if (s.origin == Origin::existing && s.edits.empty()) continue;
      std::string base;
      if (s.origin == Origin::existing) {
        base = read(s.part, SHEET_LIMIT);
      } else if (s.origin == Origin::copy) {
        // The ids of the dropped relationships go to copy_sheet_xml, which has to take out the
        // elements using them, or the copy would refer to relationships it doesn't have.
        auto [rels, dropped] = copy_rels(s.copy_of);
        base = copy_sheet_xml(read(s.copy_of, SHEET_LIMIT), dropped);
        if (!rels.empty()) out.put(rels_part_of(s.part), std::move(rels));
      } else {
        base = new_sheet_xml(s.widths, s.freeze);
      }
      refuse_doctype(base, path, s.part);
      PatchResult r = patch_sheet(base, s.edits, style_table(), path, s.name);
      // Frees the unpatched XML before the next pass builds another string, which matters for
      // sheets near the size limit.
      std::string().swap(base);
      // Saved results of formulas that read the changed cells are stale now: they go, and
      // the spreadsheet program computes them on opening.
      if (s.origin != Origin::fresh) r.xml = drop_formula_results(r.xml);
      out.put(s.part, std::move(r.xml));
      // Only sheets already in the workbook can have entries in the old calculation chain, so
      // formulas overwritten in a copy are not collected.
      if (s.origin == Origin::existing)
        for (const auto& c : r.formulas_removed) gone.insert({s.sheet_id, ref_name(c)});
      // Existing and copied sheets had saved results dropped, so they need a recalculation on
      // opening even when no formula was written. A fresh sheet needs one only if it contains
      // formulas.
      formula_written = formula_written || r.formula_written || s.origin != Origin::fresh;
      if (s.origin == Origin::existing) changed_sheets.push_back(s.name);
    }
    drop_results_elsewhere(out, changed_sheets);
    if (pkg && std::any_of(slots.begin(), slots.end(), [](const Slot& s) { return s.origin != Origin::existing; }))
      drop_sheet_titles(out);
    fix_calc_chain(out, gone);
    if (formula_written) full_calc_on_load();
    if (styles && styles->changed()) out.put(styles_part, styles->xml());
    if (structure_changed || workbook_changed) out.put(workbook_part, to_xml(workbook));
    if (structure_changed) {
      out.put(rels_part_of(workbook_part), to_xml(wb_rels));
      out.put("[Content_Types].xml", to_xml(types));
    }
    // A new package also needs its root relationships, which tell a program where the workbook
    // part is.
    if (!pkg) {
      out.put("_rels/.rels",
              R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
              "\n"
              R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
              R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
              R"(</Relationships>)");
    }
    out.write(to);
  }

  // Counts what the opened package holds, from its stored parts. Added and copied sheets are left
  // out, and a new workbook gives zeros.
  ObjectCounts count_objects() const {
    ObjectCounts n;
    if (!pkg) return n;
    for (const auto& s : slots) {
      if (!s.worksheet || s.origin != Origin::existing) continue;
      for (const auto& rel : pkg->relationships(s.part, SMALL_LIMIT)) {
        if (rel.type.ends_with("/pivotTable")) ++n.pivots;
        if (!rel.type.ends_with("/drawing") || rel.target.empty() || !pkg->has(rel.target)) continue;
        const std::string d = read(rel.target);
        std::size_t pos = 0;
        while (auto t = xml::next_tag(d, pos)) {
          pos = t->end;
          const std::string_view l = t->local();
          if (t->kind != xml::Tag::open || (l != "twoCellAnchor" && l != "oneCellAnchor" && l != "absoluteAnchor"))
            continue;
          const std::size_t end = xml::element_end(d, *t);
          if (end == std::string::npos) break;
          // The whole anchor is searched for a chart namespace, classic or chartex. An anchor with
          // neither counts as an image, whatever it holds.
          const std::string_view anchor = std::string_view(d).substr(t->begin, end - t->begin);
          if (anchor.find("drawingml/2006/chart") != std::string_view::npos ||
              anchor.find("drawing/2014/chartex") != std::string_view::npos)
            ++n.charts;
          else
            ++n.images;
          // Continues behind the anchor, so nothing nested inside it is counted again.
          pos = end;
        }
      }
    }
    return n;
  }
};

WorkbookWriter::WorkbookWriter() : impl_(std::make_unique<Impl>()) { impl_->create(); }

WorkbookWriter::WorkbookWriter(const std::string& path) : impl_(std::make_unique<Impl>()) { impl_->open(path); }

WorkbookWriter::~WorkbookWriter() = default;

std::vector<std::string> WorkbookWriter::sheet_names() const {
  std::vector<std::string> out;
  for (const auto& s : impl_->slots) out.push_back(s.name);
  return out;
}

// Compares the names byte for byte, so "Data" does not find "data".
std::optional<std::size_t> WorkbookWriter::find_sheet(std::string_view name) const {
  for (std::size_t i = 0; i < impl_->slots.size(); ++i)
    if (impl_->slots[i].name == name) return i;
  return std::nullopt;
}

bool WorkbookWriter::is_worksheet(std::size_t sheet) const { return impl_->slots.at(sheet).worksheet; }
bool WorkbookWriter::date1904() const { return impl_->date1904; }

std::size_t WorkbookWriter::add_sheet(const std::string& name) { return impl_->append_sheet(name, Impl::Origin::fresh, ""); }

// The copy is made from the stored part during save, so edits pending on the source sheet don't
// appear in it. Writes to the returned index apply to the copy alone.
std::size_t WorkbookWriter::copy_sheet(std::size_t from, const std::string& name) {
  const auto& src = impl_->slots.at(from);
  if (!src.worksheet || src.origin != Impl::Origin::existing)
    throw std::logic_error("copy_sheet: only worksheets of the opened workbook can be copied");
  // Held as a separate string because append_sheet grows slots, which can leave src dangling.
  const std::string part = src.part;
  return impl_->append_sheet(name, Impl::Origin::copy, part);
}

// Everything is checked before the edit is stored, so a refused write leaves earlier edits as they
// were. Rows and columns count from 1. A second write to the same cell replaces the first.
void WorkbookWriter::write(std::size_t sheet, CellRef ref, CellWrite w) {
  auto& s = impl_->slots.at(sheet);
  if (!s.worksheet) throw std::logic_error("write: not a worksheet");
  if (ref.row < 1 || ref.row > MAX_ROW || ref.col < 1 || ref.col > MAX_COL)
    throw Refusal(fmt::format("表がシートに収まりません（シート「{}」の {} 行目・{} 列目）。\n\n"
                              "シートに入るのは 1048576 行・16384 列（XFD1048576）までです。",
                              s.name, ref.row, ref.col));
  if (w.content.kind == CellContent::Kind::text || w.content.kind == CellContent::Kind::formula) {
    // The limit is in UTF-16 units, not characters or bytes. A code point above 0xFFFF takes two,
    // so 16383 emoji of one code point each make 32766 and fit, while 16384 make 32768 and are
    // refused.
    std::size_t units = 0, i = 0;
    while (i < w.content.text.size()) units += text::next_code_point(w.content.text, i) > 0xFFFF ? 2 : 1;
    // Longer texts make the spreadsheet program call the file damaged.
    if (units > 32767)
      throw Refusal(fmt::format("セル {} の文字が長すぎるため、書き込めません（シート「{}」、{} 文字）。\n\n"
                                "1 つのセルに入るのは 32767 文字までです。",
                                ref_name(ref), s.name, units));
  }
  s.edits.insert_or_assign(cell_key(ref), std::move(w));
}

void WorkbookWriter::set_width(std::size_t sheet, std::uint32_t col, double width) {
  impl_->slots.at(sheet).widths[col] = width;
}

void WorkbookWriter::freeze(std::size_t sheet, CellRef top_left) { impl_->slots.at(sheet).freeze = top_left; }

StyleTable& WorkbookWriter::styles() { return impl_->style_table(); }

ObjectCounts WorkbookWriter::count_objects() const { return impl_->count_objects(); }

void WorkbookWriter::save(const std::string& path) { impl_->save(path); }

}  // namespace pennoak::sheets
