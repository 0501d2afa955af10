// The spreadsheet reader against small packages built here, each showing one case.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <map>
#include <regex>

#include "common/failure.h"
#include "common/files.h"
#include "common/test_support/test_support.h"
#include "common/text.h"
#include "sheets/workbook_reader.h"

namespace pennoak::sheets {
namespace {

using Parts = std::map<std::string, std::string>;

// Declares the spreadsheet namespace as the default and binds r for the relationship ids, so the
// test parts can use plain element names and r:id.
const char* const NS = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";
// The common start of the relationship types; rels() appends the short name, such as worksheet.
const char* const REL = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";

// Entries are added in the map's sorted order, so the local header of a sheet part comes after
// those of the relationships and the workbook. An existing file of the same name is replaced.
std::string write_zip(const testing::TempDir& dir, const std::string& name, const Parts& parts) {
  const std::string path = dir.path() + "/" + name;
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  for (const auto& [part, body] : parts) {
    // The final 0 leaves the buffer with the caller: libzip neither copies nor frees it here, so
    // parts must stay alive until zip_close.
    zip_source_t* src = zip_source_buffer(z, body.data(), body.size(), 0);
    zip_file_add(z, part.c_str(), src, ZIP_FL_ENC_UTF_8);
  }
  zip_close(z);  // copies the buffers, which outlive the call
  return path;
}

// Each tuple is id, short type and target. The values go into the XML unescaped, so they must not
// hold quotes, ampersands or angle brackets.
std::string rels(const std::vector<std::tuple<std::string, std::string, std::string>>& items) {
  std::string s = R"(<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (const auto& [id, type, target] : items)
    s += "<Relationship Id=\"" + id + "\" Type=\"" + REL + type + "\" Target=\"" + target + "\"/>";
  return s + "</Relationships>";
}

// A workbook with the given sheet parts (name -> sheetData body) and optional extra parts.
Parts book(const std::vector<std::pair<std::string, std::string>>& sheets, Parts extra = {}) {
  // Sheet i, counted from 0, becomes sheet i+1 in its id, its sheetId and its part name. Names and
  // bodies are inserted as raw XML, which lets a body carry mergeCells after sheetData or be
  // malformed on purpose.
  Parts p;
  p["_rels/.rels"] = rels({{"rId1", "officeDocument", "xl/workbook.xml"}});
  std::string wb = std::string("<workbook ") + NS + "><sheets>";
  std::vector<std::tuple<std::string, std::string, std::string>> wrels;
  for (std::size_t i = 0; i < sheets.size(); ++i) {
    const std::string id = "rId" + std::to_string(i + 1);
    wb += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + std::to_string(i + 1) + "\" r:id=\"" + id + "\"/>";
    wrels.emplace_back(id, "worksheet", "worksheets/sheet" + std::to_string(i + 1) + ".xml");
    p["xl/worksheets/sheet" + std::to_string(i + 1) + ".xml"] =
        std::string("<worksheet ") + NS + ">" + sheets[i].second + "</worksheet>";
  }
  wb += "</sheets></workbook>";
  p["xl/workbook.xml"] = wb;
  // Only these two extra parts get a relationship here; a test that needs others has to write the
  // relationships part itself. The ids end in a letter, so they cannot clash with the numbered
  // sheet ids.
  if (extra.count("xl/sharedStrings.xml")) wrels.emplace_back("rIdS", "sharedStrings", "sharedStrings.xml");
  if (extra.count("xl/styles.xml")) wrels.emplace_back("rIdT", "styles", "styles.xml");
  p["xl/_rels/workbook.xml.rels"] = rels(wrels);
  // Copied last, so an extra part with the same name replaces the one generated above.
  for (auto& [k, v] : extra) p[k] = v;
  return p;
}

// Opens a fresh reader for each call, so limits that count over a whole workbook start from zero.
// The tail is written only after the sheet has been read to its end without a refusal.
std::vector<Cell> cells_of(const std::string& path, std::size_t sheet = 0, SheetTail* tail = nullptr, Limits limits = {}) {
  WorkbookReader wb(path, limits);
  std::vector<Cell> out;
  auto t = wb.read_sheet(sheet, [&](const Cell& c) {
    out.push_back(c);
    return true;
  });
  if (tail) *tail = t;
  return out;
}

// Gives the message of a Refusal, or a fixed text when nothing is thrown, so a search for the
// expected words fails the check instead of passing unnoticed. Exceptions not caught as a Refusal
// pass through to the test framework.
std::string refusal_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Refusal& r) {
    return r.what();
  }
  return "(no refusal)";
}

