// Sheet records of the fixture workbooks (made by LibreOffice and openpyxl).
#include <gsf/gsf.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "common/failure.h"
#include "common/test_support/test_support.h"
#include "dure2re/dure2re.h"

namespace pennoak::dure2re {
namespace {

// Building the path from testing::source_dir() keeps the fixtures independent of the directory the
// tests are started in.
std::string fixture(const char* name) { return testing::source_dir() + "/dure2re/tests/fixtures/" + name; }

// Returns a reference into `sheets`, so the vector has to outlive it; the first match wins. A
// missing title throws, which fails the test that asked instead of letting it compare against some
// other sheet.
const Sheet& sheet(const std::vector<Sheet>& sheets, const std::string& title) {
  for (const auto& s : sheets)
    if (s.title == title) return s;
  throw std::runtime_error("no sheet " + title);
}

// A one-sheet workbook with the given sheetData body and shared strings.
std::string write_book(const testing::TempDir& dir, const std::string& name, const std::string& data,
                       const std::vector<std::string>& strings) {
  const std::string ns = R"(xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main")";
  const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
  // Strings go in as raw XML, so a caller escapes markup itself. Their position is the index a
  // t="s" cell uses: with {"even", "odd"}, <v>1</v> means "odd".
  std::string sst = "<sst " + ns + ">";
  for (const auto& t : strings) sst += "<si><t>" + t + "</t></si>";
  // The package is a chain of references: _rels/.rels names the workbook, and the workbook's
  // r:id="r1" is looked up in its own rels to find sheet1.xml. Ids and targets have to agree
  // across these parts. The r namespace is `rel` without its final slash.
  const std::vector<std::pair<std::string, std::string>> parts = {
      {"_rels/.rels", "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
                      "<Relationship Id=\"r1\" Type=\"" + rel + "officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
      {"xl/workbook.xml", "<workbook " + ns + " xmlns:r=\"" + rel.substr(0, rel.size() - 1) +
                              "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"r1\"/></sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"r1\" Type=\"" + rel + "worksheet\" Target=\"worksheets/sheet1.xml\"/>"
       "<Relationship Id=\"r2\" Type=\"" + rel + "sharedStrings\" Target=\"sharedStrings.xml\"/></Relationships>"},
      {"xl/worksheets/sheet1.xml", "<worksheet " + ns + "><sheetData>" + data + "</sheetData></worksheet>"},
      {"xl/sharedStrings.xml", sst + "</sst>"},
  };
  const std::string path = dir.path() + "/" + name;
  int err = 0;
  // ZIP_TRUNCATE drops what an existing file of that name held, so a reused name starts from an
  // empty archive.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // With 0 as its last argument zip_source_buffer neither copies nor frees the bytes; libzip reads
  // them in zip_close. `parts` must therefore live until then, and the loop binds by reference so
  // that no temporary copy is handed over.
  for (const auto& [part, body] : parts)
    zip_file_add(z, part.c_str(), zip_source_buffer(z, body.data(), body.size(), 0), ZIP_FL_ENC_UTF_8);
  zip_close(z);
  return path;
}

// Row and column count from 1, as in the sheet: (2, 4) reads rows[1][3], cell D2. Zero is not
// allowed, since the subtraction would wrap. A place past the end of a row or of the sheet gives
// "", so a "" expectation does not tell a missing cell from an empty one.
std::string text_at(const Sheet& s, std::size_t row, std::size_t col) {
  if (row > s.rows.size() || col > s.rows[row - 1].size()) return "";
  return cell_text(s.rows[row - 1][col - 1]);
}

TEST(LoadXlsx, LibreOfficeWorkbook) {
  const auto sheets = load_xlsx(fixture("book.xlsx"));
  // Comparing the whole list checks count, order, titles and visibility at once; hidden sheets are
  // expected in it, with their flag false.
  std::vector<std::pair<std::string, bool>> list;
  for (const auto& s : sheets) list.emplace_back(s.title, s.visible);
  EXPECT_EQ(list, (std::vector<std::pair<std::string, bool>>{{"明細", true}, {"非表示", false}, {"極秘", false},
                                                               {"結合", true}, {"共有", true}, {"長文", true},
                                                               {"空", true}, {"売上/前期", true}, {"集計:2024", true},
                                                               {"和暦", true}}));
  const Sheet& m = sheet(sheets, "明細");
  EXPECT_EQ(text_at(m, 2, 4), "1.5");               // saved formula result
  EXPECT_EQ(text_at(m, 3, 2), "100000000000000000000");
  EXPECT_EQ(text_at(m, 3, 3), "1e-05");
  EXPECT_EQ(text_at(m, 2, 5), "2024-01-02");
  EXPECT_EQ(text_at(m, 3, 5), "2024-03-04 09:30");
  EXPECT_EQ(text_at(m, 4, 5), "09:30");
  EXPECT_EQ(text_at(m, 5, 5), "2024-05-06");
  EXPECT_EQ(text_at(m, 4, 2), "TRUE");
  EXPECT_EQ(text_at(m, 4, 4), "#DIV/0!");
  EXPECT_EQ(text_at(m, 5, 4), "#N/A");
  EXPECT_EQ(text_at(m, 4, 6), "line1<br>line2");
  EXPECT_EQ(text_at(m, 6, 6), "太字と普通");
  // B2 is checked by its variant alternative because the text cannot show the difference:
  // cell_text gives "3" for the integer 3 and for the real 3.0.
  EXPECT_TRUE(std::holds_alternative<std::int64_t>(m.rows[1][1]));  // 3 stays an integer

  const Sheet& merged = sheet(sheets, "結合");
  EXPECT_EQ(text_at(merged, 1, 1), "タイトル");
  EXPECT_EQ(text_at(merged, 1, 2), "");  // the value LibreOffice kept under the merge

  const Sheet& shared = sheet(sheets, "共有");
  EXPECT_EQ(text_at(shared, 3, 2), "6");
  EXPECT_EQ(text_at(shared, 5, 2), "=A5*2");  // dependent without a saved result

  const Sheet& wareki = sheet(sheets, "和暦");
  EXPECT_EQ(text_at(wareki, 2, 1), "2024-04-01");
  EXPECT_EQ(text_at(wareki, 2, 2), "13:05");
  EXPECT_EQ(text_at(wareki, 2, 3), "2019-05-01");
}

TEST(LoadXlsx, OpenpyxlWorkbooks) {
  const auto sheets = load_xlsx(fixture("nosaved.xlsx"));
  ASSERT_EQ(sheets.size(), 1u);  // the chart sheet is not a worksheet
  // With no saved result to show, the formula itself is the cell's text.
  EXPECT_EQ(text_at(sheets[0], 2, 3), "=A2+B2");
  EXPECT_EQ(text_at(sheets[0], 3, 1), "TRUE");
  EXPECT_EQ(text_at(sheets[0], 4, 1), "2024-01-02 03:04");
  // The vector returned by load_xlsx is a temporary, but it lives to the end of the full
  // expression, so the reference text_at receives stays valid during the call.
  EXPECT_EQ(text_at(load_xlsx(fixture("mac1904.xlsx"))[0], 1, 1), "2024-01-02");
}

TEST(LoadXlsx, IsoDatesAndElapsedTimes) {
  const auto sheets = load_xlsx(fixture("dates.xlsx"));
  const Sheet& s = sheets[0];
  EXPECT_EQ(text_at(s, 2, 1), "2024-01-15 09:30");
  EXPECT_EQ(text_at(s, 2, 2), "2024-01-15");
  EXPECT_EQ(text_at(s, 2, 3), "09:30");
  EXPECT_EQ(text_at(s, 3, 1), "2024-03-01");
  EXPECT_EQ(text_at(s, 3, 2), "いつか");  // not a date: as written
  EXPECT_EQ(text_at(s, 3, 3), "00:00");
  // Elapsed hours run on past 24 and do not roll over into days: a day and a half is 36:00.
  EXPECT_EQ(text_at(s, 3, 4), "36:00");
  // [h]:mm of 1e300 minutes cannot be counted: the number itself shows.
  EXPECT_EQ(text_at(s, 2, 4), cell_text(1e300));
}

TEST(LoadXls, TimesOfDayFollowOneRule) {
  const auto sheets = load_xls(fixture("times.xls"));
  const Sheet& s = sheets[0];
  EXPECT_EQ(text_at(s, 2, 1), "1899-12-31");  // 00:00, day 0 of the 1900 system
  // Here the day stays in front of the time, while the .xlsx test above expects a bare 09:30.
  // Midnight has no time part to show, which is why the cell before it is a date alone.
  EXPECT_EQ(text_at(s, 2, 2), "1899-12-31 09:30");
}

TEST(LoadXls, SavedResultsAndVisibility) {
  const auto sheets = load_xls(fixture("hidden.xls"));
  ASSERT_EQ(sheets.size(), 3u);
  // A hidden sheet is still loaded and counted among the three; the flag alone marks it.
  EXPECT_FALSE(sheets[1].visible);
  const Sheet& s = sheets[0];
  EXPECT_EQ(text_at(s, 2, 3), "2024-01-02");
  EXPECT_EQ(text_at(s, 3, 3), "2024-01-02 09:30");
  EXPECT_EQ(text_at(s, 2, 4), "TRUE");
  EXPECT_EQ(text_at(s, 3, 5), "#ERR");
  EXPECT_EQ(text_at(s, 4, 5), "文字一郎");
  EXPECT_EQ(text_at(s, 3, 2), "3");
  EXPECT_TRUE(std::holds_alternative<double>(s.rows[2][1]));  // every .xls number is a real
}

// A .xls made here record by record, for layouts no spreadsheet program writes.
class Biff {
 public:
  // A record is a two-byte type, a two-byte body length and the body. The length field holds at
  // most 65535, so longer data has to be split over several records by the caller. Returning *this
  // allows chained calls.
  Biff& record(std::uint16_t type, const std::string& body) {
    put16(bytes, type);
    put16(bytes, static_cast<std::uint16_t>(body.size()));
    bytes += body;
    return *this;
  }
  // The body is 16 bytes: two 16-bit fields and twelve zero bytes.
  Biff& bof(std::uint16_t kind) { return record(0x0809, le16(0x0600) + le16(kind) + std::string(12, '\0')); }
  Biff& eof() { return record(0x000A, ""); }
  // A sheet entry pointing at `pos`; returns where its position field sits.
  std::size_t boundsheet(std::uint32_t pos, const std::string& ascii_name) {
    // The position is the first field of the body, so it sits four bytes past the record's start,
    // after type and length. The offset must be taken before record() appends anything.
    const std::size_t at = bytes.size() + 4;
    // The name's length takes one byte, so names stay under 256 characters. The zeros are added as
    // a counted string and as a char, because a "\0" literal would append nothing.
    record(0x0085, le32(pos) + std::string(2, '\0') + static_cast<char>(ascii_name.size()) + '\0' + ascii_name);
    return at;
  }
  // Overwrites four bytes with four, so offsets already taken stay right. It is needed because a
  // sheet's position is known only after the entries that point at it have been written.
  void patch32(std::size_t at, std::uint32_t v) { bytes.replace(at, 4, le32(v)); }
  std::string write(const testing::TempDir& dir, const std::string& name) const {
    // libgsf has to be initialised before its objects are created.
    gsf_init();
    const std::string path = dir.path() + "/" + name;
    GsfOutput* out = gsf_output_stdio_new(path.c_str(), nullptr);
    GsfOutfile* ole = gsf_outfile_msole_new(out);
    GsfOutput* wb = gsf_outfile_new_child(ole, "Workbook", FALSE);
    gsf_output_write(wb, bytes.size(), reinterpret_cast<const guint8*>(bytes.data()));
    // Close order matters: the child stream is finished first, then the container, which writes
    // its directory as it closes. The file output underneath is released last because the
    // container writes through it.
    gsf_output_close(wb);
    g_object_unref(wb);
    gsf_output_close(GSF_OUTPUT(ole));
    g_object_unref(ole);
    g_object_unref(out);
    return path;
  }
  // The braces make a string of exactly two chars, so zero bytes are kept: 0x0809 gives 09 08, and
  // 0 gives two zero bytes.
  static std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }
  // Low half first: 0x00010002 becomes 02 00 01 00.
  static std::string le32(std::uint32_t v) { return le16(v & 0xFFFF) + le16(static_cast<std::uint16_t>(v >> 16)); }
  static void put16(std::string& s, std::uint16_t v) { s += le16(v); }
  std::string bytes;
};

TEST(LoadXls, HostileLayoutsEndInAMessage) {
  testing::TempDir dir;
  // Thousands of sheets pointing at one substream would read it once each.
  Biff same;
  same.bof(0x0005);
  std::vector<std::size_t> fields;
  // Entries are written with position 0 and patched below, once the globals are complete and the
  // sheet's offset is known.
  for (int i = 0; i < 8000; ++i) fields.push_back(same.boundsheet(0, "s" + std::to_string(i)));
  same.eof();
  const std::uint32_t sheet_at = static_cast<std::uint32_t>(same.bytes.size());
  for (std::size_t f : fields) same.patch32(f, sheet_at);
  same.bof(0x0010).record(0x0201, Biff::le16(0) + Biff::le16(0) + Biff::le16(0)).eof();
  try {
    load_xls(same.write(dir, "same.xls"));
    // Reached when the load returns normally. An exception other than Refusal is not caught here
    // and fails the test as well.
    ADD_FAILURE() << "no refusal";
  } catch (const Refusal& r) {
    // The part of the message searched for tells this refusal from others, so the test does not
    // pass on an unrelated one.
    EXPECT_NE(std::string(r.what()).find("同じ場所"), std::string::npos) << r.what();
  }

  // Millions of empty shared strings: a few bytes each on disk, far more held.
  Biff strings;
  strings.bof(0x0005);
  // Three bytes a string: a zero length and a zero flag byte.
  const std::string empty = Biff::le16(0) + std::string(1, '\0');
  // Whole strings per record: 8220 / 3 * 3 = 8220 bytes, or 2740 strings, so none is split across
  // two records. Only the size of this string is used.
  const std::string per_record(8220 / empty.size() * 3, '\0');
  std::string table;
  for (int i = 0; i < 4'000'001; ++i) table += empty;
  // Two counts precede the strings in the first record; the other strings follow in 0x003C
  // records, about 12 MB in all.
  strings.record(0x00FC, Biff::le32(4'000'001) + Biff::le32(4'000'001) + table.substr(0, per_record.size()));
  for (std::size_t at = per_record.size(); at < table.size(); at += per_record.size())
    strings.record(0x003C, table.substr(at, per_record.size()));
  strings.eof();
  try {
    load_xls(strings.write(dir, "strings.xls"));
    ADD_FAILURE() << "no refusal";
  } catch (const Refusal& r) {
    EXPECT_NE(std::string(r.what()).find("共有文字列が多すぎる"), std::string::npos) << r.what();
  }

  // A sheet of formatted blanks past the cell budget: they cost time if not memory.
  Biff blanks;
  blanks.bof(0x0005);
  const std::size_t field = blanks.boundsheet(0, "blank");
  blanks.eof();
  // The sheet starts right where the globals end, so the size at this point is its offset; this
  // has to come before the next bof().
  blanks.patch32(field, static_cast<std::uint32_t>(blanks.bytes.size()));
  blanks.bof(0x0010);
  std::string row_of_blanks;
  for (int c = 0; c < 255; ++c) row_of_blanks += Biff::le16(15);
  // 16000 rows of 255 columns, 0 to 254, make 4,080,000 cells, although a row takes just one
  // record.
  for (std::uint32_t r = 0; r < 16000; ++r)
    blanks.record(0x00BE, Biff::le16(static_cast<std::uint16_t>(r)) + Biff::le16(0) + row_of_blanks + Biff::le16(254));
  blanks.eof();
  try {
    load_xls(blanks.write(dir, "blanks.xls"));
    ADD_FAILURE() << "no refusal";
  } catch (const Refusal& r) {
    EXPECT_NE(std::string(r.what()).find("大きすぎる"), std::string::npos) << r.what();
  }
}

// Large sheets are turned into texts on a second thread while they are read: every cell
// lands in its place, and a failure at a cell comes first even when the reading fails later.
TEST(Load, CellsFormattedWhileReading) {
  testing::TempDir dir;
  std::string rows;
  // Three kinds of cell in a row: an integer, an index into the two shared strings (odd rows take
  // 1, "odd") and a fraction. A cell that lands in the wrong place therefore shows a wrong text.
  for (int r = 1; r <= 6000; ++r)
    rows += "<row r=\"" + std::to_string(r) + "\"><c r=\"A" + std::to_string(r) + "\"><v>" + std::to_string(r * 3) +
            "</v></c><c r=\"B" + std::to_string(r) + "\" t=\"s\"><v>" + std::to_string(r % 2) + "</v></c><c r=\"C" +
            std::to_string(r) + "\"><v>" + std::to_string(r) + ".25</v></c></row>";
  const auto sheets = load_xlsx(write_book(dir, "big.xlsx", rows, {"even", "odd"}));
  ASSERT_EQ(sheets.size(), 1u);
  ASSERT_EQ(sheets[0].rows.size(), 6000u);
  // At three cells a row, row 1365 ends with cell 4095 and row 1366 begins with cell 4096, so both
  // sides of that count are looked at, as well as the first and last rows.
  for (int r : {1, 1365, 1366, 4096, 6000}) {
    EXPECT_EQ(text_at(sheets[0], r, 1), std::to_string(r * 3));
    EXPECT_EQ(text_at(sheets[0], r, 2), r % 2 ? "odd" : "even");
    EXPECT_EQ(text_at(sheets[0], r, 3), std::to_string(r) + ".25");
  }
  // A formula's shared string past the table fails as the cell is formatted; the reader
  // would only fail at the bad reference further on.
  const std::string dangling = R"(<row r="6001"><c r="A6001" t="s"><f>A1</f><v>7</v></c></row>)";
  // XFE is column 16385, one past the last column a sheet can have, XFD.
  const std::string bad_ref = R"(<row r="6002"><c r="XFE6002"><v>1</v></c></row>)";
  // In late.xlsx the bad string comes after 6000 good rows, with 20000 characters of repeated row
  // text between it and the bad reference; in early.xlsx the two are adjacent at the start. The
  // same failure has to win in both.
  for (const auto& [name, data] : {std::pair{"late.xlsx", rows + dangling + rows.substr(0, 20000) + bad_ref},
                                   {"early.xlsx", dangling + bad_ref}}) {
    try {
      load_xlsx(write_book(dir, name, data, {"even", "odd"}));
      ADD_FAILURE() << name << ": no refusal";
    } catch (const Refusal& r) {
      EXPECT_NE(std::string(r.what()).find("共有文字列"), std::string::npos) << name << ": " << r.what();
    }
  }
}

// Cells of a shared formula with saved values show the values; one without shows its own
// translated formula, also past the first batch of cells formatted beside the reading.
TEST(Load, SharedFormulaCellsShowValuesOrTheirFormula) {
  testing::TempDir dir;
  // A1 holds the formula for the whole range; the rows below name it by si="0" alone. C1 has a
  // formula whose saved value is empty, and D1 a number padded with zeros.
  std::string rows = R"(<row r="1"><c r="A1"><f t="shared" ref="A1:A6000" si="0">B1*2</f><v>2</v></c>)"
                     R"(<c r="C1" t="str"><f>"a"&amp;"b"</f><v></v></c><c r="D1"><v>0000000000000000000012</v></c></row>)";
  for (int r = 2; r <= 6000; ++r) {
    const std::string n = std::to_string(r);
    // Row 5000 is the one left without a saved value. Column B is empty throughout, so an expected
    // 9998 in A4999 can come from the saved value but not from working out B4999*2.
    rows += "<row r=\"" + n + "\"><c r=\"A" + n + "\"><f t=\"shared\" si=\"0\"/>" + (r == 5000 ? "" : "<v>" + std::to_string(2 * r) + "</v>") + "</c></row>";
  }
  const auto sheets = load_xlsx(write_book(dir, "shared.xlsx", rows, {}));
  ASSERT_EQ(sheets.size(), 1u);
  EXPECT_EQ(text_at(sheets[0], 1, 1), "2");
  EXPECT_EQ(text_at(sheets[0], 1, 3), "=\"a\"&\"b\"");
  EXPECT_EQ(text_at(sheets[0], 1, 4), "12");
  EXPECT_EQ(text_at(sheets[0], 4999, 1), "9998");
  // The master's B1*2 is moved down by 4999 rows, giving B5000*2.
  EXPECT_EQ(text_at(sheets[0], 5000, 1), "=B5000*2");
  EXPECT_EQ(text_at(sheets[0], 6000, 1), "12000");
}

TEST(Load, HostileWorkbooksEndInAMessage) {
  EXPECT_THROW(load_xlsx(fixture("bomb.xlsx")), Refusal);
  // A workbook handed to the loader of the other format must end in a Refusal too; any other
  // exception type fails the check.
  EXPECT_THROW(load_xlsx(fixture("hidden.xls")), Refusal);
  EXPECT_THROW(load_xls(fixture("book.xlsx")), Refusal);
}

}  // namespace
}  // namespace pennoak::dure2re
