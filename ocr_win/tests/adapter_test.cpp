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

// A picture whose header gives 24000 × 24000 pixels is refused before anything is decoded
// (a whole white one would take gigabytes).
TEST(Adapter, HugePictureRefusedFromItsHeader) {
  const std::string path = files::join(files::make_temp_dir("pennoak_test_"), "huge.png");
  // The header, a few rows short of one line, and the end: read whole it would be a white picture.
  const std::string png(
      "\x89\x50\x4E\x47\x0D\x0A\x1A\x0A\x00\x00\x00\x0D\x49\x48\x44\x52\x00\x00\x5D\xC0\x00\x00\x5D\xC0\x08\x00\x00"
      "\x00\x00\x86\x9F\x2B\x8F\x00\x00\x00\x0C\x49\x44\x41\x54\x78\x9C\x63\x60\xA0\x0C\x00\x00\x00\x40\x00\x01"
      "\xB7\x34\x7C\xEF\x00\x00\x00\x00\x49\x45\x4E\x44\xAE\x42\x60\x82",
      69);
  files::write_file(path, png);
  try {
    ocr().image_to_text(path);
    ADD_FAILURE() << "read";
  } catch (const Refusal& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("画像が大きすぎます（24000 × 24000 ピクセル")) << e.what();
  }
}

// A GIF is measured from its bytes: a header claiming 40000 × 40000 with no picture data is
// refused for its size (decoding it would fail otherwise), and so is a small screen holding a huge
// image. A GIF whose blocks break off is refused as unreadable.
TEST(Adapter, HugeGifRefusedFromItsHeader) {
  const std::string dir = files::make_temp_dir("pennoak_test_");
  const struct {
    const char* name;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"screen.gif", std::string("GIF89a\x40\x9C\x40\x9C\x00\x00\x00", 13), "画像が大きすぎます（40000 × 40000 ピクセル"},
      {"image.gif",
       std::string("GIF87a\x01\x00\x01\x00\x00\x00\x00"
                   "\x21\xF9\x04\x00\x00\x00\x00\x00"
                   "\x2C\x00\x00\x00\x00\x40\x9C\x20\x4E\x00",
                   13 + 8 + 10),
       "画像が大きすぎます（40000 × 20000 ピクセル"},
      {"broken.gif", std::string("GIF89a\x10\x00\x10\x00\x00\x00\x00\x21\xF9\x04", 16), "画像として読めませんでした"},
  };
  for (const auto& c : cases) {
    const std::string path = files::join(dir, c.name);
    files::write_file(path, c.bytes);
    try {
      ocr().image_to_text(path);
      ADD_FAILURE() << c.name << " read";
    } catch (const Refusal& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(c.reason)) << c.name << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace pennoak::ocr_win