TEST(WorkbookReader, ValuesFormulasAndStrings) {
  testing::TempDir dir;
  const Parts sst = {{"xl/sharedStrings.xml",
                      std::string("<sst ") + NS +
                          "><si><t>plain</t></si>"
                          "<si><r><t>太字</t></r><r><t xml:space=\"preserve\"> と普通</t></r><rPh><t>フトジ</t></rPh></si>"
                          "<si><t>a_x000D_b_x005F_x0041_</t></si></sst>"}};
  // B2 holds the text of the shared formula for B2:B4; B3 and B4 name only its index si, so their
  // formulas have to be worked out from B2.
  const std::string path = write_zip(dir, "b.xlsx", book({{"S", R"(<sheetData>
      <row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c><c r="C1" t="s"><v>2</v></c></row>
      <row r="2"><c r="A2"><v>3</v></c><c r="B2"><f t="shared" ref="B2:B4" si="0">A2*2+$A$1+SUM(A$2:A2)</f><v>6</v></c>
                 <c r="C2" t="inlineStr"><is><t>in</t><rPh><t>x</t></rPh></is></c></row>
      <row r="3"><c r="A3"><v>1.5E+20</v></c><c r="B3"><f t="shared" si="0"/><v>7</v></c><c r="C3" t="b"><v>1</v></c></row>
      <row r="4"><c r="B4"><f t="shared" si="0"/></c><c r="C4" t="e"><v>#N/A</v></c>
                 <c r="D4" t="str"><f>"x"&amp;"y"</f><v>xy</v></c><c r="E4" s="3"/></row>
    </sheetData><mergeCells><mergeCell ref="A1:C1"/></mergeCells>)"}},
                                                         sst));
  SheetTail tail;
  const auto cells = cells_of(path, 0, &tail);
  // Indexing the map with a cell that was not delivered makes an empty Cell, so a missing cell
  // shows up as wrong values in the checks below.
  std::map<std::string, Cell> by;
  for (const auto& c : cells) by[ref_name(c.ref)] = c;
  EXPECT_EQ(by["A1"].text, "plain");
  EXPECT_EQ(by["B1"].text, "太字 と普通");  // runs joined, phonetic run left out
  EXPECT_EQ(by["C1"].text, "a\rb_x0041_");  // _x005F_ is an escaped underscore
  EXPECT_EQ(by["A2"].type, CellType::number);
  EXPECT_EQ(by["A2"].raw, "3");
  // One row below B2, the relative A2 becomes A3, while $A$1 and the fixed row in A$2 stay. The
  // range A$2:A2 therefore grows to A$2:A3, and in B4 to A$2:A4.
  EXPECT_EQ(by["B3"].formula, "A3*2+$A$1+SUM(A$2:A3)");
  EXPECT_EQ(by["B3"].number, 7);
  // B4 has a formula but no stored value: its type is blank, yet the formula must still be
  // delivered.
  EXPECT_EQ(by["B4"].type, CellType::blank);
  EXPECT_EQ(by["B4"].formula, "A4*2+$A$1+SUM(A$2:A4)");
  EXPECT_EQ(by["C2"].text, "in");
  EXPECT_EQ(by["A3"].number, 1.5e20);
  EXPECT_EQ(by["C3"].type, CellType::boolean);
  EXPECT_EQ(by["C4"].type, CellType::error);
  EXPECT_EQ(by["C4"].text, "#N/A");
  EXPECT_EQ(by["D4"].text, "xy");
  EXPECT_EQ(by["D4"].formula, "\"x\"&\"y\"");
  // A cell with a style and no content is delivered as well, so its format is not lost.
  EXPECT_EQ(by["E4"].type, CellType::blank);
  EXPECT_EQ(by["E4"].style, 3u);
  ASSERT_EQ(tail.merged.size(), 1u);
  // Positions are row first, then column, both counted from 1: A1:C1 runs from {1, 1} to {1, 3}.
  EXPECT_EQ(tail.merged[0], (CellRange{{1, 1}, {1, 3}}));
}

TEST(WorkbookReader, DeferredSharedStrings) {
  testing::TempDir dir;
  const std::string path = write_zip(
      dir, "b.xlsx",
      book({{"S", "<sheetData><row><c t=\"s\"><v>1</v></c><c t=\"s\"><v>7</v></c><c><v>2</v></c></row></sheetData>"}},
           {{"xl/sharedStrings.xml", std::string("<sst ") + NS + "><si><t>a</t></si><si><t>b</t></si></sst>"}}));
  WorkbookReader wb(path);
  std::vector<Cell> cells;
  // In this mode a shared string cell carries only its index; the text is looked up later through
  // shared_text. The caller must therefore keep the cell's position and index.
  wb.read_sheet_deferred(0, [&](Cell& c) {
    cells.push_back(c);
    return true;
  });
  ASSERT_EQ(cells.size(), 3u);
  EXPECT_EQ(cells[0].shared, 1u);
  EXPECT_EQ(cells[0].text, "");
  EXPECT_EQ(wb.shared_text(0, cells[0].ref, cells[0].shared), "b");
  // Index 7 is past the two strings, but reading the sheet does not fail; the refusal comes when
  // the text is asked for. It names B1, a position counted from the order of the cells because
  // they have no r attribute.
  EXPECT_NE(refusal_of([&] { wb.shared_text(0, cells[1].ref, cells[1].shared); }).find("B1"), std::string::npos);
  // A plain number holds this marker, which tells it apart from a cell that points at string 0.
  EXPECT_EQ(cells[2].shared, Cell::NO_SHARED);
}

TEST(WorkbookReader, SheetListStatesKindsAndDateSystem) {
  testing::TempDir dir;
  Parts p = book({{"a", "<sheetData/>"}});
  // The elements carry the prefix x and the ids the prefix rel instead of the usual ones, so the
  // reader cannot rely on fixed prefixes.
  p["xl/workbook.xml"] = std::string("<x:workbook xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
                                     "xmlns:rel=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\">"
                                     "<x:workbookPr date1904=\"1\"/><x:sheets>"
                                     "<x:sheet name=\"見える\" sheetId=\"1\" rel:id=\"rId1\"/>"
                                     "<x:sheet name=\"隠す\" sheetId=\"2\" state=\"hidden\" rel:id=\"rId2\"/>"
                                     "<x:sheet name=\"とても\" sheetId=\"3\" state=\"veryHidden\" rel:id=\"rId3\"/>"
                                     "<x:sheet name=\"グラフ\" sheetId=\"4\" rel:id=\"rId4\"/>"
                                     "<x:sheet name=\"迷子\" sheetId=\"5\" rel:id=\"rId9\"/></x:sheets></x:workbook>");
  // The first three targets are relative to the workbook's folder, absolute from the package root,
  // and relative with dot segments; they name the same part. The id rId9 of the last sheet is left
  // without a relationship.
  p["xl/_rels/workbook.xml.rels"] = rels({{"rId1", "worksheet", "worksheets/sheet1.xml"},
                                          {"rId2", "worksheet", "/xl/worksheets/sheet1.xml"},
                                          {"rId3", "worksheet", "./worksheets/../worksheets/sheet1.xml"},
                                          {"rId4", "chartsheet", "chartsheets/sheet1.xml"}});
  p["xl/chartsheets/sheet1.xml"] = "<chartsheet/>";
  WorkbookReader wb(write_zip(dir, "b.xlsx", p));
  ASSERT_EQ(wb.sheets().size(), 5u);
  EXPECT_TRUE(wb.date1904());
  EXPECT_EQ(wb.sheets()[0].state, SheetState::visible);
  EXPECT_EQ(wb.sheets()[1].state, SheetState::hidden);
  EXPECT_EQ(wb.sheets()[2].state, SheetState::very_hidden);
  EXPECT_EQ(wb.sheets()[2].part, "xl/worksheets/sheet1.xml");
  EXPECT_EQ(wb.sheets()[3].kind, SheetKind::chartsheet);
  // A sheet whose relationship is missing stays in the list with an empty part, so the other
  // sheets remain readable. Only reading it is refused, with the sheet's name in the message.
  EXPECT_EQ(wb.sheets()[4].part, "");
  EXPECT_NE(refusal_of([&] { wb.read_sheet(4, [](const Cell&) { return true; }); }).find("迷子"), std::string::npos);
}

TEST(WorkbookReader, NumberFormatsOfStyles) {
  testing::TempDir dir;
  const Parts styles = {{"xl/styles.xml",
                         std::string("<styleSheet ") + NS +
                             "><numFmts><numFmt numFmtId=\"164\" formatCode=\"[$-411]ggge&quot;年&quot;m&quot;月&quot;\"/>"
                             "<numFmt numFmtId=\"165\" formatCode=\"#,##0&quot;日&quot;\"/></numFmts><cellXfs>"
                             "<xf numFmtId=\"0\"/><xf numFmtId=\"31\"/><xf numFmtId=\"164\"/><xf numFmtId=\"165\"/>"
                             "<xf numFmtId=\"46\"/></cellXfs></styleSheet>"}};
  WorkbookReader wb(write_zip(dir, "b.xlsx", book({{"S", "<sheetData/>"}}, styles)));
  // The argument is the position in cellXfs, not a numFmtId: position 1 leads to the built-in id
  // 31, and position 2 to id 164 and its own format code.
  EXPECT_EQ(wb.number_format(0).kind, FormatKind::number);
  EXPECT_EQ(wb.number_format(1).kind, FormatKind::date);
  EXPECT_EQ(wb.number_format(2).kind, FormatKind::date);
  // The character for day stands in quotes in this code, so it is literal text and must not turn
  // the number into a date.
  EXPECT_EQ(wb.number_format(3).kind, FormatKind::number);
  // Built-in format 46 shows elapsed hours, which is a length of time and not a point in time.
  EXPECT_EQ(wb.number_format(4).kind, FormatKind::duration);
  // Position 99 is past the five formats; it falls back to a number instead of failing.
  EXPECT_EQ(wb.number_format(99).kind, FormatKind::number);
}

TEST(WorkbookReader, StopsWhenTheSinkSaysSo) {
  testing::TempDir dir;
  const std::string path = write_zip(dir, "b.xlsx", book({{"S", "<sheetData><row><c><v>1</v></c><c><v>2</v></c></row><row><c><v>3</v></c></row></sheetData>"}}));
  WorkbookReader wb(path);
  std::vector<CellRef> seen;
  wb.read_sheet(0, [&](const Cell& c) {
    seen.push_back(c.ref);
    // The size is taken after the push: 1 gives true and 2 gives false, so the third cell, in the
    // next row, must not reach the sink.
    return seen.size() < 2;
  });
  EXPECT_EQ(seen, (std::vector<CellRef>{{1, 1}, {1, 2}}));  // refs without r attributes counted on
}

// A million empty styled rows: streamed through without holding them.
TEST(WorkbookReader, MillionEmptyStyledRows) {
  testing::TempDir dir;
  std::string data = "<sheetData>";
  for (int r = 1; r <= 1000000; ++r) data += "<row r=\"" + std::to_string(r) + "\" s=\"1\" customFormat=\"1\"/>";
  // 1048576 is the last row a sheet can have, so this also checks that the row limit includes it.
  data += "<row r=\"1048576\"><c r=\"A1048576\"><v>1</v></c></row></sheetData>";
  const auto cells = cells_of(write_zip(dir, "b.xlsx", book({{"S", data}})));
  // The rows have a style but no cells, and a row by itself delivers nothing.
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0].ref, (CellRef{1048576, 1}));
}

