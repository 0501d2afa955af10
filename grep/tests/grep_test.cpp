/*
 * Checks the matching layer below the folder search: position arithmetic, Pattern and Matcher, and
 * the quick UTF-8 checks. A Pattern is compiled once and may be shared, while a Matcher built on
 * it does the searching and keeps the time limit. Matches come out as byte ranges within one line
 * and are turned into UTF-16 columns afterwards. Most tests are tables of input and expected
 * result, and the small helpers turn an answer into text so that a whole row compares at once.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>
#include <utime.h>

#include <random>

#include "common/failure.h"
#include "common/text.h"
#include "common/files.h"
#include "common/test_support/test_support.h"
#include "grep/grep.h"
#include "grep/store.h"
#include "common/app.h"

namespace pennoak::grep {
namespace {

using pennoak::testing::TempDir;

// The index i counts code points and the result counts UTF-16 units: in "a" followed by an emoji,
// index 2 is the end of the text and gives 1 + 2 = 3.
TEST(Positions, U16CountsAstralCharactersTwice) {
  struct Case {
    std::string row;
    std::size_t i, want;
  } cases[] = {
      {"abc", 1, 1},          {"\xF0\x9F\x98\x80" "abc", 1, 2},  // emoji before
      {"日本語", 2, 2},        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80x", 2, 4},
      {"a\xF0\x9F\x98\x80", 2, 3}, {"", 0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(u16(c.row, c.i), c.want) << c.row << " " << c.i;
}

// The letters stand for 1 to 26 and there is no zero digit: 52 is 1 × 26 + 26, so "AZ", and 16384
// is 24 × 676 + 6 × 26 + 4, so "XFD". Zero has no letters and gives an empty string.
TEST(Positions, ColLetterIsBijectiveBase26) {
  const std::pair<std::uint32_t, const char*> cases[] = {{1, "A"},   {26, "Z"},    {27, "AA"}, {52, "AZ"},
                                                         {702, "ZZ"}, {703, "AAA"}, {16384, "XFD"}, {0, ""}};
  for (const auto& [n, want] : cases) EXPECT_EQ(col_letter(n), want) << n;
}

TEST(Positions, ColsAreUtf16OffsetsOfTheFullLine) {
  const std::string line = "\xF0\x9F\x98\x80" "日本abc";
  // In bytes the emoji takes 4 and the two kanji 6, so "abc" lies at 10 to 13. In UTF-16 units
  // they take 2 + 2, which gives 4 to 7.
  EXPECT_EQ(utf16_cols(line, {{10, 13}}).dump(), "[[4,7]]");
  EXPECT_EQ(std::string(first_code_points("日本語", 2)), "日本");
}

std::string cols(const std::string& pattern, bool match_case, bool regex, const std::string& line) {
  Pattern p(pattern, match_case, regex);
  Matcher m(p);
  return utf16_cols(line, m.line_matches(line)).dump();
}

// A row gives the pattern, whether case counts, whether it is a regular expression, the line and
// the columns. In "x*|b" the first branch matches nothing at the start, and the search must go on
// to the b there instead of stepping past it. Case folding goes character by character, so
// "straße" does not find "STRASSE". The literal "\E" guards against quoting that such text could
// end early.
TEST(Patterns, MatchTable) {
  struct Case {
    const char* pattern;
    bool match_case, regex;
    std::string line, want;
  } cases[] = {
      {"a.b", false, false, "axb a.b", "[[4,7]]"},          // a literal dot is a dot
      {"a.b", false, true, "axb", "[[0,3]]"},
      {"a*", false, true, "baac", "[[1,3]]"},               // empty matches are not reported
      {"a*", false, true, "xyz", "[]"},
      {"x*|b", false, true, "b", "[[0,1]]"},
      {"ＡＢＣ", false, false, "ａｂｃ", "[[0,3]]"},      // full-width letters fold
      {"abc", false, false, "ABC", "[[0,3]]"},
      {"abc", true, false, "ABC abc", "[[4,7]]"},
      {"straße", false, false, "STRASSE straße", "[[8,14]]"},
      {"abc", false, false, "\xF0\x9F\x98\x80" "abc", "[[2,5]]"},
      {"^b", false, true, "ab", "[]"},
      {"b$", false, true, "ab", "[[1,2]]"},
      {"aa", false, false, "aaaaa", "[[0,2],[2,4]]"},       // not overlapping
      {"(x", true, false, "a(x", "[[1,3]]"},               // regex characters in a literal
      {"\\E", false, false, "a\\Eb", "[[1,3]]"},
      {"\\d+", false, true, "１２3", "[[0,3]]"},             // full-width digits with UCP
  };
  for (const auto& c : cases) EXPECT_EQ(cols(c.pattern, c.match_case, c.regex, c.line), c.want) << c.pattern << " / " << c.line;
}

TEST(Patterns, AtMostFiftyPositionsPerLine) {
  Pattern p("a", true, false);
  Matcher m(p);
  // The limit holds for a literal and for a regular expression alike; the matches beyond it are
  // left out without an error.
  EXPECT_EQ(m.line_matches(std::string(60, 'a')).size(), MAX_COLS);
  Pattern q("a", false, true);
  Matcher mq(q);
  EXPECT_EQ(mq.line_matches(std::string(60, 'a')).size(), MAX_COLS);
}

TEST(Patterns, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"(", "正規表現の書き方が正しくありません: "},
      {"[a", "正規表現の書き方が正しくありません: "},
      {"a{2,1}", "正規表現の書き方が正しくありません: "},
      {"a\\Cb", "正規表現の書き方が正しくありません: "},  // one byte of a character: never a place to show
      {"", "探す文字が空です"},
  };
  for (const auto& [pattern, want] : cases) {
    try {
      Pattern p(pattern, false, true);
      ADD_FAILURE() << pattern;
    } catch (const Refusal& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(want)) << e.what();
    }
  }
  // The same bracket is fine as a literal, where no character has a special meaning.
  EXPECT_NO_THROW(Pattern("(", false, false));
}

TEST(Patterns, RunawayRegexIsStoppedNotHung) {
  // The a's can be split in about 2^39 ways before the match fails at the b. Failing to finish
  // must be told apart from finding nothing, so it is thrown and not returned as an empty list.
  Pattern p("(a+)+$", false, true);
  Matcher m(p);
  EXPECT_THROW(m.line_matches(std::string(40, 'a') + "b"), MatchTooSlow);
}

// The repeated group takes in the whole line, 100,000 characters in the first case, and needs room
// to remember each step back. Running out of that room must not look like a line without a match,
// so the one range has to cover the full line.
TEST(Patterns, DeepMatchOutgrowingTheFirstJitStackStillFindsItsHits) {
  std::string ab;
  for (int i = 0; i < 50'000; ++i) ab += "ab";
  const std::string wide(107'000, '-');
  const struct {
    const char* pattern;
    std::string line;
  } cases[] = {{"(?:a|b)*c", ab + "c"}, {"(?:\\w|\\W)*value", wide + "value"}};
  for (const auto& c : cases) {
    Pattern p(c.pattern, false, true);
    Matcher m(p);
    const ByteRanges got = m.line_matches(c.line);
    ASSERT_EQ(got.size(), 1u) << c.pattern;
    EXPECT_EQ(got[0], std::make_pair(std::size_t{0}, c.line.size())) << c.pattern;
  }
}

// The mark is a combining accent of two bytes, so "\X" takes the letter and all its marks as a
// single item, however many there are.
std::string marked(std::size_t marks) {  // "a" and that many U+0301
  std::string s = "a";
  for (std::size_t i = 0; i < marks; ++i) s += "\xCC\x81";
  return s;
}

// The file's time runs over all its matches: many short ones, one long item in a long line,
// and a long caseless literal each use it up (a budget of 20 ms, work of seconds).
TEST(Patterns, FileTimeIsUsedUpByShortMatchesLongItemsAndLongLiterals) {
  std::string many;
  for (int i = 0; i < 4000; ++i) many += marked(300) + "\n";
  std::string hay;
  // A million characters in which no run of a's is longer than 999. The pattern of 1000 A's
  // therefore nearly fits again and again and never matches.
  for (int i = 0; i < 1000; ++i) hay += std::string(999, 'a') + "b";
  const struct {
    std::string pattern;
    bool regex;
    std::string text;
  } cases[] = {{"\\X\\d\\z", true, many}, {"\\X\\d", true, marked(1'000'000)}, {std::string(1000, 'A'), false, hay}};
  // A watched literal still means itself, whatever characters its reports fall between.
  std::string needle;
  for (int i = 0; i < 30; ++i) needle += "日本.a(*";
  Pattern lit(needle, false, false);
  Matcher lm(lit);
  // The piece is 10 bytes long, so 30 of them make 300 and the range is 1 to 301. With the last
  // byte missing there must be no match at all.
  EXPECT_EQ(lm.line_matches("x" + needle + "x"), (ByteRanges{{1, 1 + needle.size()}}));
  EXPECT_TRUE(lm.line_matches("x" + needle.substr(0, needle.size() - 1) + "x").empty());
  for (const auto& c : cases) {
    Pattern p(c.pattern, false, c.regex);
    Matcher m(p, {}, 0.02);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_THROW(m.each_line(c.text, [](std::size_t, std::string_view, const ByteRanges&) { return true; }),
                 MatchTooSlow)
        << c.pattern.substr(0, 10);
    // The bound is far above the 20 ms budget to allow for slow machines, yet well below the time
    // the full work would take.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 3) << c.pattern.substr(0, 10);
  }
}

// Writes the number and text of each matching line as "2:foo|". Line numbers start at 1, and the
// callback returns true to go on to the next line.
std::string lines(const std::string& pattern, bool regex, const std::string& text) {
  Pattern p(pattern, false, regex);
  Matcher m(p);
  std::string out;
  m.each_line(text, [&](std::size_t n, std::string_view line, const ByteRanges&) {
    out += std::to_string(n) + ":" + std::string(line) + "|";
    return true;
  });
  return out;
}

// One carriage return before a line feed, or at the very end of the text, is dropped before
// matching, so "$" works there. The atomic case shows why the engine must see one line only: over
// the whole text "\s*" would swallow the line feed, could not give it back, and "$" would fail.
TEST(Patterns, EachLineSplitsAtLineFeedsOnly) {
  struct Case {
    const char* pattern;
    bool regex;
    std::string text, want;
  } cases[] = {
      {"foo", false, "x\r\nfoo\r\nbar foo", "2:foo|3:bar foo|"},
      {"foo$", true, "x\r\nfoo\r\nbar foo", "2:foo|3:bar foo|"},  // "$" at the end of a CRLF line
      {"^a.*b$", true, "ab\r\nx\nacb\r", "1:ab|3:acb|"},        // and of a last line cut after its CR
      {"b", true, "ab\r\r\n", "1:ab\r|"},                       // one CR goes with the LF, not two
      {"foo", false, "a\rfoo\rb", "1:a\rfoo\rb|"},               // lone CRs do not end lines
      {"^b", true, "ab\nb\nbb", "2:b|3:bb|"},
      {"x", false, "", ""},
      {"\\Ab", true, "ab\nb", "2:b|"},                            // subject anchors see one line
      {"(?>\\s*)$", true, "a  \nb", "1:a  |"},                    // atomic parts see one line
      {"a\\s+b", true, "a\nb\na b", "3:a b|"},                    // no match across lines
      {"日本", false, "いろは\n日本語\n", "2:日本語|"},
  };
  for (const auto& c : cases) EXPECT_EQ(lines(c.pattern, c.regex, c.text), c.want) << c.pattern;
}

TEST(Patterns, OneMatcherPerThreadOverASharedPattern) {
  Pattern p("needle", false, false);
  std::string text;
  for (int i = 0; i < 2000; ++i) text += i % 7 ? "hay hay\n" : "a NEEDLE here\n";
  std::atomic<int> total{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      // Each thread makes its own Matcher and counts in a local variable; only the Pattern and the
      // final sum are shared. Every seventh line from 0 to 1995 has the needle, which is 286 for
      // each thread.
      Matcher m(p);
      int n = 0;
      m.each_line(text, [&](std::size_t, std::string_view, const ByteRanges&) { return ++n, true; });
      total += n;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(total, 4 * 286);
}

TEST(Utf8, FastCheckAgreesWithTheStrictDecoder) {
  // The edges of what is valid: overlong forms such as C0 80, the surrogates from ED A0 80 on with
  // ED 9F BF just before them, and F4 8F BF BF as the last code point with F4 90 80 80 just beyond
  // it.
  const std::string cases[] = {"", "abc", "日本語", "\xF0\x9F\x98\x80", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80",
                               "\xED\x9F\xBF", "\xF4\x90\x80\x80", "\xF4\x8F\xBF\xBF", "\xF5\x80\x80\x80", "\xE3\x81",
                               "\x80", "abcdefghijklmnopqrstu\xE3\x81\x82", "\xC2", "\xFF", std::string(40, 'a') + "\xE3"};
  const auto both = [](const std::string& s) {
    // The strict decoder sets the expected answer, and both quick checks must agree with it. The
    // result is also returned, so that the long loops can stop at the first disagreement.
    const bool want = text::is_valid_utf8(s);
    EXPECT_EQ(valid_utf8_fast(s), want) << ::testing::PrintToString(s);
    EXPECT_EQ(valid_utf8_portable(s), want) << ::testing::PrintToString(s);
    return valid_utf8_fast(s) == want && valid_utf8_portable(s) == want;
  };
  for (const auto& c : cases) both(c);
  // A fixed seed gives the same strings on each run. The pieces are bytes at the edges of the
  // valid ranges, so even strings of 0 to 11 bytes often come close to being valid.
  std::mt19937 rnd(5);
  const unsigned char pieces[] = {'a', 0x80, 0xBF, 0xC2, 0xDF, 0xE0, 0xE3, 0xED, 0xEF, 0xF0, 0xF4, 0x9F, 0xA0, 0x8F, 0x90, 0xFF};
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    for (int k = rnd() % 12; k > 0; --k) s += static_cast<char>(pieces[rnd() % sizeof pieces]);
    ASSERT_TRUE(both(s));
  }
  // The vector check works on 32-byte blocks: every fault and every character split at
  // every place around the block edges, after ASCII and after Japanese text.
  const std::string chars[] = {"\xE3\x81\x82", "\xF0\x9F\x98\x80", "\xC3\xA9", "\xE3\x81", "\x80", "\xC0\xAF",
                               "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF8\x88\x80\x80\x80", "\xE0\x9F\xBF"};
  for (const std::string& lead : {std::string(70, 'a'), std::string("\xE3\x81\x82") + std::string(70, 'a')})
    for (std::size_t at = 25; at < 70; ++at)
      for (const auto& c : chars)
        for (const std::string& after : {std::string(), std::string("b"), std::string("\xE3\x81\x82"), std::string(40, 'c')}) {
          // The start positions 25 to 69 let each piece end before, straddle and follow the block
          // edges at 32 and 64.
          std::string s = lead.substr(0, at) + c + after;
          ASSERT_TRUE(both(s));
          // Japanese text all through, the faulty piece somewhere in a long run.
          std::string ja;
          while (ja.size() < at) ja += "\xE6\x97\xA5";
          // The run grows in steps of three bytes until it is at least as long as asked, so the
          // piece starts at 27, 30 and so on up to 69 and never cuts into a character.
          ASSERT_TRUE(both(ja + c + after + ja));
        }
}

}  // namespace
}  // namespace pennoak::grep
