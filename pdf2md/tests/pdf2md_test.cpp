// Text extraction, Markdown, the BMP writer and the OCR path, on PDFs made by LibreOffice
// and ImageMagick.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "common/failure.h"
#include "common/files.h"
#include "common/test_support/test_support.h"
#include "pdf2md/pdf2md.h"

namespace pennoak::pdf2md {
namespace {

// The C export returns an untyped pointer, so the cast must name the type the component hands out;
// nothing checks it.
const Component& pdf() { return *static_cast<const Component*>(pennoak_pdf2md_component()); }
std::string fixture(const std::string& name) {
  // Beside this file: the tests need no environment to find them.
  return files::join(PENNOAK_TESTS_DIR, "fixtures/" + name);
}

// Copies the bytes instead of casting the pointer because BMP fields such as the one at offset 2
// are not aligned for a 4-byte read. The value comes out in the machine's own byte order, which
// has to be little-endian like the file's. `at` must leave four bytes in `b`.
std::uint32_t u32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, b.data() + at, 4);
  return v;
}
// Turns stored two's complement back into a sign: FE FF FF FF reads as -2, the height of a two-row
// picture stored top row first.
std::int32_t i32(const std::string& b, std::size_t at) { return static_cast<std::int32_t>(u32(b, at)); }
// Each byte passes through unsigned char so that values above 0x7F are not sign-extended before
// the low and high byte are joined.
std::uint16_t u16(const std::string& b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

TEST(Clean, NormalisesExtractedText) {
  // Trailing blanks go before blank lines are folded, so " \n \n \n b" folds like empty lines
  // while the space that leads "b" stays. A lone "\r" and a form feed each count as a line end:
  // four "\r" shrink to two "\n", which is one blank line. The ends are also trimmed of the
  // full-width space U+3000.
  const struct {
    std::string in, out;
  } cases[] = {
      {"a\r\nb\rc\fd", "a\nb\nc\nd"},
      {"a  \t\nb \n", "a\nb"},
      {"a\n\n\n\n\nb", "a\n\nb"},
      {"a \n \n \n b", "a\n\n b"},
      {"\n\n  text  \n\n", "text"},
      {"\u3000全角の空白\u3000", "全角の空白"},
      {" \t\r\n\f", ""},
      {"a\r\r\r\rb", "a\n\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.out) << c.in;
}

TEST(Markdown, HeadingSourceNotesAndPages) {
  // The path need not exist, as only its last part is used. A page without text keeps its heading
  // and gets a bracketed line, so the page numbers stay complete.
  const std::string md = to_markdown("/x/報告書.pdf", {{1, "一枚目"}, {2, ""}}, 2, false);
  EXPECT_EQ(md,
            "# 報告書\n\n> 出典: 報告書.pdf（2ページ）\n> PDF から取り出した本文です。表・図・書式は残りません。\n\n"
            "## ページ 1\n\n一枚目\n\n## ページ 2\n\n（このページには文字がありません）\n");
  // Only the last extension leaves the heading: "a.b.pdf" becomes "a.b". A given note replaces the
  // standard one, the cut line names the 1 page present rather than the total of 600, and "*x*"
  // passes through unescaped.
  const std::string cut = to_markdown("/x/a.b.pdf", {{1, "*x*"}}, 600, true, "メモ");
  EXPECT_EQ(cut, "# a.b\n\n> 出典: a.b.pdf（600ページ）\n> メモ\n> ページが多いため、1 ページまでを取り出しました。\n\n"
                 "## ページ 1\n\n*x*\n");
}

TEST(Bmp, HeaderAndRows) {
  // 3 × 2 pixels: rows of 9 bytes padded to 12.
  const unsigned char bgr[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 0xEE, 10, 11, 12, 13, 14, 15, 16, 17, 18, 0xEE};
  // The stride of 10 is one more than the 9 bytes of pixels in a row; the 0xEE filler must not
  // reach the file, whose rows are padded with zeros to 12. The size is 54 header bytes plus 2 ×
  // 12.
  const std::string b = bmp_bytes({3, 2, 10, "BGR", bgr});
  ASSERT_EQ(b.size(), 54u + 24u);
  EXPECT_EQ(b.substr(0, 2), "BM");
  const struct {
    std::size_t offset;
    int size;
    std::int64_t value;
  } fields[] = {{2, 4, 78},  {6, 2, 0},  {8, 2, 0},     {10, 4, 54},   {14, 4, 40}, {18, 4, 3}, {22, 4, -2},
                {26, 2, 1},  {28, 2, 24}, {30, 4, 0},   {34, 4, 24},   {38, 4, 2835}, {42, 4, 2835},
                {46, 4, 0},  {50, 4, 0}};
  // Two-byte fields need their own reader: four bytes read at offset 26 would mix the 1 there with
  // the 24 at offset 28.
  for (const auto& f : fields)
    EXPECT_EQ(f.size == 2 ? u16(b, f.offset) : i32(b, f.offset), f.value) << "offset " << f.offset;
  // The escapes are octal, so \10 is 8 and \22 is 18. The length is given because the padding
  // zeros would otherwise end the literal early.
  EXPECT_EQ(b.substr(54, 12), std::string("\1\2\3\4\5\6\7\10\11\0\0\0", 12));
  EXPECT_EQ(b.substr(66, 12), std::string("\12\13\14\15\16\17\20\21\22\0\0\0", 12));

  // Four-byte pixels lose their fourth byte; a width of 4 needs no padding.
  const unsigned char bgra[] = {1, 2, 3, 0xFF, 4, 5, 6, 0xFF, 7, 8, 9, 0xFF, 10, 11, 12, 0xFF};
  for (const char* mode : {"BGRA", "BGRX"}) {
    const std::string c = bmp_bytes({4, 1, 16, mode, bgra});
    EXPECT_EQ(u32(c, 34), 12u);
    EXPECT_EQ(c.substr(54), "\1\2\3\4\5\6\7\10\11\12\13\14");
  }
  // The message must carry the rejected mode. Without an exception, FAIL ends the test.
  try {
    bmp_bytes({1, 1, 4, "RGB", bgra});
    FAIL();
  } catch (const Refusal& r) {
    EXPECT_STREQ(r.what(), "扱えない画像の形です: RGB");
  }
  // The saved file must hold exactly the bytes that bmp_bytes returns, and the path comes back
  // unchanged.
  testing::TempDir dir;
  const std::string path = files::join(dir.path(), "p.bmp");
  EXPECT_EQ(save_bmp({3, 2, 10, "BGR", bgr}, path), path);
  EXPECT_EQ(files::read_file(path), b);
}

TEST(LoadPdf, TextInTheOrderItWasWritten) {
  // The left column comes out whole before the right one; reading by position on the page would
  // mix their lines.
  const PageList two = pdf().load_pdf(fixture("two_columns.pdf"));
  ASSERT_EQ(two.pages.size(), 1u);
  EXPECT_EQ(two.pages[0].text,
            "左の段のはじめの文です。\n左の段のおわりの文です。\n右の段のはじめの文です。\n右の段のおわりの文です。");
  const PageList three = pdf().load_pdf(fixture("three_pages.pdf"));
  EXPECT_EQ(three.total, 3);
  EXPECT_FALSE(three.cut);
  // An empty page keeps its entry, so index 2 is still page 3.
  EXPECT_EQ(three.pages[1].text, "");
  EXPECT_EQ(three.pages[2].text, "三ページ目の本文です。Page three.");
}

// The caller's stop is asked before each page: the pages read so far come back, marked.
TEST(LoadPdf, StopIsAskedBeforeEachPage) {
  int asked = 0;
  // The answers run false, false, true: pages 1 and 2 are read, and the third question ends the
  // reading before page 3. A count of exactly 3 shows that nothing is asked after the true, and
  // `total` still gives the whole document.
  const PageList list = pdf().load_pdf(fixture("three_pages.pdf"), [&] { return ++asked > 2; });
  EXPECT_TRUE(list.stopped);
  EXPECT_EQ(asked, 3);
  ASSERT_EQ(list.pages.size(), 2u);
  EXPECT_EQ(list.total, 3);
  EXPECT_FALSE(pdf().load_pdf(fixture("three_pages.pdf"), [] { return false; }).stopped);
}

TEST(LoadPdf, SixHundredPagesStopAtFiveHundred) {
  // `total` counts the document's pages while the list ends at MAX_PAGES; the Markdown header
  // below has to show both numbers, 600 and 500.
  const PageList list = pdf().load_pdf(fixture("pages600.pdf"));
  EXPECT_EQ(list.total, 600);
  EXPECT_TRUE(list.cut);
  ASSERT_EQ(list.pages.size(), 500u);
  EXPECT_EQ(list.pages.back().number, 500);
  EXPECT_EQ(list.pages.back().text, "これは 500 ページ目です。");
  const std::string md = pdf().pdf_to_md(fixture("pages600.pdf"));
  EXPECT_NE(md.find("> 出典: pages600.pdf（600ページ）\n"), std::string::npos);
  EXPECT_NE(md.find("> ページが多いため、500 ページまでを取り出しました。\n"), std::string::npos);
}

TEST(LoadPdf, DocumentsThatCannotBeOpened) {
  // A document without pages is refused too: there is nothing to show or read.
  for (const char* name : {"password.pdf", "damaged.pdf", "jpeg_named.pdf", "missing.pdf", "no_pages.pdf"}) {
    // ADD_FAILURE, unlike FAIL, does not leave the test, so the remaining names are still tried.
    try {
      pdf().load_pdf(fixture(name));
      ADD_FAILURE() << name;
    } catch (const Refusal& r) {
      const std::string m = r.what();
      EXPECT_TRUE(m.starts_with("PDF として開けませんでした。\n\n")) << m;
      EXPECT_TRUE(m.ends_with("\n\nパスワードが掛かっているか、ファイルが壊れている可能性があります。")) << m;
      // The text between the fixed opening and ending depends on the cause; it is checked only for
      // the document with a password.
      if (std::string(name) == "password.pdf") EXPECT_NE(m.find("パスワードが必要な文書です"), std::string::npos);
    }
  }
}

TEST(PdfToMd, SixteenCharactersMakeATextLayer) {
  // The adapter source yields nullptr, so taking the OCR path would end in a Refusal; getting
  // Markdown back shows that the text layer was used. The 16 kana meet MIN_CHARS exactly, though
  // they take 48 bytes in UTF-8.
  const std::string md = pdf().pdf_to_md(fixture("chars16.pdf"), [] { return nullptr; });
  EXPECT_TRUE(md.starts_with("# chars16\n")) << md;
  EXPECT_TRUE(md.ends_with("あいうえおかきくけこさしすせそた\n"));
  EXPECT_NE(md.find("> PDF から取り出した本文です。"), std::string::npos);
}

TEST(PdfToMd, FifteenCharactersWithoutOcrAreAScan) {
  try {
    // One character below MIN_CHARS sends the document to OCR, and the nullptr adapter then turns
    // into the scanned-document message, which names the path.
    pdf().pdf_to_md(fixture("chars15.pdf"), [] { return nullptr; });
    FAIL();
  } catch (const Refusal& r) {
    const std::string m = r.what();
    EXPECT_TRUE(m.starts_with("この PDF からは文字を取り出せませんでした。\n\n" + fixture("chars15.pdf") + "\n\n")) << m;
    EXPECT_NE(m.find("OCR（文字認識）が要りますが、文字認識の処理（ocr_win）がありません。\n\n次のどれかをお試しください。"),
              std::string::npos)
        << m;
  }
}

TEST(PdfToMd, ScannedPagesAreReadByOcr) {
  std::vector<int> seen;
  // An empty import function selects the default adapter, so this test needs a working one that
  // reads Japanese. The limit passed to the callback is min(2, OCR_MAX_PAGES) = 2.
  const std::string md = pdf().pdf_to_md(fixture("scanned.pdf"), {}, [&](int page, int limit, double) {
    seen.push_back(page);
    EXPECT_EQ(limit, 2);
  });
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
  EXPECT_NE(md.find(std::string("> ") + std::string(OCR_NOTE) + "\n"), std::string::npos) << md;
  EXPECT_NE(md.find("## ページ 1\n\n見積書の送付について\n"), std::string::npos) << md;
  EXPECT_NE(md.find("The total amount is 12,345 yen."), std::string::npos) << md;
  EXPECT_NE(md.find("## ページ 2\n\n会議は第三会議室で午後二時から行います。"), std::string::npos) << md;
}

TEST(OcrPages, ScansStopAtOneHundredPages) {
  const ocr_win::Adapter* ocr = import_ocr();
  // Stops the test here, since the adapter is dereferenced in the next step.
  ASSERT_NE(ocr, nullptr);
  // The default time limit applies too: the 100 pages have to be read within OCR_MAX_SECONDS or
  // the list comes back shorter.
  const PageList list = pdf().ocr_pages(fixture("scanned150.pdf"), *ocr);
  EXPECT_EQ(list.total, 150);
  EXPECT_TRUE(list.cut);
  ASSERT_EQ(list.pages.size(), 100u);
  EXPECT_EQ(list.pages[0].text, "表紙");
  EXPECT_EQ(list.pages[99].text, "");
}

TEST(OcrDpi, TwoHundredOrLessWithinTheCaps) {
  // 14400 pt are 200 inches. For the square page the pixel cap allows a side of about 5657, or
  // 28.28 dpi; the expected 28.26 stays just below. For the strip the side limit decides: 32767 /
  // 200 = 163.83. With a limit of 1000, A4's 11.69 inches give 85.51. A zero, negative or NaN
  // size, or a side limit of 0, gives 0.
  const struct {
    double w, h;
    int side;
    double dpi;
  } cases[] = {
      {595, 842, 32767, 200},                       // A4
      {1684, 2384, 32767, 200},                     // A1 fits the pixel cap
      {14400, 14400, 32767, 28.26},                 // the largest page: the pixel cap
      {5000, 5000, 32767, 81.38},
      {1, 14400, 32767, 163.83},                    // a thin strip: the longest side
      {595, 842, 1000, 85.51},                      // an engine that takes small images only
      {0, 842, 32767, 0},       {595, -1, 32767, 0}, {std::nan(""), 842, 32767, 0}, {595, 842, 0, 0},
  };
  for (const auto& c : cases) EXPECT_NEAR(ocr_dpi(c.w, c.h, c.side), c.dpi, 0.01) << c.w << " x " << c.h;
  // Sides are rounded up to whole pixels, which is why the resolution must stay under the exact
  // root: 5657² is 32,001,649 and over the cap, while about 5652² fits.
  const double side = std::ceil(14400 / 72.0 * ocr_dpi(14400, 14400, 32767));
  EXPECT_LE(side * side, OCR_MAX_PIXELS);
}

TEST(Render, ABitmapPopplerCannotMakeIsAFailureNotABlankPage) {
  // 14,400 pt at the engine's largest side is 32,767² pixels: Poppler gives back 1 × 1.
  try {
    const auto [w, h] = pdf().render_size(fixture("scan_14400pt.pdf"), 0, 32767 * 72.0 / 14400);
    FAIL() << w << " x " << h;
  } catch (const Refusal& r) {
    EXPECT_TRUE(std::string(r.what()).starts_with("ページを描けませんでした（32767×32767 ピクセルを頼んで ")) << r.what();
  }
  // The same page renders at a modest size: 200 inches at 5 dpi make 1000 pixels a side.
  EXPECT_EQ(pdf().render_size(fixture("scan_14400pt.pdf"), 0, 5), (std::pair<int, int>{1000, 1000}));
}

TEST(OcrPages, AHugePageIsReadSmallerAndSaysSo) {
  const ocr_win::Adapter* ocr = import_ocr();
  ASSERT_NE(ocr, nullptr);
  const PageList scan = pdf().ocr_pages(fixture("scan_14400pt.pdf"), *ocr);
  ASSERT_EQ(scan.pages.size(), 1u);
  // The note shows 28.26 dpi as a whole number and is set off from the recognised text by a blank
  // line.
  EXPECT_TRUE(scan.pages[0].text.starts_with("（このページは大きいため、28 dpi に下げて読み取りました）\n\n見積書の送付について\n"))
      << scan.pages[0].text;
  const PageList blank = pdf().ocr_pages(fixture("blank_9360pt.pdf"), *ocr);
  ASSERT_EQ(blank.pages.size(), 1u);
  // 9360 pt are 130 inches, so the pixel cap allows a little over 43 dpi. With nothing recognised,
  // the note stands alone without a trailing blank line.
  EXPECT_EQ(blank.pages[0].text, "（このページは大きいため、43 dpi に下げて読み取りました）");
}

TEST(OcrPages, NoPageStartsAfterTheTimeLimit) {
  const ocr_win::Adapter* ocr = import_ocr();
  ASSERT_NE(ocr, nullptr);
  // A limit of 0 seconds has run out by the time page 2 would start.
  const PageList list = pdf().ocr_pages(fixture("scanned.pdf"), *ocr, {}, 0);
  EXPECT_EQ(list.total, 2);
  ASSERT_EQ(list.pages.size(), 1u);  // the first page is always read
  // `cut` is set as well, although 2 pages are far below OCR_MAX_PAGES.
  EXPECT_TRUE(list.timed_out && list.cut);
  const std::string md = to_markdown("/x/scan.pdf", list.pages, list.total, list.cut, "メモ", list.timed_out);
  // The time-limit line takes the place of the usual page-count line: the first page's heading
  // follows it directly.
  EXPECT_NE(md.find("> メモ\n> 文字認識に時間がかかるため、1 ページまでで読み取りをやめました。\n\n## ページ 1\n"),
            std::string::npos)
      << md;
}

}  // namespace
}  // namespace pennoak::pdf2md