// One faulty package. The name also serves as the file name, so it must be unique and usable in a
// path.
struct BadCase {
  const char* name;
  Parts parts;
  const char* expected;  // part of the message
};

TEST(WorkbookReader, BadPackagesEndInAMessage) {
  testing::TempDir dir;
  Parts no_workbook = book({{"S", "<sheetData/>"}});
  // The package relationships still point at the workbook part, so the message has to name the
  // part that is absent.
  no_workbook.erase("xl/workbook.xml");
  Parts doctype = book({{"S", "<sheetData/>"}});
  // Entity b would expand to six copies of the ten characters of a. The expected message is about
  // the DTD, so the refusal comes from the declaration itself and not from the length of the text.
  doctype["xl/worksheets/sheet1.xml"] =
      "<?xml version=\"1.0\"?><!DOCTYPE w [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;\">]>"
      "<worksheet><sheetData><row><c t=\"inlineStr\"><is><t>&b;</t></is></c></row></sheetData></worksheet>";
  Parts doctype_small = book({{"S", "<sheetData/>"}});
  // The same rule in the workbook part, with an entity that refers to a file outside the package.
  doctype_small["xl/workbook.xml"] = "<!DOCTYPE x [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" + doctype_small["xl/workbook.xml"];
  Parts bad_xml = book({{"S", "<sheetData><row><c><v>1</v></row></sheetData>"}});
  // XFE is column 24 * 676 + 6 * 26 + 5 = 16385, one past the last column XFD.
  Parts beyond_col = book({{"S", "<sheetData><row r=\"1\"><c r=\"XFE1\"><v>1</v></c></row></sheetData>"}});
  Parts beyond_row = book({{"S", "<sheetData><row r=\"1048577\"><c r=\"A1048577\"><v>1</v></c></row></sheetData>"}});
  // The table holds one string, so 0 is the only valid index and 5 points past it.
  Parts dangling_string = book({{"S", "<sheetData><row><c t=\"s\"><v>5</v></c></row></sheetData>"}},
                               {{"xl/sharedStrings.xml", std::string("<sst ") + NS + "><si><t>x</t></si></sst>"}});
  const std::vector<BadCase> cases = {
      {"no workbook part", no_workbook, "xl/workbook.xml"},
      {"entities in a sheet", doctype, "DTD"},
      {"entities in the workbook", doctype_small, "DTD"},
      {"malformed XML", bad_xml, "sheet1.xml"},
      {"column beyond XFD", beyond_col, "XFE1"},
      {"row beyond 1048576", beyond_row, "1048577"},
      {"shared string out of range", dangling_string, "共有文字列"},
  };
  for (const auto& c : cases) {
    const std::string path = write_zip(dir, std::string(c.name) + ".xlsx", c.parts);
    // Opening and reading both happen inside cells_of, so it does not matter which of the two
    // refuses. The message must name the file besides the fault.
    const std::string msg = refusal_of([&] { cells_of(path); });
    EXPECT_NE(msg.find(c.expected), std::string::npos) << c.name << ": " << msg;
    EXPECT_NE(msg.find(path), std::string::npos) << c.name << ": " << msg;
  }
}

