// The writing half: sheet parts patched in place, copies, new parts, serial dates.
#include <gtest/gtest.h>

#include "common/failure.h"
#include "sheets/sheet_patch.h"
#include "sheets/styles.h"
#include "sheets/workbook_writer.h"
#include "sheets/xml_scan.h"

namespace pennoak::sheets {
namespace {

// The dimension is fixed at A1:C3, so a test can see it grow when a write lands outside.
const std::string HEAD =
    R"(<?xml version="1.0"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">)"
    R"(<dimension ref="A1:C3"/>)";

std::string sheet(const std::string& data, const std::string& tail = "") {
  return HEAD + "<sheetData>" + data + "</sheetData>" + tail + "</worksheet>";
}

// The other fields keep their defaults, and tests set fit_row or date_format afterwards. A bare
// CellWrite{} means emptying the cell.
CellWrite value(CellContent c) {
  CellWrite w;
  w.content = std::move(c);
  return w;
}

// The table is passed by reference because patching may add a format to it, which a test can then
// look up.
std::string patch(const std::string& xml, const CellEdits& edits, StyleTable& styles) {
  return patch_sheet(xml, edits, styles, "book.xlsx", "s").xml;
}

TEST(SheetPatch, WritesInOrderAndCopiesTheRest) {
  StyleTable styles("");
  const std::string xml = sheet(
      R"(<row r="1" spans="1:2"><c r="A1" s="3"><v>1</v></c><c r="C1" t="s"><v>0</v></c></row>)"
      R"(<row r="3"><c r="A3"><v>3</v></c></row>)");
  // The edits are entered out of order on purpose; the patched sheet must still have its rows and
  // cells ascending.
  CellEdits e;
  // Written as it stands, _x0041_ would be read back as the letter A. Escaping its first
  // underscore as _x005F_ keeps the text literal.
  e[cell_key({1, 2})] = value(CellContent::string("a<b & _x0041_"));
  e[cell_key({1, 1})] = value(CellContent::integer(7));
  e[cell_key({2, 1})] = value(CellContent::truth(true));
  e[cell_key({5, 4})] = value(CellContent::number(0.5));
  const std::string out = patch(xml, e, styles);
  // A1 keeps its style 3, B1 is slotted in before the untouched C1, and the row loses its spans
  // attribute, since the cells it describes may have changed.
  EXPECT_NE(out.find(R"(<row r="1"><c r="A1" s="3"><v>7</v></c><c r="B1" t="inlineStr"><is><t xml:space="preserve">a&lt;b &amp; _x005F_x0041_</t></is></c><c r="C1" t="s"><v>0</v></c></row>)"),
            std::string::npos)
      << out;
  // Row 2 is created between existing rows and row 5 after the last one, while row 3 passes
  // through unchanged.
  EXPECT_NE(out.find(R"(<row r="2"><c r="A2" t="b"><v>1</v></c></row><row r="3"><c r="A3"><v>3</v></c></row><row r="5"><c r="D5"><v>0.5</v></c></row>)"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(R"(<dimension ref="A1:D5"/>)"), std::string::npos);
}

// A1 stays as an empty cell because it carries a style; B1 has none, so nothing of it remains.
// Both lost formulas are reported, in cell order.
TEST(SheetPatch, ClearKeepsStyleAndDropsFormula) {
  StyleTable styles("");
  const std::string xml = sheet(R"(<row r="1"><c r="A1" s="2"><f>B1*2</f><v>4</v></c><c r="B1"><f>1+1</f><v>2</v></c></row>)");
  CellEdits e;
  e[cell_key({1, 1})] = CellWrite{};
  e[cell_key({1, 2})] = CellWrite{};
  const PatchResult r = patch_sheet(xml, e, styles, "b", "s");
  EXPECT_NE(r.xml.find(R"(<row r="1"><c r="A1" s="2"/></row>)"), std::string::npos) << r.xml;
  ASSERT_EQ(r.formulas_removed.size(), 2u);
  EXPECT_EQ(ref_name(r.formulas_removed[1]), "B1");
}

// A2 and A3 hold only the index of a formula whose text lives in A1. Once A1 is overwritten that
// text is gone, so each dependent gets its own copy, shifted by its distance: B1*2 becomes B2*2
// one row down. Their saved values stay.
TEST(SheetPatch, SharedFormulaAnchorOverwrittenGivesDependentsTheirOwnText) {
  StyleTable styles("");
  const std::string xml = sheet(
      R"(<row r="1"><c r="A1"><f t="shared" ref="A1:A3" si="0">B1*2</f><v>2</v></c></row>)"
      R"(<row r="2"><c r="A2"><f t="shared" si="0"/><v>4</v></c></row>)"
      R"(<row r="3"><c r="A3"><f t="shared" si="0"/><v>6</v></c></row>)");
  CellEdits e;
  e[cell_key({1, 1})] = value(CellContent::integer(9));
  const std::string out = patch(xml, e, styles);
  EXPECT_NE(out.find(R"(<c r="A2"><f>B2*2</f><v>4</v></c>)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(<c r="A3"><f>B3*2</f><v>6</v></c>)"), std::string::npos) << out;
}

TEST(SheetPatch, WrappedCellResetsRowHeightAndImplicitRefsBecomeExplicit) {
  StyleTable styles("");
  StyleSpec wrap;
  wrap.wrap = true;
  const std::uint32_t w = styles.add(wrap);
  // Neither the row nor its cells say where they are, so position counts from 1. The second cell
  // is thus B1, the one edited below.
  const std::string xml = sheet(R"(<row ht="40" customHeight="1"><c><v>1</v></c><c s=")" + std::to_string(w) +
                                R"("><v>2</v></c></row>)");
  CellEdits e;
  CellWrite x = value(CellContent::string("a\nb"));
  // Drops ht and customHeight from the row, so that the fixed height of 40 does not cut off the
  // second line of text.
  x.fit_row = true;
  e[cell_key({1, 2})] = x;
  const std::string out = patch(xml, e, styles);
  EXPECT_NE(out.find(R"(<row r="1"><c r="A1"><v>1</v></c><c r="B1" s=")" + std::to_string(w) + R"(" t="inlineStr">)"),
            std::string::npos)
      << out;
}

// Only the top left cell of a merged range shows its value. A write to A2 inside A1:B2 would
// vanish from view, so it is refused.
TEST(SheetPatch, RefusesWritesInsideMergedRanges) {
  StyleTable styles("");
  const std::string xml = sheet(R"(<row r="1"><c r="A1"><v>1</v></c></row>)", R"(<mergeCells><mergeCell ref="A1:B2"/></mergeCells>)");
  CellEdits ok;
  ok[cell_key({1, 1})] = value(CellContent::integer(2));
  ok[cell_key({2, 2})] = CellWrite{};  // emptying is no write
  EXPECT_NO_THROW(patch(xml, ok, styles));
  CellEdits bad;
  bad[cell_key({2, 1})] = value(CellContent::integer(2));
  EXPECT_THROW(patch(xml, bad, styles), Refusal);
}

TEST(SheetPatch, DateInNumberCellGetsADateFormat) {
  StyleTable styles("");
  const std::string xml = sheet(R"(<row r="1"><c r="A1"><v>1</v></c></row>)");
  CellEdits e;
  // The cell stores a plain number; 45662 is 2025-01-05. Only the format makes it a date, so the
  // cell needs a new style, which here gets index 1, after the default 0.
  CellWrite w = value(CellContent::number(45662));
  w.date_format = "yyyy-mm-dd";
  e[cell_key({1, 1})] = w;
  const std::string out = patch(xml, e, styles);
  EXPECT_NE(out.find(R"(<c r="A1" s="1"><v>45662</v></c>)"), std::string::npos) << out;
  EXPECT_TRUE(styles.is_date(1));
  EXPECT_NE(styles.xml().find(R"(formatCode="yyyy-mm-dd")"), std::string::npos);
}

// This part declares the namespace only for the prefix x. New elements without it would belong to
// no namespace and not be cells at all. Attributes such as r and t stay unprefixed.
TEST(SheetPatch, PrefixedPartsGetPrefixedCells) {
  StyleTable styles("");
  const std::string xml = R"(<x:worksheet xmlns:x="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><x:sheetData>)"
                          R"(<x:row r="1"><x:c r="A1"><x:v>1</x:v></x:c></x:row></x:sheetData></x:worksheet>)";
  CellEdits e;
  e[cell_key({1, 2})] = value(CellContent::integer(2));
  e[cell_key({2, 1})] = value(CellContent::string("a"));
  const std::string out = patch(xml, e, styles);
  EXPECT_NE(out.find(R"(<x:c r="A1"><x:v>1</x:v></x:c><x:c r="B1"><x:v>2</x:v></x:c></x:row><x:row r="2"><x:c r="A2" t="inlineStr"><x:is><x:t xml:space="preserve">a</x:t></x:is></x:c></x:row>)"),
            std::string::npos)
      << out;
}

