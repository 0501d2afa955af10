// The adapter over the real Tesseract with Debian's jpn and eng models.
#include <gtest/gtest.h>

#include "common/failure.h"
#include "common/files.h"
#include "ocr_win/ocr_win.h"

namespace pennoak::ocr_win {
namespace {

const Adapter& ocr() { return *static_cast<const Adapter*>(pennoak_ocr_win_component()); }
std::string fixture(const std::string& name) {
  // Beside this file: the tests need no environment to find them.
  return files::join(PENNOAK_TESTS_DIR, "fixtures/" + name);
}

TEST(Adapter, TagsAndState) {
  EXPECT_EQ(ocr().languages(), (std::vector<std::string>{"ja", "en-US"}));
  EXPECT_EQ(ocr().japanese_tag(), "ja");
  EXPECT_EQ(ocr().english_tag(), "en-US");
  EXPECT_TRUE(ocr().available());
  EXPECT_EQ(ocr().unavailable_reason(), "");
  EXPECT_TRUE(ocr().state().starts_with("使えます（ja, en-US / Tesseract 5")) << ocr().state();
  EXPECT_EQ(ocr().max_dimension(), 32767);
}

TEST(Adapter, ReadsJapaneseAndEnglish) {
  const std::string text = ocr().image_to_text(fixture("small.png"));
  EXPECT_EQ(text, "請求書の確認をお願いします\nInvoice number 2024-0815");
  const Last last = ocr().last();
  EXPECT_TRUE(last.english);
  EXPECT_EQ(last.bands, 1);
  EXPECT_EQ(last.zoom, 1.0);
}

TEST(Adapter, EnlargedReading) {
  const std::string text = ocr().image_to_text(fixture("small.png"), std::nullopt, 2.0);
  EXPECT_NE(text.find("請求書"), std::string::npos) << text;
  EXPECT_EQ(ocr().last().zoom, 2.0);
}

TEST(Adapter, EnglishTagReadsWithoutTheHelper) {
  const std::string text = ocr().image_to_text(fixture("small.png"), "en-US");
  EXPECT_NE(text.find("Invoice number 2024-0815"), std::string::npos) << text;
  EXPECT_FALSE(ocr().last().english);
}

TEST(Adapter, BadImages) {
  EXPECT_EQ(ocr().image_to_text(fixture("blank.png")), "");
  EXPECT_THROW(ocr().image_to_text(fixture("truncated.png")), Refusal);
  EXPECT_THROW(ocr().image_to_text(fixture("page_a4.txt")), Refusal);
  EXPECT_THROW(ocr().image_to_text(fixture("missing.png")), Refusal);
}

}  // namespace
}  // namespace pennoak::ocr_win