TEST(WorkbookReader, PartsPastTheLimitAreRefused) {
  testing::TempDir dir;
  std::string data = "<sheetData>";
  // Each row is 26 bytes, about 520 KB in all against a limit of 64 KB. Such repetitive data packs
  // to far less than the limit, so it is the inflated size that counts.
  for (int r = 0; r < 20000; ++r) data += "<row><c><v>1</v></c></row>";
  data += "</sheetData>";
  const std::string path = write_zip(dir, "b.xlsx", book({{"S", data}}));
  Limits small;
  small.sheet_part = 64 << 10;
  EXPECT_NE(refusal_of([&] { cells_of(path, 0, nullptr, small); }).find("大きすぎる"), std::string::npos);
}

// The same cells from the part as written (our scanner) and from its UTF-16 form (a
// general parser): escapes, line ends, CDATA, prefixes, rich and phonetic runs alike.
TEST(WorkbookReader, BothScannersGiveTheSameCells) {
  testing::TempDir dir;
  const std::string sst = std::string("<x:sst xmlns:x=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\">") +
                          "<x:si><x:t>a&amp;b&#x3042;&#13;\r\nc</x:t></x:si>"
                          "<x:si><x:r><x:t xml:space=\"preserve\"> 太字 </x:t></x:r><x:rPh sb=\"0\" eb=\"1\"><x:t>フ</x:t></x:rPh>"
                          "<x:r><x:t><![CDATA[<&>]]></x:t></x:r></x:si><x:si/><x:si><x:t>_x000D__x0041_</x:t></x:si></x:sst>";
  // The second row has no number and follows row 2, so it must be taken as row 3. The third cell
  // of row 2 has no reference and comes after B2, so it is C2.
  const std::string data = "<sheetData>\r\n<row r=\"2\" spans=\"1:5\">"
                           "<c r=\"A2\" t=\"s\"><v>0</v></c><c r=\"B2\" t=\"s\" s=\"2\"><v>1</v></c><c t=\"s\"><v>2</v></c>"
                           "<c r=\"D2\" t=\"inlineStr\"><is><t>行1\r\n行2&#10;</t><rPh><t>x</t></rPh></is></c>"
                           "<c r=\"E2\" t=\"str\"><f>\"a\"&amp;\"&lt;\"</f><v>a&lt;</v></c></row>"
                           "<row><c r=\"A3\"><f t=\"shared\" ref=\"A3:A4\" si=\"0\">A2 + 1</f><v>1</v></c>"
                           "<c r=\"B3\" t=\"d\"><v>2024-01-15T09:30:00</v></c><c r=\"C3\" t=\"e\"><v>#DIV/0!</v></c>"
                           "<c r=\"D3\" t=\"b\"><v>1</v></c><c r=\"E3\"><v>1.25E-3</v></c></row>"
                           "<row><c r=\"A4\"><f t=\"shared\" si=\"0\"/><v>2</v></c><c r=\"B4\" t=\"inlineStr\"><is><t>_x0041_</t></is></c></row>"
                           "</sheetData><mergeCells count=\"1\"><mergeCell ref=\"A5:B6\"/></mergeCells>";
  Parts utf8 = book({{"S", data}}, {{"xl/sharedStrings.xml", sst}});
  Parts utf16 = utf8;
  // Only the sheet and the strings are rewritten, with the byte order mark FF FE and a declaration
  // that agrees with it. The workbook and relationships parts stay the same in both packages.
  for (const char* part : {"xl/worksheets/sheet1.xml", "xl/sharedStrings.xml"})
    utf16[part] = "\xFF\xFE" + text::utf16_encode("<?xml version=\"1.0\" encoding=\"UTF-16\"?>" + utf8[part], true);
  SheetTail tail8, tail16;
  const auto cells8 = cells_of(write_zip(dir, "8.xlsx", utf8), 0, &tail8);
  const auto cells16 = cells_of(write_zip(dir, "16.xlsx", utf16), 0, &tail16);
  // Types are printed as their enumerator's number, so reordering CellType changes the expected
  // text below. Numbers get six decimals, as in 0.001250 for 1.25E-3; raw keeps the digits as
  // written.
  const auto show = [](const std::vector<Cell>& cells) {
    std::string out;
    for (const Cell& c : cells)
      out += ref_name(c.ref) + " " + std::to_string(static_cast<int>(c.type)) + " [" + c.text + "] [" + c.raw + "] [" +
             c.formula + "] " + std::to_string(c.number) + " " + std::to_string(c.style) + "\n";
    return out;
  };
  EXPECT_EQ(show(cells8), show(cells16));
  EXPECT_EQ(tail8.merged, tail16.merged);
  // Equal results could still share a mistake, so the values are fixed here too. In A2 the CR of
  // &#13; survives and the raw CR LF after it becomes one LF; C2 shows that an empty string entry
  // keeps its index.
  EXPECT_EQ(show(cells8),
            "A2 2 [a&bあ\r\nc] [] [] 0.000000 0\n"
            "B2 2 [ 太字 <&>] [] [] 0.000000 2\n"
            "C2 2 [] [] [] 0.000000 0\n"
            "D2 2 [行1\n行2\n] [] [] 0.000000 0\n"
            "E2 2 [a<] [] [\"a\"&\"<\"] 0.000000 0\n"
            "A3 1 [] [1] [A2 + 1] 1.000000 0\n"
            "B3 5 [2024-01-15T09:30:00] [] [] 0.000000 0\n"
            "C3 4 [#DIV/0!] [] [] 0.000000 0\n"
            "D3 3 [] [] [] 1.000000 0\n"
            "E3 1 [] [1.25E-3] [] 0.001250 0\n"
            "A4 1 [] [2] [A3 + 1] 2.000000 0\n"
            "B4 2 [A] [] [] 0.000000 0\n");
}