TEST(SheetCopy, LeavesOutPartsOfItsOwn) {
  const std::string xml =
      R"(<worksheet xmlns:r="r"><sheetPr codeName="Sheet1"/><sheetViews><sheetView tabSelected="1" workbookViewId="0"/></sheetViews>)"
      R"(<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData><hyperlinks><hyperlink ref="A1" r:id="rId9"/></hyperlinks>)"
      R"(<pageSetup r:id="rId2" orientation="landscape"/><drawing r:id="rId1"/><legacyDrawing r:id="rId3"/>)"
      R"(<tableParts count="1"><tablePart r:id="rId4"/></tableParts></worksheet>)";
  // The ids passed in are relationships the copy must not share. Elements that exist only to point
  // at them go, tableParts included, while pageSetup loses just its r:id. The hyperlink's rId9 is
  // not in the list and stays. The code name and the selected tab go too, as both belong to the
  // original sheet.
  const std::string out = copy_sheet_xml(xml, {"rId1", "rId2", "rId3", "rId4"});
  EXPECT_EQ(out,
            R"(<worksheet xmlns:r="r"><sheetPr/><sheetViews><sheetView workbookViewId="0"/></sheetViews>)"
            R"(<sheetData><row r="1"><c r="A1"><v>1</v></c></row></sheetData><hyperlinks><hyperlink ref="A1" r:id="rId9"/></hyperlinks>)"
            R"(<pageSetup orientation="landscape"/></worksheet>)");
}

