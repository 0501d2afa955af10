// The image tab's text, its file URI and the description of a reading.
#include <gtest/gtest.h>

#include "bridge/pdf_tabs.h"
#include "common/test_support/test_support.h"

namespace pennoak::bridge {
namespace {

TEST(FileUri, EncodesEverythingButSafeBytes) {
  EXPECT_EQ(file_uri("/home/u/a b(1).png"), "file:///home/u/a%20b%281%29.png");
  EXPECT_EQ(file_uri("/d/画像.png"), "file:///d/%E7%94%BB%E5%83%8F.png");
  EXPECT_EQ(file_uri("/d/A-z_0.~x/y"), "file:///d/A-z_0.~x/y");
  EXPECT_EQ(file_uri("//server/share/a b.png"), "file://server/share/a%20b.png");
  EXPECT_EQ(file_uri("/d/50%#?.png"), "file:///d/50%25%23%3F.png");
}

TEST(DescribeReading, PartsInOrder) {
  EXPECT_EQ(describe_reading({1.0, false, 1}), "");
  EXPECT_EQ(describe_reading({2.0, true, 2}), "（2倍に拡大・2本に切り分け・英語エンジン併用）");
  EXPECT_EQ(describe_reading({1.33, false, 1}), "（1.33倍に拡大）");
  EXPECT_EQ(describe_reading({1.5, false, 3}), "（1.5倍に拡大・3本に切り分け）");
  EXPECT_EQ(describe_reading({1.0, true, 1}), "（英語エンジン併用）");
}

TEST(ImagePage, NoteImageRuleAndText) {
  const json tabs = image_page("/scans/見積[1].png", "PNG", "読めた文字", "（英語エンジン併用）", "キャッシュから");
  ASSERT_EQ(tabs.size(), 1u);
  const json& t = tabs[0];
  EXPECT_EQ(t["name"], "見積[1].md");
  EXPECT_TRUE(t["path"].is_null());
  EXPECT_EQ(t["source"], "見積[1].png");
  EXPECT_EQ(t["encoding"], "utf-8");
  EXPECT_EQ(t["text"],
            "> この画像（見積[1].png・PNG）を Tesseract の文字認識（OCR）（英語エンジン併用）で読み取ったものです。\n"
            "> **誤読が混じります。** すぐ下の画像と見比べてください。\n"
            "> キャッシュから\n\n"
            "![見積[1].png](file:///scans/%E8%A6%8B%E7%A9%8D%5B1%5D.png)\n\n---\n\n読めた文字\n");
  const std::string plain = image_page("/a.gif", "GIF", "x", "", "")[0]["text"];
  EXPECT_TRUE(plain.starts_with("> この画像（a.gif・GIF）を Tesseract の文字認識（OCR）で読み取ったものです。\n"
                                "> **誤読が混じります。** すぐ下の画像と見比べてください。\n\n![a.gif]"));
}

TEST(ImageAlt, ReadsBackAsTheWholeName) {
  // Read as CommonMark, each alt gives back the name (line breaks as spaces) and the image stays an image.
  const struct {
    std::string name, alt;
  } cases[] = {
      {"画像 [1] (コピー).png", "画像 [1] (コピー).png"},
      {"a]b.png", "a\\]b.png"},
      {"[[x].png", "\\[[x].png"},
      {"][.png", "\\]\\[.png"},
      {"end\\", "end\\\\"},
      {"a\\b\\[c].png", "a\\b\\\\[c].png"},
      {"two\nlines", "two lines"},
  };
  for (const auto& c : cases) EXPECT_EQ(image_alt(c.name), c.alt) << c.name;
}

TEST(ImageKind, SignaturesNotExtensions) {
  testing::TempDir dir;
  using namespace std::string_literals;
  const struct {
    std::string bytes, kind;
  } cases[] = {
      {"\x89PNG\r\n\x1A\n rest"s, "PNG"}, {"\xFF\xD8\xFF\xE0"s, "JPEG"}, {"GIF87a"s, "GIF"},   {"GIF89a..."s, "GIF"},
      {"BMP file? no, text"s, "BMP"},      {"II*\0"s, "TIFF"},            {"MM\0*"s, "TIFF"},   {"II*x"s, ""},
      {"%PDF-1.7"s, ""},                   {""s, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(image_kind(dir.write("f.txt", c.bytes)), c.kind) << c.bytes;
  EXPECT_EQ(image_kind(dir.path() + "/missing"), "");
  EXPECT_TRUE(is_pdf_file(dir.write("x.png", "%PDF-1.4")));
  EXPECT_FALSE(is_pdf_file(dir.write("y.pdf", "%PDF")));
}

}  // namespace
}  // namespace pennoak::bridge