// Small packages that cost gigabytes or minutes unless the reader counts what they hold.
TEST(WorkbookReader, WholeWorkbookLimits) {
  testing::TempDir dir;
  const auto inline_cell = [](std::size_t bytes) {
    return "<sheetData><row><c t=\"inlineStr\"><is><t>" + std::string(bytes, 'x') + "</t></is></c></row></sheetData>";
  };
  const std::string two_sheets = write_zip(dir, "two.xlsx", book({{"A", inline_cell(40000)}, {"B", inline_cell(40000)}}));
  // One reader goes through both sheets, so its totals add up across them.
  const auto read_all = [](const std::string& path, Limits limits) {
    WorkbookReader wb(path, limits);
    for (std::size_t i = 0; i < wb.sheets().size(); ++i) wb.read_sheet(i, [](Cell&) { return true; });
  };
  Limits text;
  text.cell_text = 60000;  // each sheet fits, the two together do not
  EXPECT_NE(refusal_of([&] { read_all(two_sheets, text); }).find("文字が多すぎる"), std::string::npos);
  Limits inflated;
  // Each sheet part inflates to a little over 40000 bytes: the first stays under 70000, the second
  // takes the sum past it.
  inflated.total_inflated = 70000;
  EXPECT_NE(refusal_of([&] { read_all(two_sheets, inflated); }).find("合わせて"), std::string::npos);
  // The same file passes with the default limits, which shows that the refusals above come from
  // the lowered ones.
  EXPECT_EQ(refusal_of([&] { read_all(two_sheets, Limits{}); }), "(no refusal)");

  std::string empties = std::string("<sst ") + NS + ">";
  // Empty entries add no text, so a limit on characters alone would not notice them; their number
  // has to be counted as well.
  for (int i = 0; i < 1000; ++i) empties += "<si/>";
  const std::string many = write_zip(dir, "many.xlsx",
                                     book({{"S", "<sheetData><row><c t=\"s\"><v>0</v></c></row></sheetData>"}},
                                          {{"xl/sharedStrings.xml", empties + "</sst>"}}));
  Limits strings;
  strings.shared_strings = 999;
  EXPECT_NE(refusal_of([&] { read_all(many, strings); }).find("共有文字列が多すぎる"), std::string::npos);
  EXPECT_EQ(refusal_of([&] { read_all(many, Limits{}); }), "(no refusal)");
}

