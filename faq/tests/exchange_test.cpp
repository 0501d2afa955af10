// The FAQ Markdown reader and writer, text decoding, paths from URLs and image rewriting.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/base64.h"
#include "common/files.h"
#include "common/test_support/test_support.h"
#include "faq/faq.h"
#include "faq/internal.h"

namespace pennoak::faq {
namespace {

using Items = std::vector<Item>;

TEST(FaqMarkdown, ReadsQuestionsCategoriesAndAnswers) {
  const struct {
    const char* what;
    std::string text;
    Items items;
  } cases[] = {
      {"title and comment ignored", "# FAQ\n\n<!-- x -->\n\n## Q1\n分類: 基本\n\nA1\n", {{"Q1", "基本", "A1"}}},
      {"ideographic space after ##", "##\u3000全角\n答え", {{"全角", "", "答え"}}},
      {"tab after ##", "##\tタブ\n答え", {{"タブ", "", "答え"}}},
      {"## without space is answer text", "## Q\n##続き\n### 小見出し", {{"Q", "", "##続き\n### 小見出し"}}},
      {"level-1 heading is not a question", "# 題\n本文\n## Q\nA", {{"Q", "", "A"}}},
      {"カテゴリ with full-width colon", "## Q\n\n  カテゴリ ：  設定 \nA", {{"Q", "設定", "A"}}},
      {"Category with capital C", "## Q\nCategory:x\nA", {{"Q", "x", "A"}}},
      {"category line only first", "## Q\nA\n分類: x", {{"Q", "", "A\n分類: x"}}},
      {"label without colon is answer", "## Q\n分類 x\nA", {{"Q", "", "分類 x\nA"}}},
      {"blank lines and trailing space dropped", "## Q\n\n\n  indented\n\nline  \n\n\n", {{"Q", "", "  indented\n\nline"}}},
      {"CR-only and CRLF line ends", "## A\r分類: c\rx\r\n## B\r\ny", {{"A", "c", "x"}, {"B", "", "y"}}},
      {"empty question dropped with answer", "## \nlost\n## Q\nkept", {{"Q", "", "kept"}}},
      {"no answer", "## Q1\n## Q2\n分類: c", {{"Q1", "", ""}, {"Q2", "c", ""}}},
      {"nothing", "just text\n### deep", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_md(c.text), c.items) << c.what;
}

TEST(FaqMarkdown, WritesTheFormatAndReadsItBack) {
  reset();
  const Items items = {{"Q1", "基本", "A1\n\n| a | b |\n|---|---|\n| 1 | 2 |"}, {"Q2", "", ""}, {" Q3 ", " c ", "\n```\n## 中\n```\n"}};
  const std::string md = to_md(items);
  EXPECT_EQ(md.substr(0, md.find("## Q1")),
            "# FAQ\n\n<!-- 「## 」で始まる行が質問です。その次の「分類:」の行は任意。\n"
            "     回答の中で見出しを使うときは ### 以下にしてください。 -->\n\n");
  EXPECT_NE(md.find("## Q1\n分類: 基本\n\nA1\n"), std::string::npos);
  EXPECT_NE(md.find("## Q2\n\n## Q3"), std::string::npos);
  EXPECT_TRUE(md.ends_with("```\n")) << md;
  // A "## " line inside a code block is code, not a question.
  EXPECT_EQ(parse_md(md), (Items{items[0], items[1], {"Q3", "c", "```\n## 中\n```"}}));

  setup({.app = "Pennoak"});
  EXPECT_TRUE(to_md({}).starts_with("# FAQ（Pennoak）\n"));
  EXPECT_TRUE(to_md({}, "題").starts_with("# 題\n"));
  // The answer's first line keeps its indentation: an indented "## " stays in the answer.
  const Items indented = {{"Q", "", "    ## コード\n  続き"}, {"R", "", " \n\n  x  \n"}};
  EXPECT_EQ(parse_md(to_md(indented)), (Items{indented[0], {"R", "", "  x"}}));
  // An answer whose first line looks like a category line stays the answer: an empty
  // category line goes before it.
  EXPECT_NE(to_md({{"Q", "", "分類: x\nbody"}}).find("## Q\n分類:\n\n分類: x\nbody\n"), std::string::npos);
  EXPECT_EQ(parse_md(to_md({{"Q", "", "分類: x\nbody"}})), (Items{{"Q", "", "分類: x\nbody"}}));
  reset();
}

TEST(FaqMarkdown, CodeFencesAsCommonMarkCountsThem) {
  const struct {
    const char* what;
    std::string text;
    Items items;
  } cases[] = {
      {"``` fence", "## Q\n```bash\n## x\n```\n## R", {{"Q", "", "```bash\n## x\n```"}, {"R", "", ""}}},
      {"~~~ fence", "## Q\n~~~\n## x\n~~~\n## R", {{"Q", "", "~~~\n## x\n~~~"}, {"R", "", ""}}},
      {"a shorter run does not close", "## Q\n````\n```\n## x\n````\n## R", {{"Q", "", "````\n```\n## x\n````"}, {"R", "", ""}}},
      {"a longer run closes", "## Q\n```\n## x\n`````\n## R", {{"Q", "", "```\n## x\n`````"}, {"R", "", ""}}},
      {"the other mark does not close", "## Q\n~~~\n```\n## x\n~~~\n## R", {{"Q", "", "~~~\n```\n## x\n~~~"}, {"R", "", ""}}},
      {"a closer carries no text", "## Q\n```\n``` x\n## x\n```\n## R", {{"Q", "", "```\n``` x\n## x\n```"}, {"R", "", ""}}},
      {"indented up to three spaces", "## Q\n   ```\n## x\n   ```\n## R", {{"Q", "", "   ```\n## x\n   ```"}, {"R", "", ""}}},
      {"four spaces are no fence", "## Q\n    ```\n## R\n    ```", {{"Q", "", "    ```"}, {"R", "", "    ```"}}},
      {"backtick in the info text: no fence", "## Q\n```a`b\n## R\nx", {{"Q", "", "```a`b"}, {"R", "", "x"}}},
      {"two backticks are no fence", "## Q\n``\n## R", {{"Q", "", "``"}, {"R", "", ""}}},
      {"a fence left open ends at the next question", "## Q\n```\ncode\n## R\nx", {{"Q", "", "```\ncode"}, {"R", "", "x"}}},
      {"a fence before the first question", "```\n## not\n```\n## Q\nA", {{"Q", "", "A"}}},
      {"the first line is not a category when it is code", "## Q\n```\n分類: x\n```", {{"Q", "", "```\n分類: x\n```"}}},
      {"a written heading loses its added space", "## Q\n ## h\n   ##\u3000j\n```\n ## code\n```", {{"Q", "", "## h\n  ##\u3000j\n```\n ## code\n```"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_md(c.text), c.items) << c.what;
  // Every fence left open (no closer as long further on) is settled at once, not by a walk
  // to the end of the file for each.
  std::string open_fences;
  for (int i = 0; i < 100000; ++i) open_fences += "## q\n```` x\n```\n";
  EXPECT_EQ(parse_md(open_fences).size(), 100000u);
}

TEST(FaqMarkdown, WriterKeepsEveryAnswerOneItem) {
  reset();
  const Items items = {
      {"見出し", "", "前\n## 見出し\n ## 字下げ\n##\t\tタブ\n## \n後"},
      {"開いたまま", "c", "```\n## 中"},
      {"CR LF", "", "a\r\n## b\rc"},
  };
  const std::string md = to_md(items);
  EXPECT_NE(md.find("前\n ## 見出し\n  ## 字下げ\n ##\t\tタブ\n ## \n後\n"), std::string::npos) << md;
  EXPECT_NE(md.find("```\n## 中\n```\n"), std::string::npos) << md;
  EXPECT_EQ(md.find('\r'), std::string::npos);
  // What the store keeps (line ends unified, open code closed) reads back unchanged.
  EXPECT_EQ(parse_md(md), (Items{{"見出し", "", "前\n## 見出し\n ## 字下げ\n##\t\tタブ\n## \n後"},
                               {"開いたまま", "c", "```\n## 中\n```"},
                               {"CR LF", "", "a\n## b\nc"}}));
  // A question or category with a line break from another program stays on its line.
  EXPECT_EQ(parse_md(to_md({{"Question with\nnewline", "cat\nline2", "A"}})), (Items{{"Question with newline", "cat line2", "A"}}));
}

TEST(FaqMarkdown, DecodesUtf8Cp932AndEucJp) {
  const std::string text = "## 質問\n答え\n";
  EXPECT_EQ(decode_bytes("\xEF\xBB\xBF" + text), text);
  EXPECT_EQ(decode_bytes(text), text);
  EXPECT_EQ(decode_bytes("## \x8E\xBF\x96\xE2\n\x93\x9A\x82\xA6\n"), text);   // CP932
  // EUC-JP that CP932 cannot read (a trail byte 0xFE); most EUC-JP also reads as CP932 katakana.
  EXPECT_EQ(decode_bytes("## \xB5\xFE\n"), "## 京\n");
  EXPECT_EQ(decode_bytes("a\xFF\xFE" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
}

TEST(FaqImages, PathFromUrl) {
  setenv("FAQ_TEST_DIR", "/srv/faq", 1);
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"  ", ""},
      {"file:///C:/Users/a/b%20c.png", "C:/Users/a/b c.png"},
      {"file://server/share/x.png", "//server/share/x.png"},
      {"file:///home/a/%E7%94%BB%E5%83%8F.png", "/home/a/画像.png"},
      {"FILE:///tmp//a/./b/../c.png", "/tmp/a/c.png"},
      {"file://localhost/tmp/x.png", "/tmp/x.png"},
      {"file:///tmp/x.png?v=1#top", "/tmp/x.png"},
      {"/tmp//x/../y.png", "/tmp/y.png"},
      {"%FAQ_TEST_DIR%/img/a.png", "/srv/faq/img/a.png"},
      {"%NO_SUCH_VARIABLE_X%/a.png", "%NO_SUCH_VARIABLE_X%/a.png"},
      {"img/./a.png", "img/a.png"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_from_url(c.in), c.out) << c.in;
  setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(path_from_url("~/x.png"), "/home/someone/x.png");
}

// Rewrites every source to "<src>!" so the table shows exactly what was touched.
std::string marked(std::string_view text) {
  return map_images(text, [](const std::string& src) { return src + "!"; });
}

TEST(FaqImages, RewritesImagesOutsideCodeOnly) {
  const struct {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"markdown image", "x ![a](p.png) y", "x ![a](p.png!) y"},
      {"spaces inside the parentheses", "![a]( p.png )", "![a]( p.png! )"},
      {"size suffix kept", "![a](p.png =200x)", "![a](p.png! =200x)"},
      {"quoted title does not match", "![a](p.png \"t\")", "![a](p.png \"t\")"},
      {"html, upper case, single quotes", "<IMG alt='x' SRC = 'p.png'>", "<IMG alt='x' SRC = 'p.png!'>"},
      {"html without quotes", "<img src=p.png width=3>", "<img src=p.png! width=3>"},
      {"srcset is not src", "<img srcset=\"a.png 2x\" src=\"b.png\">", "<img srcset=\"a.png 2x\" src=\"b.png!\">"},
      {"<image> is not <img>", "<imgx src=\"a.png\">", "<imgx src=\"a.png\">"},
      {"inline code span", "`![a](p.png)` ![b](q.png)", "`![a](p.png)` ![b](q.png!)"},
      {"double-backtick span", "``![a](p.png)`` x", "``![a](p.png)`` x"},
      {"unclosed backtick is text", "` ![a](p.png)", "` ![a](p.png!)"},
      {"span never crosses a line", "`a\n![b](q.png)`", "`a\n![b](q.png!)`"},
      {"fenced block", "![a](1.png)\n```\n![b](2.png)\n```\n![c](3.png)", "![a](1.png!)\n```\n![b](2.png)\n```\n![c](3.png!)"},
      {"tilde fence closed by backticks", "~~~\n<img src=a.png>\n```\n<img src=b.png>", "~~~\n<img src=a.png>\n```\n<img src=b.png!>"},
      {"unclosed fence runs to the end", "  ```\n![a](p.png)", "  ```\n![a](p.png)"},
      {"two in one line", "![a](1.png)![b](2.png)", "![a](1.png!)![b](2.png!)"},
      {"trailing line feed kept", "![a](p.png)\n", "![a](p.png!)\n"},
      {"a run of backticks is taken whole", "``x` ![a](p.png) `", "``x` ![a](p.png) `"},
      {"a span holds runs of other lengths", "`` a ` ![a](p.png) ``", "`` a ` ![a](p.png) ``"},
      {"a run without its length later is text", "x ``` ![a](p.png) `` x `", "x ``` ![a](p.png!) `` x `"},
  };
  for (const auto& c : cases) EXPECT_EQ(marked(c.in), c.out) << c.what;
  // "" or the same source leaves the reference untouched.
  EXPECT_EQ(map_images("![a](p.png)", [](const std::string&) { return std::string(); }), "![a](p.png)");
}

TEST(FaqImages, HugeAnswersWithManyOpenersAreReadOnce) {
  // Openers without closers: a scan that went back to the start for each would never end.
  for (const std::string unit : {"![", "<img ", "`", "![a](", "![a](b =", "<img src=\"", "<img src=\"src='", "``x"}) {
    std::string big;
    while (big.size() < 4 * 1024 * 1024) big += unit;
    EXPECT_EQ(marked(big), big) << unit;
  }
  // One long run measured again for every opener or every shorter run inside it would take
  // hours here.
  const std::size_t n = 2'000'000;
  for (const std::string& big : {"a " + std::string(n, '`') + "x" + std::string(n / 2, '`'),
                                 [&] {
                                   std::string s = "a ";
                                   for (std::size_t i = 0; i < n / 4; ++i) s += "![](";
                                   return s + std::string(n, ' ') + "x";
                                 }()})
    EXPECT_EQ(marked(big), big) << big.substr(0, 8);
}

// Image files are judged by their bytes: a PNG signature and whatever follows.
std::string png(std::string_view rest) { return "\x89PNG\r\n\x1A\n" + std::string(rest); }

class FaqImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    setup({.db_path = files::join(tmp.path(), "db/faq.db"), .here = tmp.path()});
  }
  void TearDown() override { reset(); }
  testing::TempDir tmp;
};

TEST_F(FaqImageFiles, ImageDataChecksTypeSizeAndKind) {
  const std::string file = tmp.write("db/img/a b.png", png("a"));
  const json ok = image_data("file://" + files::join(tmp.path(), "db/img/a%20b.png"));
  ASSERT_TRUE(ok["ok"]) << ok.dump();
  EXPECT_EQ(ok["path"], file);
  EXPECT_EQ(ok["data"], "data:image/png;base64," + base64::encode(png("a")));
  // A name is not enough: a key or a text renamed to .png is never read out.
  for (const std::string& bytes : {std::string("-----BEGIN OPENSSH PRIVATE KEY-----\n"), std::string("\x89PNG")}) {
    const std::string named = tmp.write("key.png", bytes);
    EXPECT_EQ(image_data(named)["message"], "画像を読めません: 画像のファイルではありません（" + named + "）");
  }
  EXPECT_EQ(image_data("/proc/self/environ.png")["message"], "画像が見つかりません: /proc/self/environ.png");

  EXPECT_EQ(image_data(tmp.write("x.TIF", "II"))["message"], "画像として扱えない拡張子です: .tif");
  EXPECT_EQ(image_data("")["message"], "画像が見つかりません: ");
  const std::string folder = files::join(tmp.path(), "folder.png");
  files::make_dirs(folder);
  EXPECT_EQ(image_data(folder)["message"], "画像が見つかりません: " + folder);
  const std::string fifo = files::join(tmp.path(), "fifo.png");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(image_data(fifo)["message"], "画像が見つかりません: " + fifo);  // never opened, so never blocks

  // A file that is there but cannot be opened says why.
  const std::string locked = tmp.write("locked.png", png("a"));
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  EXPECT_EQ(testing::as_other_user([&] { return image_data(locked)["message"].get<std::string>(); }), "画像を読めません: Permission denied");

  const std::string at_limit = tmp.write("limit.png", png(std::string(IMAGE_LIMIT - 8, 'x')));
  EXPECT_TRUE(image_data(at_limit)["ok"]);
  const std::string over = tmp.write("over.png", png(std::string(IMAGE_LIMIT - 7, 'x')));
  EXPECT_EQ(image_data(over)["message"], "画像が大きすぎます（12.0MB）: " + over);
  EXPECT_EQ(embed_images("![a](over.png)", tmp.path()), "![a](over.png)");
}

TEST_F(FaqImageFiles, EmbeddingResolvesAgainstTheImageFolder) {
  tmp.write("db/img/a.png", png("A"));
  const std::string uri = "data:image/png;base64," + base64::encode(png("A"));
  EXPECT_EQ(image_base(), files::join(tmp.path(), "db"));
  EXPECT_EQ(embed_images("![x](img/a.png) ![y](img\\a.png) <img src='./img/a.png'>"),
            "![x](" + uri + ") ![y](" + uri + ") <img src='" + uri + "'>");
  EXPECT_EQ(embed_images("`![x](img/a.png)` ![m](missing.png) ![w](https://x/a.png)"),
            "`![x](img/a.png)` ![m](missing.png) ![w](https://x/a.png)");
  // A URL's percent escapes name the file when no file has the name as written.
  tmp.write("db/img/日本 語.png", png("A"));
  EXPECT_EQ(embed_images("![j](img/日本%20語.png) ![k](img/%E6%97%A5%E6%9C%AC%20%E8%AA%9E.png)"),
            "![j](" + uri + ") ![k](" + uri + ")");
  const std::string spaced = files::join(tmp.path(), "db/img/日本%20語.png");
  EXPECT_EQ(embed_images("![a](" + spaced + ") ![m](no%20such.png)"), "![a](" + uri + ") ![m](no%20such.png)");
  const std::string abs = files::join(tmp.path(), "db/img/a.png");
  EXPECT_EQ(embed_images("![x](" + abs + " =10x)"), "![x](" + uri + " =10x)");
}

// The bounds of one call: each answer, then all of them together; a file is embedded again
// where the bounds leave room.
TEST_F(FaqImageFiles, EmbeddingStopsAtTheBudget) {
  tmp.write("db/img/a.png", png("ABCD"));  // 12 bytes
  const std::string uri = "data:image/png;base64," + base64::encode(png("ABCD"));
  EmbedBudget budget;
  budget.per_answer = 30;
  budget.per_call = 40;
  const std::string three = "![](img/a.png) <img src=img/a.png> ![](img/a.png)";
  // Markdown references are rewritten before HTML tags.
  EXPECT_EQ(embed_images(three, "", budget), "![](" + uri + ") <img src=img/a.png> ![](" + uri + ")");
  EXPECT_EQ(embed_images(three, "", budget), "![](" + uri + ") <img src=img/a.png> ![](img/a.png)");
  EXPECT_EQ(budget.left_as_written, 3u);
  EXPECT_EQ(budget.used, 36u);
  EXPECT_EQ(embed_images("![](missing.png) ![](https://x/a.png)", "", budget), "![](missing.png) ![](https://x/a.png)");
  EXPECT_EQ(budget.left_as_written, 3u) << "only images that would be embedded count";
}

TEST_F(FaqImageFiles, AdoptionTakesOnlyWhatLiesBesideTheImportedFile) {
  tmp.write("db/img/shared.png", png("S"));
  tmp.write("in/img/shared.png", png("T"));
  tmp.write("in/img/only.png", png("O"));
  tmp.write("secret.png", png("X"));
  tmp.write("in/notes.txt", "not an image");
  files::make_dirs(files::join(tmp.path(), "in/dir.png"));
  const std::string md_dir = files::join(tmp.path(), "in");
  ASSERT_EQ(::symlink(files::join(tmp.path(), "secret.png").c_str(), files::join(md_dir, "link.png").c_str()), 0);
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"![a](img/shared.png)", "![a](img/shared.png)"},  // the FAQ's own folder has it
      {"![a](img/only.png)", "![a](data:image/png;base64," + base64::encode(png("O")) + ")"},
      {"![a](img/none.png)", "![a](img/none.png)"},
      {"![a](../secret.png)", "![a](../secret.png)"},
      {"![a](../../../../../../etc/passwd)", "![a](../../../../../../etc/passwd)"},
      {"![a](link.png)", "![a](link.png)"},  // a link out of the folder
      {"![a](notes.txt)", "![a](notes.txt)"},
      {"![a](dir.png)", "![a](dir.png)"},
      {"![a](/etc/passwd)", "![a](/etc/passwd)"},
  };
  for (const auto& c : cases) EXPECT_EQ(adopt_images(c.in, md_dir), c.out) << c.in;
}

}  // namespace
}  // namespace pennoak::faq
