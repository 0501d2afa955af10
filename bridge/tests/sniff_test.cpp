#include "common/sniff.h"

#include <gtest/gtest.h>

#include "common/failure.h"
#include "common/files.h"
#include "common/test_support/test_support.h"

namespace pennoak::bridge {
namespace {

using namespace std::string_literals;

struct SniffCase {
  const char* what;
  std::string bytes;
  std::optional<std::string> text;  // nullopt: refused
  std::string encoding;
};

TEST(SniffText, Table) {
  const std::string invalid_utf8_with_3_controls = std::string(97, '\x82') + "\x1b\x1b\x1b";
  const std::string invalid_utf8_with_2_controls = std::string(98, 'a') + "\x1b\x1b";
  const SniffCase cases[] = {
      {"empty", "", "", "utf-8"},
      {"mark then malformed UTF-8", "\xEF\xBB\xBF" "a\xC3(b", "a\uFFFD(b", "utf-8-sig"},
      {"UTF-16 LE mark", "\xFF\xFE" "A\0B\0"s, "AB", "utf-16-le"},
      {"UTF-16 BE mark", "\xFE\xFF" "\0A\0B"s, "AB", "utf-16-be"},
      {"UTF-16 LE mark, unpaired surrogate replaced", "\xFF\xFE" "\x00\xD8" "A\0"s, "\uFFFDA", "utf-16-le"},
      {"zero bytes at odd offsets", "A\0B\0C\0"s, "ABC", "utf-16-le"},
      {"zero bytes at even offsets", "\0A\0B"s, "AB", "utf-16-be"},
      {"odd length skips UTF-16", "A\0B\0C\0\n"s, "A\0B\0C\0\n"s, "utf-8"},
      {"code page 932", "\x93\xFA\x96\x7B\x8C\xEA", "日本語", "cp932"},
      {"JPEG start", "\xFF\xD8\xFF\xE0\x00\x10\x4A\x46\x49"s, std::nullopt, ""},
      {"3 % control bytes is binary", invalid_utf8_with_3_controls, std::nullopt, ""},
      {"valid UTF-8 with controls is still UTF-8", invalid_utf8_with_2_controls, invalid_utf8_with_2_controls, "utf-8"},
      {"NEC extension in cp932 (circled 1)", "\x87\x40", "①", "cp932"},
      {"backslash stays a backslash in cp932", "\x5C\x93\xFA", "\\日", "cp932"},
      {"overlong UTF-8 is not UTF-8 (half-width kana in cp932)", "\xC0\xAF" "abc", "ﾀｯabc", "cp932"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = sniff_text(c.bytes);
    if (!c.text) {
      EXPECT_FALSE(got.has_value()) << got->encoding;
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->text, *c.text);
    EXPECT_EQ(got->encoding, c.encoding);
  }
}

TEST(SniffText, TwoControlBytesGoOnToCodePage932) {
  // 100 bytes, invalid UTF-8, two ESC bytes: not binary, decoded as cp932 (not text-like
  // only if 1 % or more is bad).
  std::string bytes = "\x93\xFA" + std::string(96, 'a') + "\x1b\x1b";
  const auto got = sniff_text(bytes);
  EXPECT_FALSE(got.has_value()) << "two ESC in 98 characters is 2 % bad";
  bytes = "\x93\xFA" + std::string(300, 'a') + "\x1b\x1b";
  ASSERT_TRUE(sniff_text(bytes).has_value());
  EXPECT_EQ(sniff_text(bytes)->encoding, "cp932");
}

TEST(LooksBinary, Boundaries) {
  EXPECT_FALSE(looks_binary(""));
  EXPECT_TRUE(looks_binary("abc\0"s));
  EXPECT_TRUE(looks_binary(std::string(97, 'a') + "\x01\x02\x7F"));   // exactly 3 %
  EXPECT_FALSE(looks_binary(std::string(98, 'a') + "\x01\x02"));
  EXPECT_FALSE(looks_binary(std::string(90, 'a') + "\t\n\v\f\r\t\n\v\f\r"));
}

TEST(TextLike, OnePercentFails) {
  EXPECT_TRUE(text_like(""));
  EXPECT_FALSE(text_like(std::string(99, 'a') + "\uFFFD"));
  EXPECT_TRUE(text_like(std::string(100, 'a')));
  EXPECT_TRUE(text_like(std::string(199, 'a') + "\x7F"));
  // Code points, not bytes: 99 Japanese characters and one bad one are still 1 %.
  std::string jp;
  for (int i = 0; i < 99; ++i) jp += "あ";
  EXPECT_FALSE(text_like(jp + "\x01"));
  EXPECT_TRUE(text_like(jp + "あ" + jp + "\x01"));
}

TEST(WriteText, EncodingsAndFallback) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/out.txt";
  const std::string no_fit = "（cp932 で表せない文字があるため UTF-8 で保存）";
  struct Case {
    std::string text, encoding, bytes, used, note;
  } cases[] = {
      {"日本語", "cp932", "\x93\xFA\x96\x7B\x8C\xEA", "cp932", ""},
      {"AB", "utf-16-le", "A\0B\0"s, "utf-16-le", ""},
      {"AB", "utf-16-be", "\0A\0B"s, "utf-16-be", ""},
      {"a😀", "utf-8-sig", "\xEF\xBB\xBF" "a😀", "utf-8-sig", ""},
      {"😀", "utf-16-le", "\x3D\xD8\x00\xDE"s, "utf-16-le", ""},
      {"a😀", "cp932", "a😀", "utf-8", no_fit},
      {"¥", "cp932", "¥", "utf-8", no_fit},
      {"x", "latin-9", "x", "utf-8", "（latin-9 という文字コードでは書けないため UTF-8 で保存）"},
      {"x", "UTF-8", "x", "utf-8", ""},
      {"AB", "UTF_16LE", "A\0B\0"s, "utf-16-le", ""},
      {"日", "Windows-31J", "\x93\xFA", "cp932", ""},
      {"x", "", "x", "utf-8", ""},
      {"a\r\nb\n", "utf-8", "a\r\nb\n", "utf-8", ""},
      {"a\xFF", "utf-16-le", "a\0\xFD\xFF"s, "utf-16-le", ""},  // broken text is mended, not refused
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.encoding + " " + c.text);
    const Written w = write_text(path, c.text, c.encoding);
    EXPECT_EQ(files::read_file(path), c.bytes);
    EXPECT_EQ(w.encoding, c.used);
    EXPECT_EQ(w.note, c.note);
  }
}

// Large texts are encoded in pieces: characters that straddle a piece boundary stay whole.
TEST(WriteText, LargeTextsInPieces) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/big.txt";
  std::string text = "a";
  while (text.size() < (3u << 20)) text += "あい①\r\n";
  std::string wide = text;
  wide.insert(1 + 11 * ((1 << 20) / 11), "😀😀");  // at a character boundary, near a piece boundary
  for (const auto& [t, enc] : {std::pair{text, "cp932"}, {wide, "utf-16-le"}, {wide, "utf-16-be"}}) {
    SCOPED_TRACE(enc);
    const Written w = write_text(path, t, enc);
    EXPECT_EQ(w.encoding, enc);
    const auto s = sniff_text(files::read_file(path));
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(s->text == t);
  }
}