// The counterpart of from_serial: it skips 60 between February and March 1900, and noon adds 0.5.
// In the 1904 system the first day is 0, so 2 January is 1.
TEST(Serial, DatesInBothSystems) {
  EXPECT_DOUBLE_EQ(to_serial(2025, 1, 5, 0, 0, 0, false), 45662);
  EXPECT_DOUBLE_EQ(to_serial(1900, 3, 1, 0, 0, 0, false), 61);
  EXPECT_DOUBLE_EQ(to_serial(1900, 2, 28, 0, 0, 0, false), 59);
  EXPECT_DOUBLE_EQ(to_serial(1900, 1, 1, 12, 0, 0, false), 1.5);
  EXPECT_DOUBLE_EQ(to_serial(1904, 1, 2, 0, 0, 0, true), 1);
}

TEST(CellText, EscapesWhatXmlCannotHold) {
  // XML 1.0 cannot hold \x01, and parsers turn a bare carriage return into a line feed, so both
  // are escaped; tab and line feed pass. The literal is split because the hex escape would
  // otherwise swallow the b.
  EXPECT_EQ(cell_string_xml("a\x01" "b\rc\td\n"), "a_x0001_b_x000D_c\td\n");
  // Only _x, four hex digits and _ form an escape, so _x12_ needs no protection.
  EXPECT_EQ(cell_string_xml("_x12_ _xABCD_"), "_x12_ _x005F_xABCD_");
  EXPECT_EQ(CellContent::number(1e20).text, "1e+20");
  EXPECT_EQ(CellContent::number(3.0).text, "3");
  EXPECT_EQ(CellContent::number(0.1).text, "0.1");
}

TEST(XmlScan, Attributes) {
  const std::string tag = R"(<row r="3" ht='40' x:id="rId1" customHeight="1">)";
  EXPECT_EQ(xml::attr(tag, "ht").value(), "40");
  EXPECT_EQ(xml::prefixed_attr(tag, "id").value(), "rId1");
  // The space in front of the attribute goes with it, and the other attributes keep their order
  // and quoting.
  EXPECT_EQ(xml::without_attr(tag, "ht"), R"(<row r="3" x:id="rId1" customHeight="1">)");
  EXPECT_EQ(xml::with_attr("<c/>", "r", "A&1"), R"(<c r="A&amp;1"/>)");
  EXPECT_EQ(xml::unescape("a&amp;b&#x41;&#66;&lt;"), "a&bAB<");
}

}  // namespace
}  // namespace pennoak::sheets

namespace pennoak::sheets {
namespace {

// Each refused write is one past a limit: column 16384, row 1048576 or 32767 characters. The last
// line takes all three at their highest allowed value.
TEST(WorkbookWriterLimits, RefusesWhatNoSheetCanHold) {
  WorkbookWriter wb;
  const std::size_t s = wb.add_sheet("a");
  EXPECT_THROW(wb.write(s, {1, 16385}, value(CellContent::integer(1))), Refusal);
  EXPECT_THROW(wb.write(s, {1048577, 1}, value(CellContent::integer(1))), Refusal);
  EXPECT_THROW(wb.write(s, {1, 1}, value(CellContent::string(std::string(32768, 'a')))), Refusal);
  EXPECT_NO_THROW(wb.write(s, {1048576, 16384}, value(CellContent::string(std::string(32767, 'a')))));
}

}  // namespace
}  // namespace pennoak::sheets
