/*
 * Pins down the text conversions, the Base64 decoder and the JSON writer, mostly with tables of
 * inputs and exact expected bytes. The code page 932 tests work in both directions: fixed examples
 * first, then a sweep over one- and two-byte codes that feeds the decoder's output back into the
 * encoder. Malformed input gets as much room as good input, since strict calls must refuse it and
 * lenient ones must replace it in a fixed way.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include "common/base64.h"
#include "common/json_out.h"

namespace pennoak {
namespace {

using namespace std::string_literals;

TEST(Cp932Decode, Table) {
  struct Case {
    const char* what;
    std::string bytes, text;
    // `points` counts the characters that come out, replacements included; `bad` counts undefined
    // codes plus control characters. So 0x81 0x20 'x' gives three points (U+FFFD, space, x) and
    // one bad.
    std::size_t points, bad;
  } cases[] = {
      {"kanji", "\x93\xFA\x96\x7B\x8C\xEA", "日本語", 3, 0},
      {"half-width kana", "\xB1\xB2", "ｱｲ", 2, 0},
      {"0x5C is a backslash, 0x7E a tilde", "\\~", "\\~", 2, 0},
      {"IBM extension", "\xFA\x40", "ⅰ", 1, 0},
      {"lead byte cut off at the end", "a\x93", "a\uFFFD", 2, 1},
      {"bad pair with an ASCII trail: the trail is read again", "\x81\x20x", "\uFFFD x", 3, 1},
      {"bad pair with a high trail is skipped whole", "\x81\xFFx", "\uFFFDx", 2, 1},
      {"controls are counted, tab LF CR are not", "\x01\t\n\r\x7F", "\x01\t\n\r\x7F", 5, 2},
      {"long ASCII run", std::string(40, 'a') + "\x1b", std::string(40, 'a') + "\x1b", 41, 1},
  };
  // The 40 letters of the last case go through the decoder's eight-byte path five times before the
  // escape byte is taken on its own, so both paths must add up to 41 points.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    text::DecodeStats stats;
    EXPECT_EQ(text::cp932_decode(c.bytes, &stats), c.text);
    EXPECT_EQ(stats.code_points, c.points);
    EXPECT_EQ(stats.bad, c.bad);
  }
  EXPECT_EQ(text::cp932_decode_strict("\x93\xFA"), "日");
  EXPECT_EQ(text::cp932_decode_strict("a\x93"), std::nullopt);
}

TEST(Cp932Encode, StrictTable) {
  struct Case {
    const char* what;
    std::string text;
    std::optional<std::string> bytes;  // nullopt: no form, the save falls back to UTF-8
  } cases[] = {
      {"kanji, NEC extension, ASCII", "日本語①\\~", "\x93\xFA\x96\x7B\x8C\xEA\x87\x40\\~"},
      {"yen sign is not a backslash", "¥", std::nullopt},
      {"em dash is not the horizontal bar", "—", std::nullopt},
      {"overline is not a tilde", "‾", std::nullopt},
      {"minus sign is not the full-width hyphen-minus", "−", std::nullopt},
      {"wave dash is not the full-width tilde", "〜", std::nullopt},
      {"emoji", "😀", std::nullopt},
      {"accented Latin", "é", std::nullopt},
      {"Latin-1 not sign is not the full-width one", "¬", std::nullopt},
      {"full-width tilde, hyphen-minus, parallel", "～－∥", "\x81\x60\x81\x7C\x81\x61"},
      {"horizontal bar", "―", "\x81\x5C"},
      {"JIS row beats NEC row 13", "≒∵\uFFE2", "\x81\xE0\x81\xE6\x81\xCA"},
      {"NEC row 13 beats the IBM extensions", "Ⅰ", "\x87\x54"},
      {"IBM extensions beat their NEC selection", "ⅰ纊", "\xFA\x40\xFA\x5C"},
      {"single bytes glibc cannot decode", "\u0080\uF8F0\uF8F1\uF8F2\uF8F3", "\x80\xA0\xFD\xFE\xFF"},
      {"half-width kana", "ｱﾟ", "\xB1\xDF"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(text::cp932_encode(c.text), c.bytes);
    // Reading the bytes back shows that no look-alike was written: a yen sign stored as 0x5C would
    // come back as a backslash.
    if (c.bytes) EXPECT_EQ(text::cp932_decode_strict(*c.bytes), c.text);
  }
  // The result is a byte offset, not a character count, and npos means that the whole text fits.
  EXPECT_EQ(text::cp932_unencodable("ab¥"), 2u);
  EXPECT_EQ(text::cp932_unencodable("日本"), std::string_view::npos);
  EXPECT_EQ(text::cp932_encode("a\xFF"), std::nullopt);  // not UTF-8
}

// Every code the decoder accepts encodes to a code that decodes to the same character.
TEST(Cp932Encode, EveryDecodableCodeRoundTrips) {
  std::size_t seen = 0;
  // Starts at 0x80 because lower bytes are plain ASCII. A trail of -1 stands for the lead byte on
  // its own.
  for (int lead = 0x80; lead < 0x100; ++lead) {
    for (int trail = -1; trail < 0x100; ++trail) {
      std::string code(1, static_cast<char>(lead));
      if (trail >= 0) code.push_back(static_cast<char>(trail));
      const auto decoded = text::cp932_decode_strict(code);
      // A single-byte code followed by an ASCII byte also decodes, but to two characters: 0xB1
      // 0x41 is a kana and an A. Such pairs are not codes of their own and are passed over.
      if (!decoded || text::count_code_points(*decoded) != 1) continue;
      ++seen;
      const auto encoded = text::cp932_encode(*decoded);
      ASSERT_TRUE(encoded.has_value()) << std::hex << lead << " " << trail;
      // The characters are compared, not the bytes, because duplicate codes may encode to another
      // one: 0x8790 and 0x81E0 both read as ≒, and only 0x81E0 is written.
      EXPECT_EQ(text::cp932_decode_strict(*encoded), decoded) << std::hex << lead << " " << trail;
    }
  }
  // Guards against a sweep that passes because almost nothing decoded.
  EXPECT_GT(seen, 7000u);
}

TEST(Utf8, ValidityAndReplacement) {
  EXPECT_TRUE(text::is_valid_utf8("日本語 abc"));
  EXPECT_FALSE(text::is_valid_utf8("\xC0\xAF"));          // overlong
  EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));      // encoded surrogate
  EXPECT_FALSE(text::is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(text::is_valid_utf8("\xE6\x97"));          // cut off
  // The literal is split because a hex escape takes as many hex digits as follow, and "b" is one.
  EXPECT_EQ(text::utf8_replace("a\xE6\x97" "b"), "a\uFFFD" "b");  // one maximal subpart
  // Neither byte can begin a sequence, so each is a malformed part of its own and gets its own
  // mark.
  EXPECT_EQ(text::utf8_replace("\xFF\xFE"), "\uFFFD\uFFFD");
}

TEST(Utf16, StrictAndLenient) {
  // The bytes 3D D8 00 DE are the little-endian pair D83D DE00. The s suffix keeps the zero byte,
  // which would end a plain C string.
  EXPECT_EQ(text::utf16_decode("=\xD8\x00\xDE"s, true, true), "😀");
  EXPECT_EQ(text::utf16_decode("\x00\xD8" "A\0"s, true, true), std::nullopt);
  // The lone high surrogate becomes one mark and the unit after it is still read, so the A
  // survives.
  EXPECT_EQ(text::utf16_decode("\x00\xD8" "A\0"s, true, false), "\uFFFDA");
  EXPECT_EQ(text::utf16_decode("A\0B"s, true, true), std::nullopt);
  EXPECT_EQ(text::utf16_decode("A\0B"s, true, false), "A\uFFFD");
  EXPECT_EQ(text::utf16_encode("A😀", false), "\0A\xD8=\xDE\x00"s);
}

TEST(Base64, StrictDecode) {
  EXPECT_EQ(base64::decode("aGVsbG8="), "hello");
  // Line breaks inside the data are skipped, while missing or misplaced padding and a data URL
  // prefix are refused below.
  EXPECT_EQ(base64::decode("aGVs\nbG8="), "hello");
  EXPECT_EQ(base64::decode(""), "");
  EXPECT_THROW(base64::decode("aGVsbG8"), std::invalid_argument);
  EXPECT_THROW(base64::decode("a=GV"), std::invalid_argument);
  EXPECT_THROW(base64::decode("data:image/png;base64,AAAA"), std::invalid_argument);
  EXPECT_EQ(base64::decode(base64::encode("\0\xFF\x10"s)), "\0\xFF\x10"s);
}

TEST(JsonOut, MatchesTheGeneralSerializer) {
  // Covers short escapes, other control characters, a quote between two long plain runs, nesting
  // and empty containers. The ordered type keeps "z" before "a", so the writer must follow
  // insertion order as well.
  const nlohmann::ordered_json cases[] = {
      "plain", "quote \" backslash \\ slash /", "\n\r\t\b\f\x01\x1F\x7F", "日本語😀 and ASCII",
      std::string(100, 'x') + "\"" + std::string(100, 'y'), nullptr, true, 1.5, -3,
      nlohmann::ordered_json{{"z", 1}, {"a", {1, "two", nullptr}}, {"text", "a\r\nb"}},
      nlohmann::ordered_json::array(), nlohmann::ordered_json::object(),
  };
  for (const auto& v : cases) EXPECT_EQ(json_out::dump(v), v.dump()) << v.dump();
}

TEST(JsonOut, InvalidUtf8BecomesReplacement) {
  // The cut-off sequence E6 97 yields two marks here, one per byte, whereas text::utf8_replace
  // makes one mark of the same two bytes.
  EXPECT_EQ(json_out::dump(nlohmann::ordered_json("a\xFF" "b\xE6\x97")), "\"a\uFFFD" "b\uFFFD\uFFFD\"");
}

TEST(JsonOut, LargeStringsArriveInPieces) {
  const std::string big(3 << 20, 'a');
  std::size_t pieces = 0, total = 0;
  json_out::write(nlohmann::ordered_json(big), [&](std::string_view p) {
    ++pieces;
    total += p.size();
  });
  // At least three pieces for 3 MiB, so the string cannot have been handed over whole between its
  // two quotes.
  EXPECT_GT(pieces, 2u);
  // The two extra bytes are the quotes; nothing in a run of letters needs escaping.
  EXPECT_EQ(total, big.size() + 2);
}

TEST(TextHelpers, LineEndsAndPercentEscapes) {
  const std::vector<std::pair<std::string, std::string>> lines = {
      {"a\r\nb\rc\nd", "a\nb\nc\nd"}, {"\r\r\n", "\n\n"}, {"x\r", "x\n"}, {"", ""}};
  for (const auto& [in, want] : lines) EXPECT_EQ(text::unify_line_ends(in), want);
  const std::vector<std::pair<std::string, std::string>> escapes = {
      {"%E4%BC%9A%e8%ad%b0.md", "会議.md"}, {"100%", "100%"}, {"%4", "%4"}, {"%zz%41", "%zzA"}, {"a%20b", "a b"}, {"%00", std::string(1, '\0')}};
  // Broken escapes stay as written, and %00 gives a real zero byte, which is why its expected
  // value is built with an explicit length.
  for (const auto& [in, want] : escapes) EXPECT_EQ(text::percent_decode(in), want) << in;
}

}  // namespace
}  // namespace pennoak