TEST(WriteText, RoundTripThroughSniff) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/rt.txt";
  for (const char* enc : {"utf-8", "utf-8-sig", "cp932", "utf-16-le", "utf-16-be"}) {
    SCOPED_TRACE(enc);
    write_text(path, "見出し\r\n本文 ①②\n", enc);
    const auto s = sniff_text(files::read_file(path));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->text, "見出し\r\n本文 ①②\n");
    EXPECT_EQ(s->encoding, enc);
  }
}

TEST(WriteText, FailureLeavesOldContent) {
  testing::TempDir dir;
  EXPECT_THROW(write_text(dir.path() + "/no/such/folder/x.md", "x", "utf-8"), FsError);
  const std::string path = dir.write("keep.md", "old");
  EXPECT_THROW(write_text(dir.path(), "x", "utf-8"), FsError);  // a folder
  EXPECT_EQ(files::read_file(path), "old");
}

TEST(HeadBytes, ReadsOnlyTheHead) {
  testing::TempDir dir;
  const std::string path = dir.write("big.txt", std::string(100000, 'x'));
  EXPECT_EQ(head_bytes(path).size(), HEAD_SIZE);
  EXPECT_EQ(head_bytes(path, 5), "xxxxx");
  EXPECT_EQ(head_bytes(dir.write("short", "ab"), 8), "ab");
  EXPECT_THROW(head_bytes(dir.path() + "/missing"), FsError);
}

}  // namespace
}  // namespace pennoak::bridge