TEST(WorkbookReader, ManySheetsAndTargetsInAnotherCase) {
  testing::TempDir dir;
  std::vector<std::pair<std::string, std::string>> sheets;
  for (int i = 0; i < 3000; ++i) sheets.emplace_back("s" + std::to_string(i), "<sheetData/>");
  sheets.back().second = "<sheetData><row><c><v>42</v></c></row></sheetData>";
  Parts parts = book(sheets);
  // The last relationship names its part in capitals.
  std::string& rels_xml = parts["xl/_rels/workbook.xml.rels"];
  // Only the relationship changes; the part in the archive keeps its lower-case name, so finding
  // it requires a comparison that ignores case.
  rels_xml = std::regex_replace(rels_xml, std::regex("worksheets/sheet3000.xml"), "Worksheets/SHEET3000.xml");
  const std::string path = write_zip(dir, "b.xlsx", parts);
  WorkbookReader wb(path);
  ASSERT_EQ(wb.sheets().size(), 3000u);
  // The list counts from 0 and the part names from 1, so index 1234 belongs to sheet1235.xml.
  EXPECT_EQ(wb.sheets()[1234].part, "xl/worksheets/sheet1235.xml");
  std::vector<Cell> cells;
  wb.read_sheet(2999, [&](Cell& c) {
    cells.push_back(c);
    return true;
  });
  ASSERT_EQ(cells.size(), 1u);
  EXPECT_EQ(cells[0].number, 42);
}

