// The engine-independent rules of the adapter.
#include <gtest/gtest.h>

#include "ocr_win/layout.h"
#include "ocr_win/ocr_win.h"
#include "ocr_win/settings.h"

namespace pennoak::ocr_win {
namespace {

TEST(JoinWords, SpacesOnlyBetweenAsciiCharacters) {
  const struct {
    std::vector<std::string> words;
    std::string joined;
  } cases[] = {
      {{"Total", "amount"}, "Total amount"},
      {{"請求", "書", "2024"}, "請求書2024"},
      {{"2024", "年"}, "2024年"},
      {{"(", "see"}, "(see"},
      {{"50", "%"}, "50%"},
      {{"yes", ",", "no", "."}, "yes, no."},
      {{"price", "$", "5"}, "price $5"},
      {{"a", "", "b"}, "a b"},
      {{"", ""}, ""},
      {{"見積", "Total"}, "見積Total"},
  };
  for (const auto& c : cases) EXPECT_EQ(_join_words(c.words), c.joined) << c.joined;
}

TEST(LineItem, SpansItsWords) {
  LineItem item;
  EXPECT_FALSE(_line_item({}, item));
  ASSERT_TRUE(_line_item({{"A", 10, 5, 30, 25}, {"B", 40, 3, 60, 20}}, item));
  EXPECT_EQ(item.top, 3);
  EXPECT_EQ(item.left, 10);
  EXPECT_EQ(item.height, 20);
  EXPECT_EQ(item.right, 60);
  EXPECT_EQ(item.text, "A B");
}

TEST(ReadingOrder, RowsOfSixTenthsOfTheMedianHeight) {
  // Median 20, band 12: tops 96 and 101 share a row; 100 and 104 do not.
  EXPECT_EQ(_lines_in_order({{101, 10, 20, "left", 50}, {96, 200, 20, "right", 250}, {300, 0, 20, "below", 40}}),
            (std::vector<std::string>{"left", "right", "below"}));
  EXPECT_EQ(_lines_in_order({{100, 200, 20, "upper", 250}, {104, 10, 20, "lower", 50}, {300, 0, 20, "x", 40}}),
            (std::vector<std::string>{"upper", "lower", "x"}));
  EXPECT_TRUE(_lines_in_order({}).empty());
  // Height 0 counts as 10 (band 6): tops 0 and 2 share a row, 20 is the next one.
  EXPECT_EQ(_lines_in_order({{20, 0, 0, "c", 1}, {2, 5, 0, "b", 9}, {0, 9, 0, "a", 12}}),
            (std::vector<std::string>{"b", "a", "c"}));
}

TEST(Latin, ShareOfAsciiAmongNonSpaceCharacters) {
  EXPECT_TRUE(_latin("Total amount"));
  EXPECT_TRUE(_latin("合計1,234円"));   // 5 of 8
  EXPECT_FALSE(_latin("合計12円"));     // 2 of 5
  EXPECT_FALSE(_latin("   "));
  EXPECT_FALSE(_latin(""));
  EXPECT_TRUE(_latin("ab c　日"));     // 3 of 4; the ideographic space does not count
}

TEST(MergeEnglish, LatinLinesTakeOverlappingEnglishReadings) {
  const std::vector<LineItem> ja = {
      {100, 10, 20, "Tota1 arnount", 300},  // Latin: replaced
      {200, 10, 20, "合計1,234円", 300},    // Latin by share: replaced
      {300, 10, 20, "合計12円", 300},       // not Latin: kept
      {400, 10, 20, "No partner", 300},     // nothing overlaps: kept
  };
  const std::vector<LineItem> en = {
      {105, 160, 18, "amount", 300}, {102, 10, 20, "Total", 150},  // ordered by left
      {200, 10, 20, "1,234", 300},
      {300, 10, 20, "12", 300},
      {412, 10, 20, "low", 300},   // vertical overlap 8 < 10
      {100, 400, 20, "far", 500},  // no horizontal overlap
      {100, 10, 20, "  ", 300},    // blank
  };
  const auto merged = _merge_english(ja, en);
  ASSERT_EQ(merged.size(), 4u);
  EXPECT_EQ(merged[0].text, "Total amount");
  EXPECT_EQ(merged[0].top, 100);
  EXPECT_EQ(merged[1].text, "1,234");
  EXPECT_EQ(merged[2].text, "合計12円");
  EXPECT_EQ(merged[3].text, "No partner");
  EXPECT_EQ(_merge_english(ja, {})[0].text, "Tota1 arnount");
}

TEST(EnglishRegions, OnlyAroundLatinLinesWithinTheImage) {
  const std::vector<LineItem> items = {
      {100, 50, 20, "Invoice 2024", 400},  // Latin: 20 px around it, 10 above and below
      {200, 50, 20, "請求書の確認", 400},  // Japanese: no second reading
      {5, 5, 30, "Top left", 900},         // clipped to the image
  };
  EXPECT_EQ(_english_regions(items, 920, 400),
            (std::vector<Region>{{30, 90, 390, 40}, {0, 0, 920, 50}}));
  EXPECT_TRUE(_english_regions({{100, 50, 20, "日本語だけ", 400}}, 920, 400).empty());
}

TEST(Bands, GeometryUnderACap) {
  // 300 × 950 with a cap of 800: rows 0..798 and 499..949; the seam at row 649.
  const BandPlan two = plan_bands(300, 950, 800, 1.0);
  EXPECT_EQ(two.width, 300);
  EXPECT_EQ(two.height, 950);
  EXPECT_DOUBLE_EQ(two.zoom, 1.0);
  ASSERT_EQ(two.bands.size(), 2u);
  EXPECT_EQ(two.bands[0].top, 0);
  EXPECT_EQ(two.bands[0].height, 799);
  EXPECT_FALSE(two.bands[0].last);
  EXPECT_EQ(two.bands[1].top, 499);
  EXPECT_EQ(two.bands[1].height, 451);
  EXPECT_TRUE(two.bands[1].last);
  EXPECT_TRUE(_keep_in_band(two.bands[0], 648));
  EXPECT_FALSE(_keep_in_band(two.bands[0], 649));
  EXPECT_FALSE(_keep_in_band(two.bands[1], 649 - 499 - 1));
  EXPECT_TRUE(_keep_in_band(two.bands[1], 649 - 499));

  // 600 × 400 with scale 2: the width stays below the cap, so 799 × 532 at zoom 1.33.
  const BandPlan zoomed = plan_bands(600, 400, 800, 2.0);
  EXPECT_EQ(zoomed.width, 799);
  EXPECT_EQ(zoomed.height, 532);
  EXPECT_DOUBLE_EQ(zoomed.zoom, 1.33);
  ASSERT_EQ(zoomed.bands.size(), 1u);
  EXPECT_TRUE(_keep_in_band(zoomed.bands[0], 0));
  EXPECT_TRUE(_keep_in_band(zoomed.bands[0], 531));

  const BandPlan doubled = plan_bands(100, 50, 800, 2.0);
  EXPECT_EQ(doubled.width, 200);
  EXPECT_DOUBLE_EQ(doubled.zoom, 2.0);

  // A cap no larger than the overlap still ends.
  EXPECT_EQ(plan_bands(10, 1000, 200, 1.0).bands.size(), 6u);
}

TEST(Settings, ScaleAndEnglishWords) {
  EXPECT_EQ(scale_from(std::nullopt), 1.0);
  EXPECT_EQ(scale_from(""), 1.0);
  EXPECT_EQ(scale_from("0.5"), 1.0);
  EXPECT_EQ(scale_from("9"), 4.0);
  EXPECT_EQ(scale_from(" 2 "), 2.0);
  EXPECT_EQ(scale_from("two"), 1.0);
  EXPECT_EQ(scale_from("nan"), 1.0);
  for (const char* off : {"いいえ", "no", " FALSE ", "off", "0", "しない"}) EXPECT_FALSE(english_from(std::string(off))) << off;
  for (const char* on : {"", "はい", "yes", "する"}) EXPECT_TRUE(english_from(std::string(on))) << on;
  EXPECT_TRUE(english_from(std::nullopt));
}

TEST(Settings, SectionsKeysAndEncodings) {
  const std::vector<std::string_view> keys = {"ocr_scale", "OCR拡大率"};
  EXPECT_EQ(ini_value_in("[settings]\nocr_scale = 2\n", keys), "2");
  EXPECT_EQ(ini_value_in("\xEF\xBB\xBF[設定]\nOCR拡大率 = 3\n", keys), "3");
  EXPECT_EQ(ini_value_in("[settings]\nOCR拡大率 = 3\n[設定]\nocr_scale = 2\n", keys), "3");  // section first
  EXPECT_EQ(ini_value_in("[Settings]\nocr_scale = 2\n", keys), std::nullopt);            // names as written
  EXPECT_EQ(ini_value_in("[settings]\nOCR_SCALE = 2\n", keys), std::nullopt);            // keys case-sensitive
  EXPECT_EQ(ini_value_in("ocr_scale = 2\n", keys), std::nullopt);                        // broken file
  // Code page 932: "[設定]\nOCR拡大率=2".
  EXPECT_EQ(ini_value_in("[\x90\xdd\x92\xe8]\nOCR\x8a\x67\x91\xe5\x97\xa6=2\n", keys), "2");
}

}  // namespace
}  // namespace pennoak::ocr_win
