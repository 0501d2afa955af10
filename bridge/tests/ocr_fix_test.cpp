// The dictionary's file rules and the correction order.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ocr_text/ocr_fix.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/test_support/test_support.h"
#include "common/app.h"

namespace pennoak::bridge {
namespace {

using Rows = std::vector<std::vector<std::string>>;
using json = nlohmann::json;

TEST(OcrFixCsv, ParsesQuotingAndLineEnds) {
  EXPECT_EQ(parse_csv("a,b\r\nc,d\n"), (Rows{{"a", "b"}, {"c", "d"}}));
  EXPECT_EQ(parse_csv("\"a,b\",\"say \"\"hi\"\"\"\r\n"), (Rows{{"a,b", "say \"hi\""}}));
  EXPECT_EQ(parse_csv("\"two\r\nlines\",x\r\n"), (Rows{{"two\r\nlines", "x"}}));
  EXPECT_EQ(parse_csv("a\r\n\r\n,b\r\nc,"), (Rows{{"a"}, {}, {"", "b"}, {"c", ""}}));
  EXPECT_EQ(parse_csv("a,b,c,d"), (Rows{{"a", "b", "c", "d"}}));
  EXPECT_EQ(parse_csv("\"open"), (Rows{{"open"}}));
}

TEST(OcrFixCsv, WritesMarkHeaderQuotingAndCrlf) {
  EXPECT_EQ(ocr_fix_bytes({{"a,b", "c"}, {"x\ny", "say \"z\""}, {"削除", ""}}),
            "\xEF\xBB\xBF誤読,正しい\r\n\"a,b\",c\r\n\"x\ny\",\"say \"\"z\"\"\"\r\n削除,\r\n");
}

// The page applies the dictionary too; both read this table (page/tests/ocr_fix_text.test.mjs).
TEST(OcrFixText, SharedTableWithThePage) {
  const json table = json::parse(files::read_file(PENNOAK_TESTS_DIR "/ocr_fix_text_cases.json"));
  for (const auto& c : table.at("cases")) {
    OcrFixRows rows;
    for (const auto& r : c.at("rows")) rows.emplace_back(r.at(0).get<std::string>(), r.at(1).get<std::string>());
    const std::string in = c.at("in").get<std::string>();
    const std::string out = ocr_fix_text(in, rows);
    if (c.contains("out")) {
      EXPECT_EQ(out, c.at("out").get<std::string>()) << in;
    } else {
      EXPECT_EQ(out.size(), c.at("out_length").get<std::size_t>()) << c.at("why");
      EXPECT_LE(out.size(), in.size() * 8 + (1u << 20));
      EXPECT_TRUE(out.ends_with(c.at("ends_with").get<std::string>()));
    }
  }
}

class OcrFixFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = app::folders();
    app::set_folders({dir_.path(), files::join(dir_.path(), "_internal"), "pennoak", files::join(dir_.path(), "pennoak")});
  }
  void TearDown() override { app::set_folders(saved_); }
  testing::TempDir dir_;
  app::Folders saved_;
};

TEST_F(OcrFixFiles, ReadsUtf8Cp932AndSkipsHeadersAndComments) {
  const std::string utf8 = dir_.write("u.csv",
                                      "\xEF\xBB\xBF誤読,正しい\r\n力ード,カード\r\n  # メモ,x\r\n,空\r\n"
                                      "\"複数\r\n行\",直す\r\n 誤読 , 正しい \r\n一列だけ\r\n, \r\n");
  EXPECT_EQ(ocr_fix_read_file(utf8),
            (OcrFixRows{{"力ード", "カード"}, {"複数\n行", "直す"}, {"一列だけ", ""}}));
  // Code page 932: "誤読,正しい\r\n曰本,日本\r\n".
  const std::string sjis = dir_.write("s.csv", "\x8c\xeb\x93\xc7,\x90\xb3\x82\xb5\x82\xa2\r\n\x9e" "H\x96{,\x93\xfa\x96{\r\n");
  EXPECT_EQ(ocr_fix_read_file(sjis), (OcrFixRows{{"曰本", "日本"}}));
  EXPECT_EQ(ocr_fix_read_file(files::join(dir_.path(), "none.csv")), OcrFixRows{});
  EXPECT_EQ(ocr_fix_read_file(dir_.path()), OcrFixRows{});  // a folder is no dictionary
  const std::string bad = dir_.write("bad.csv", "\x82\xa0\x85\x40\x85\x40");  // row 0x85 is not assigned
  try {
    ocr_fix_read_file(bad);
    FAIL();
  } catch (const FsError& e) {
    EXPECT_EQ(std::string(e.what()), "文字コードを判別できませんでした（" + bad + "）");
  }
}

TEST_F(OcrFixFiles, SeedsOnceFromBesideTheProgramThenTheBundle) {
  EXPECT_EQ(ocr_fix_seed(), "");
  EXPECT_FALSE(files::exists(ocr_fix_path()));
  dir_.write("_internal/初期誤読辞書.csv", "built,in\r\n");
  std::vector<std::string> events;
  const LogEvent log = [&](const std::string& name, const std::string& detail) { events.push_back(name + ": " + detail); };
  EXPECT_EQ(ocr_fix_seed(log), ocr_fix_path());
  EXPECT_EQ(events, (std::vector<std::string>{"初期の誤読辞書を置きました: " + ocr_fix_path()}));
  EXPECT_EQ(files::read_file(ocr_fix_path()), "built,in\r\n");
  dir_.write("初期誤読辞書.csv", "beside,it\r\n");
  EXPECT_EQ(ocr_fix_seed(), "");  // an existing dictionary is never touched
  files::remove_all_quietly(ocr_fix_path());
  EXPECT_EQ(ocr_fix_seed(), ocr_fix_path());
  EXPECT_EQ(ocr_fix_read(), (OcrFixRows{{"beside", "it"}}));
}

TEST_F(OcrFixFiles, WritesThroughNewAndBacksUp) {
  EXPECT_EQ(ocr_fix_backup(), "");
  ocr_fix_write({{"a", "b"}});
  EXPECT_FALSE(files::exists(ocr_fix_path() + ".new"));
  EXPECT_EQ(files::read_file(ocr_fix_path()), "\xEF\xBB\xBF誤読,正しい\r\na,b\r\n");
  const std::string backup = ocr_fix_backup();
  EXPECT_TRUE(backup.starts_with(ocr_fix_path() + ".bak_")) << backup;
  EXPECT_EQ(files::file_name(backup).size(), std::string("ocr_fix.csv.bak_20250101_120000").size());
  EXPECT_EQ(files::read_file(backup), files::read_file(ocr_fix_path()));
  files::remove_all_quietly(ocr_fix_path());
  files::make_dirs(ocr_fix_path());
  EXPECT_THROW(ocr_fix_write({{"a", "b"}}), FsError);
  EXPECT_TRUE(files::is_dir(ocr_fix_path()));
  EXPECT_FALSE(files::exists(ocr_fix_path() + ".new"));
}

}  // namespace
}  // namespace pennoak::bridge