// Parts over a megabyte are inflated whole, or on a thread of their own when larger than
// whole_part: stopping early and failing late both end the read cleanly either way.
TEST(WorkbookReader, InflatedAheadStopsAndFails) {
  testing::TempDir dir;
  std::string rows;
  // 80000 rows of 26 bytes make about 2 MB, enough to pass the one-megabyte mark.
  for (int r = 0; r < 80000; ++r) rows += "<row><c><v>1</v></c></row>";
  const std::string fine = write_zip(dir, "fine.xlsx", book({{"S", "<sheetData>" + rows + "</sheetData>"}}));
  const std::string late = write_zip(dir, "late.xlsx", book({{"S", "<sheetData>" + rows +
                                                                        "<row><c r=\"XFE1\"><v>1</v></c></row></sheetData>"}}));
  // The default goes first; with 0 a part of this size is larger than whole_part and is inflated
  // on its own thread. Both rounds must give the same results.
  for (const std::uint64_t whole : {Limits{}.whole_part, std::uint64_t{0}}) {
    Limits limits;
    limits.whole_part = whole;
    WorkbookReader wb(fine, limits);
    int seen = 0;
    // The sink returns false at the third cell, with most of the part still unread. The reader
    // must end there without hanging or calling the sink again.
    wb.read_sheet(0, [&](Cell&) { return ++seen < 3; });
    EXPECT_EQ(seen, 3);
    EXPECT_EQ(cells_of(fine, 0, nullptr, limits).size(), 80000u);
    // The bad cell comes after 80000 good ones, so the error arises late in the part and its
    // message must still reach the caller.
    EXPECT_NE(refusal_of([&] { cells_of(late, 0, nullptr, limits); }).find("XFE1"), std::string::npos);
  }
}

// A sheet part whose bytes do not match the archive's checksum is refused, whole or
// streamed; one whose declared size is wrong reads as the streamed read always read it.
TEST(WorkbookReader, DamagedLargePartsAreRefused) {
  testing::TempDir dir;
  std::string rows;
  // The values vary from row to row, which makes the data pack less tightly than identical rows.
  // The largest product, 79999 * 7919, is about 634 million and fits an int.
  for (int r = 0; r < 80000; ++r) rows += "<row><c><v>" + std::to_string(r * 7919 % 100003) + "</v></c></row>";
  const std::string made = write_zip(dir, "made.xlsx", book({{"S", "<sheetData>" + rows + "</sheetData>"}}));
  const std::string bytes = files::read_file(made);
  const std::string name = "xl/worksheets/sheet1.xml";
  const auto u32 = [](const std::string& b, std::size_t at) {
    // Zip fields are little-endian. The cast to unsigned char comes first because a plain char may
    // be signed, and a byte of 0x80 or more would then fill the upper bits with ones.
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8 |
                                      static_cast<unsigned char>(b[at + 2]) << 16 |
                                      static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24);
  };
  const auto put32 = [](std::string& b, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) b[at + k] = static_cast<char>(v >> (8 * k));
  };
  // The name follows 30 fixed bytes in a local header and 46 in a central directory entry, so
  // stepping back from it gives the start of each. The signature checks below confirm both
  // positions before bytes are changed.
  std::size_t lh = bytes.find(name) - 30;       // the local header comes first
  std::size_t ch = bytes.rfind(name) - 46;      // the central directory's entry last
  ASSERT_EQ(bytes.substr(lh, 4), "PK\3\4");
  ASSERT_EQ(bytes.substr(ch, 4), "PK\1\2");
  const std::uint32_t size = u32(bytes, lh + 22), comp = u32(bytes, lh + 18);
  // The length of the extra field is the two bytes at offset 28; the mask drops the next two,
  // which already belong to the name. The packed data starts after the name and the extra field.
  const std::size_t data = lh + 30 + name.size() + (u32(bytes, lh + 28) & 0xFFFF);
  std::string flipped = bytes;
  // XOR with a nonzero value changes the byte whatever it was, and the position lies in the middle
  // of the packed data, away from the headers.
  flipped[data + comp / 2] = static_cast<char>(flipped[data + comp / 2] ^ 0x5A);
  std::string shorter = bytes, longer = bytes;
  // The inflated size is stored at offset 22 of the local header and 24 of the central entry. Both
  // are changed alike, so the two records still agree with each other.
  for (std::size_t at : {lh + 22, ch + 24}) {
    put32(shorter, at, size - 1);
    put32(longer, at, size + 4096);
  }
  for (const auto& [what, content] : {std::pair{"flipped byte", flipped}, {"declared shorter", shorter},
                                      {"declared longer", longer}}) {
    const std::string path = dir.path() + "/" + what + ".xlsx";
    files::write_file(path, content);
    for (const std::uint64_t whole : {Limits{}.whole_part, std::uint64_t{0}}) {
      Limits limits;
      limits.whole_part = whole;
      if (content == flipped) {
        const std::string msg = refusal_of([&] { cells_of(path, 0, nullptr, limits); });
        EXPECT_NE(msg.find("壊れている"), std::string::npos) << what << " whole " << whole << ": " << msg;
      } else {
        const auto cells = cells_of(path, 0, nullptr, limits);
        ASSERT_EQ(cells.size(), 80000u) << what << " whole " << whole;
        // The last row's value, 93079, shows that the data was read to its end although the
        // declared size was wrong.
        EXPECT_EQ(cells[79999].raw, std::to_string(79999 * 7919 % 100003)) << what;
      }
    }
  }
}

