// What image_data_uri may hand to a document: images by content, and nothing that blocks.
#include "bridge/images.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "common/files.h"
#include "common/test_support/test_support.h"

namespace pennoak::bridge {
namespace {

std::string fixture(const std::string& name) {
  return files::read_file(testing::source_dir() + "/html2docx/tests/fixtures/" + name);
}

TEST(ImageTypeOf, RealImagesByContent) {
  const struct {
    const char* file;
    const char* type;
  } cases[] = {
      {"wide400.png", "image/png"}, {"dpi200.jpg", "image/jpeg"}, {"small.gif", "image/gif"},   {"small.bmp", "image/bmp"},
      {"small.webp", "image/webp"}, {"small.tiff", "image/tiff"}, {"small.svg", "image/svg+xml"},
  };
  for (const auto& c : cases) EXPECT_EQ(image_type_of(fixture(c.file)), c.type) << c.file;
}

TEST(ImageTypeOf, SvgOnlyAsATextWhoseFirstElementIsSvg) {
  const struct {
    std::string_view bytes;
    bool svg;
  } cases[] = {
      {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- made by hand -->\n<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"x\">\n<svg>", true},
      {"  <svg\nwidth=\"1\"/>", true},
      {"<svgx>", false},
      {"<html><svg></svg></html>", false},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\n<svg>", false},
      {"<!-- never closed <svg>", false},
      {std::string_view("<svg>\0</svg>", 12), false},
      {"<svg>\xFF</svg>", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(image_type_of(c.bytes) == "image/svg+xml", c.svg) << c.bytes;
}

TEST(ImageTypeOf, NonImagesAndCutSignatures) {
  for (std::string_view b : {std::string_view("-----BEGIN OPENSSH PRIVATE KEY-----\n"), std::string_view("root:x:0:0:root:/root:/bin/bash\n"),
                             std::string_view("%PDF-1.7\n"), std::string_view("PK\x03\x04", 4), std::string_view("\x89PNG"),
                             std::string_view("RIFF\0\0\0\0WAVE", 12), std::string_view("BM"), std::string_view("GIF8")})
    EXPECT_EQ(image_type_of(b), "") << b;
}

TEST(ReadImage, OnlyRegularFilesHoldingImages) {
  testing::TempDir dir;
  const std::string png = fixture("wide400.png");
  const std::string real = dir.write("a.png", png);
  const std::string key = dir.write("id_rsa", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n");
  const std::string key_named_png = dir.write("key.png", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
  const std::string empty = dir.write("empty.png", "");
  const std::string link = dir.path() + "/link.png";
  std::filesystem::create_symlink(key, link);
  const std::string fifo = dir.path() + "/fifo.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_EQ(read_image(real, DATA_URI_MAX_BYTES), png);
  EXPECT_EQ(read_image(real, png.size() - 1), std::nullopt) << "over the limit";
  // A FIFO with no writer would block a plain open for ever.
  for (const std::string& p : {key, key_named_png, empty, link, fifo, dir.path(), std::string("/proc/self/environ"),
                               std::string("/proc/self/cmdline"), std::string("/dev/zero"), std::string("/dev/null"),
                               std::string("/etc/hostname"), dir.path() + "/missing.png"})
    EXPECT_EQ(read_image(p, DATA_URI_MAX_BYTES), std::nullopt) << p;
}

TEST(ReadImage, SvgLongerThanTheHeadIsCheckedWhole) {
  testing::TempDir dir;
  // A Japanese title puts a three-byte character across the 4,096-byte head.
  std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\"><title>";
  while (svg.size() < 4095) svg += "a";
  svg += "日本語</title>" + std::string(6000, ' ') + "</svg>";
  const std::string good = dir.write("long.svg", svg);
  EXPECT_EQ(read_image(good, DATA_URI_MAX_BYTES), svg);
  for (const std::string& tail : {std::string(1, '\0'), std::string("\xFF")}) {
    const std::string bad = dir.write("bad.svg", svg + tail);
    EXPECT_EQ(read_image(bad, DATA_URI_MAX_BYTES), std::nullopt) << "a text only in its head";
  }
}

TEST(ReadImage, SymlinkToAnImageIsFollowed) {
  testing::TempDir dir;
  const std::string gif = fixture("small.gif");
  const std::string target = dir.write("pics/small.gif", gif);
  const std::string link = dir.path() + "/shown.gif";
  std::filesystem::create_symlink(target, link);
  EXPECT_EQ(read_image(link, DATA_URI_MAX_BYTES), gif);
}

}  // namespace
}  // namespace pennoak::bridge
