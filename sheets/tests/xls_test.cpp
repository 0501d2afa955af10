// The .xls reader on a workbook LibreOffice wrote, and on files that are not one.
#include <gsf/gsf.h>
#include <gtest/gtest.h>

#include <map>

#include "common/failure.h"
#include "common/test_support/test_support.h"
#include "sheets/xls_reader.h"

namespace pennoak::sheets {
namespace {

std::string fixture(const char* name) { return testing::source_dir() + "/dure2re/tests/fixtures/" + name; }

TEST(XlsReader, SheetsValuesAndSavedResults) {
  std::map<std::pair<std::size_t, std::string>, Cell> all;
  const XlsBook book = read_xls(fixture("hidden.xls"), [&](const XlsBook&, std::size_t sheet, const Cell& c) {
    all[{sheet, ref_name(c.ref)}] = c;
    return true;
  });
  const auto cell = [&](std::size_t sheet, const std::string& ref) { return all[{sheet, ref}]; };
  ASSERT_EQ(book.sheets.size(), 3u);
  EXPECT_EQ(book.sheets[0].name, "表");
  EXPECT_EQ(book.sheets[1].state, SheetState::hidden);
  EXPECT_FALSE(book.date1904);
  EXPECT_EQ(cell(0, "A2").text, "一郎");
  EXPECT_EQ(cell(0, "B2").number, 1.5);
  EXPECT_EQ(book.kind_of(cell(0, "C2").style), FormatKind::date);
  EXPECT_EQ(cell(0, "C2").number, 45293);
  EXPECT_EQ(cell(0, "D2").type, CellType::boolean);
  EXPECT_EQ(cell(0, "E2").number, 3);                 // saved formula result
  EXPECT_EQ(cell(0, "E3").type, CellType::error);     // =1/0
  EXPECT_EQ(cell(0, "E4").text, "文字一郎");           // string result from the STRING record
  EXPECT_EQ(cell(0, "E5").type, CellType::boolean);
  // The string table runs over CONTINUE records: every string intact and in order.
  for (int i : {1, 500, 1200}) {
    char want[64];
    std::snprintf(want, sizeof want, "文字列%04dの値", i);
    EXPECT_EQ(cell(2, "A" + std::to_string(i)).text, want);
  }
}

TEST(XlsReader, NotAnXlsWorkbook) {
  testing::TempDir dir;
  const auto sink = [](const XlsBook&, std::size_t, const Cell&) { return true; };
  for (const std::string& bytes : {std::string("a,b\n1,2\n"), std::string("PK\x03\x04junk", 8), std::string()}) {
    const std::string path = dir.write("a.xls", bytes);
    try {
      read_xls(path, sink);
      ADD_FAILURE() << "no refusal";
    } catch (const Refusal& r) {
      EXPECT_NE(std::string(r.what()).find("（Excel で .xlsx に保存し直しても構いません）"), std::string::npos);
    }
  }
  EXPECT_THROW(read_xls(dir.path() + "/none.xls", sink), FsError);
}

// A compound file holding one stream, written by libgsf's own writer.
std::string write_compound_file(testing::TempDir& dir, const char* stream) {
  const std::string path = dir.path() + "/" + stream + ".xls";
  gsf_init();
  GsfOutput* sink = gsf_output_stdio_new(path.c_str(), nullptr);
  GsfOutfile* ole = gsf_outfile_msole_new(sink);
  GsfOutput* child = gsf_outfile_new_child(ole, stream, FALSE);
  const std::string bytes(600, 'x');
  gsf_output_write(child, bytes.size(), reinterpret_cast<const guint8*>(bytes.data()));
  gsf_output_close(child);
  g_object_unref(child);
  gsf_output_close(GSF_OUTPUT(ole));
  g_object_unref(ole);
  g_object_unref(sink);
  return path;
}

// Refused for what the file holds instead of a workbook; under the sanitizer build the
// streams looked up for the message must not leak either.
TEST(XlsReader, CompoundFileWithoutWorkbook) {
  testing::TempDir dir;
  const auto sink = [](const XlsBook&, std::size_t, const Cell&) { return true; };
  const struct {
    const char* stream;
    const char* message;
  } cases[] = {
      {"Book", "Excel 95 以前の形式には対応していません。"},
      {"EncryptedPackage", "このブックは暗号化されているため、開けませんでした。"},
      {"Other", "ブックの本体（Workbook）がありません。"},
  };
  for (const auto& c : cases) {
    try {
      read_xls(write_compound_file(dir, c.stream), sink);
      ADD_FAILURE() << c.stream << ": no refusal";
    } catch (const Refusal& r) {
      EXPECT_NE(std::string(r.what()).find(c.message), std::string::npos) << c.stream << ": " << r.what();
    }
  }
}

}  // namespace
}  // namespace pennoak::sheets