// The bytes inflated count towards total_inflated as the sheet part is scanned, whether it is
// inflated whole or in pieces: an error early in the part comes before the limit, one past
// the limit after it.
TEST(WorkbookReader, TotalInflatedCountedAsThePartIsScanned) {
  testing::TempDir dir;
  std::string rows;
  for (int r = 0; r < 80000; ++r) rows += "<row><c><v>" + std::to_string(r * 7919 % 100003) + "</v></c></row>";
  const std::string bad = "<row><c r=\"XFE1\"><v>1</v></c></row>";
  const std::string early = write_zip(dir, "early.xlsx", book({{"S", "<sheetData>" + bad + rows + "</sheetData>"}}));
  const std::string late = write_zip(dir, "late.xlsx", book({{"S", "<sheetData>" + rows + bad + "</sheetData>"}}));
  for (const std::uint64_t whole : {Limits{}.whole_part, std::uint64_t{0}}) {
    Limits limits;
    limits.whole_part = whole;
    limits.total_inflated = 1u << 20;  // the part is about 2.5 MB
    // The bad cell is in the first row, well before 1 MB. Counting the full size of the part
    // before scanning would give the limit's message here instead.
    EXPECT_NE(refusal_of([&] { cells_of(early, 0, nullptr, limits); }).find("XFE1"), std::string::npos) << whole;
    // Here the bad cell lies behind more than 2 MB of rows, so the limit is reached first and XFE1
    // is never looked at.
    EXPECT_NE(refusal_of([&] { cells_of(late, 0, nullptr, limits); }).find("合わせて"), std::string::npos) << whole;
  }
}

// A comment over 16 MB in a sheet part is refused whether the part is inflated whole or in
// pieces.
TEST(WorkbookReader, OverlongCommentRefusedOnEitherPath) {
  testing::TempDir dir;
  const std::string path = write_zip(
      dir, "comment.xlsx",
      book({{"S", "<!--" + std::string((16u << 20) + 1, 'c') + "--><sheetData><row><c><v>1</v></c></row></sheetData>"}}));
  // Both ways of inflating are tried, because a part held whole could otherwise let through a
  // comment that is refused when it arrives in pieces.
  for (const std::uint64_t whole : {Limits{}.whole_part, std::uint64_t{0}}) {
    Limits limits;
    limits.whole_part = whole;
    EXPECT_NE(refusal_of([&] { cells_of(path, 0, nullptr, limits); }).find("長すぎ"), std::string::npos) << whole;
  }
}

TEST(WorkbookReader, FilesThatAreNotPackages) {
  testing::TempDir dir;
  const std::string csv = dir.write("a.xlsx", "a,b\n1,2\n");
  EXPECT_NE(refusal_of([&] { WorkbookReader wb(csv); }).find("Excel のブックとして読めませんでした"), std::string::npos);
  const std::string good = write_zip(dir, "g.xlsx", book({{"S", "<sheetData/>"}}));
  std::string bytes;
  {
    FILE* f = std::fopen(good.c_str(), "rb");
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
    std::fclose(f);
  }
  // A zip archive keeps its central directory at the end, so dropping the last third removes it
  // although the start still looks like a package.
  const std::string cut = dir.write("cut.xlsx", bytes.substr(0, bytes.size() * 2 / 3));
  EXPECT_NE(refusal_of([&] { WorkbookReader wb(cut); }), "(no refusal)");
  // A file that is absent is an FsError, unlike a file that can be read but is not a workbook,
  // which is a Refusal.
  EXPECT_THROW(WorkbookReader(dir.path() + "/missing.xlsx"), FsError);
  // A pipe named like a workbook (a folder search meets anything) is refused, not waited on.
  const std::string fifo = dir.path() + "/pipe.xlsx";
  // Opening a pipe for reading normally blocks until something opens it for writing. Nothing does
  // so here, so a reader that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(WorkbookReader{fifo}, FsError);
}

}  // namespace
}  // namespace pennoak::sheets
