/*
 * Checks what build() makes of HTML by serialising the document, parsing the XML back with pugixml
 * and inspecting the body. Built does that round trip, and small helpers reduce the result to
 * short strings: outline() for the order and style of blocks, props() for the formatting of one
 * run. Two table-driven suites compare those strings for many small inputs, and the later tests
 * read single attributes where a string would hide the detail. Decoding of data URIs is tested
 * directly, without a document. Pictures come from fixture files and are passed in as data URIs.
 */
#include "html2docx/writer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "common/base64.h"
#include "common/files.h"
#include "common/test_support/test_support.h"
#include "docx/image_info.h"

namespace pennoak::html2docx {
namespace {

std::string fixture(const std::string& name) {
  return files::read_file(files::join(testing::source_dir(), "html2docx/tests/fixtures/" + name));
}

std::string data_uri(const std::string& type, const std::string& bytes) {
  return "data:" + type + ";base64," + base64::encode(bytes);
}

// The produced document.xml, parsed back.
struct Built {
  // Every Built also checks that the XML parses, whatever its test looks at afterwards. White
  // space nodes are kept because "<p> </p>" must come back as a run holding a space, not as an
  // empty one.
  explicit Built(const std::string& html, const std::string& title = "") {
    docx::Document doc = build(html, title);
    xml = doc.document_xml();
    EXPECT_TRUE(tree.load_string(xml.c_str(), pugi::parse_default | pugi::parse_ws_pcdata));
    body = tree.document_element().child("w:body");
  }
  // Kept after parsing so that a failing test can print the start of it.
  std::string xml;
  pugi::xml_document tree;
  // A handle into tree, not a copy: nodes taken from it are valid only while this Built lives.
  pugi::xml_node body;
};

// Flattens a run to text in child order. Children not listed here, such as w:rPr, add nothing, so
// a run with only properties gives "".
std::string run_text(pugi::xml_node r) {
  std::string out;
  for (pugi::xml_node c : r.children()) {
    const std::string_view n = c.name();
    if (n == "w:t") out += c.text().get();
    else if (n == "w:tab") out += '\t';
    else if (n == "w:br") out += '\n';
    else if (n == "w:drawing") out += "[pic]";
  }
  return out;
}

// Searches at any depth because the runs of a link sit inside w:hyperlink, not directly under w:p.
// pugixml matches "w:r" as a literal name, so no namespace has to be registered.
std::string par_text(pugi::xml_node p) {
  std::string out;
  for (pugi::xpath_node r : p.select_nodes(".//w:r")) out += run_text(r.node());
  return out;
}

// One line per body block: "Style:text" for paragraphs ("" style for none), "T<rows>x<cols>"
// for tables.
std::string outline(const Built& b) {
  // Walks only the direct children of the body, so a table nested in a cell adds no entry of its
  // own. Other children, such as w:sectPr, are passed over.
  std::string out;
  for (pugi::xml_node c : b.body.children()) {
    const std::string_view n = c.name();
    // A missing w:pPr or w:pStyle yields a null node and then an empty value in pugixml, so an
    // unstyled paragraph "x" prints as ":x|" without a check.
    if (n == "w:p") out += std::string(c.child("w:pPr").child("w:pStyle").attribute("w:val").value()) + ":" + par_text(c) + "|";
    else if (n == "w:tbl")
      out += "T" + std::to_string(c.select_nodes("w:tr").size()) + "x" +
             std::to_string(c.child("w:tblGrid").select_nodes("w:gridCol").size()) + "|";
  }
  return out;
}

// The run properties of the first run whose text is `text`, compactly.
std::string props(const Built& b, const std::string& text) {
  // Only the first run with exactly this text is described, so a case should use a text that
  // occurs once.
  for (pugi::xpath_node x : b.body.select_nodes(".//w:r")) {
    pugi::xml_node r = x.node();
    if (run_text(r) != text) continue;
    std::string out;
    for (pugi::xml_node p : r.child("w:rPr").children()) {
      // Drops the "w:" prefix.
      std::string name = std::string(p.name()).substr(2);
      if (name == "rFonts") {
        out += "fonts=" + std::string(p.attribute("w:ascii").value()) + "/" + p.attribute("w:eastAsia").value() + " ";
        continue;
      }
      out += name;
      // A property without w:val prints as its bare name: w:b alone gives "b ", while w:b with the
      // value 0 gives "b=0 ". The two mean opposite things, switched on and switched off.
      if (p.attribute("w:val")) out += "=" + std::string(p.attribute("w:val").value());
      out += " ";
    }
    // Added last and without a trailing space, so expected strings end in a space except for runs
    // in a link.
    if (std::string_view(r.parent().name()) == "w:hyperlink") out += "in-link";
    return out;
  }
  // Returned instead of "" so that a missing run cannot be mistaken for one without properties.
  return "(no run " + text + ")";
}

// name becomes part of the gtest name, so it must be unique in its suite and hold only letters,
// digits and underscores.
struct OutlineCase {
  const char* name;
  const char* html;
  const char* want;
};

class BlockMapping : public ::testing::TestWithParam<OutlineCase> {};

TEST_P(BlockMapping, WritesTheBlocks) { EXPECT_EQ(outline(Built(GetParam().html)), GetParam().want) << GetParam().html; }

// The empty entries ":|" matter. A rule between paragraphs is an empty paragraph, and a table with
// content after it is followed by one, but neither appears at the end of the body. In "lists" the
// number in the style is the depth over both list kinds: ul, ol, ul, ul give ListBullet,
// ListNumber2, ListBullet3 and again ListBullet3, since the styles stop at three. Text around a
// block nested in an item is joined first, and the block follows the item.
INSTANTIATE_TEST_SUITE_P(
    Writer, BlockMapping,
    ::testing::Values(
        OutlineCase{"empty", "", ""},
        OutlineCase{"headings", "<h1>A</h1><h3>B</h3><h6>C</h6>", "Heading1:A|Heading3:B|Heading6:C|"},
        OutlineCase{"body_text_trimmed", "<body>\n  loose\ntext  <p></p>\n</body>", ":loose\ntext|"},
        OutlineCase{"article_wins", "<body><p>outside</p><article><p>in</p></article></body>", ":in|"},
        OutlineCase{"empty_p_removed", "<p></p><p>x</p><p><span></span></p>", ":x|"},
        OutlineCase{"blank_p_keeps_space", "<p> </p><p>x</p>", ": |:x|"},
        OutlineCase{"inline_at_block_level", "<span>a<b>b</b></span>", ":a|:b|"},
        OutlineCase{"hr_in_middle", "<p>a</p><hr><p>b</p>", ":a|:|:b|"},
        OutlineCase{"ends_with_rule", "<p>a</p><hr>", ":a|"},
        OutlineCase{"ends_with_table", "<p>a</p><table><tr><td>x</td></tr></table>", ":a|T1x1|"},
        OutlineCase{"table_then_text", "<table><tr><td>x</td></tr></table><p>b</p>", "T1x1|:|:b|"},
        OutlineCase{"pre", "<pre><code>a\r\nb\n\n</code></pre><p>z</p>", "T1x1|:|:z|"},
        OutlineCase{"lists", "<ul><li>a<li>b<ol><li>c<ul><li>d<ul><li>e</ul></ul></ol></ul>",
                    "ListBullet:a|ListBullet:b|ListNumber2:c|ListBullet3:d|ListBullet3:e|"},
        OutlineCase{"list_item_paragraphs_join", "<ol><li><p>one</p><p>two</p></li></ol>", "ListNumber:onetwo|"},
        OutlineCase{"list_nested_blocks_follow", "<ul><li>a<pre>code</pre>b<blockquote>q</blockquote></li></ul>",
                    "ListBullet:ab|T1x1|:|:q|"},
        OutlineCase{"empty_item_removed", "<ul><li><ul><li>x</li></ul></li></ul>", "ListBullet2:x|"},
        OutlineCase{"mermaid_with_image_is_image",
                    "<div class=\"mermaid-box\" data-code=\"graph\"><p><img src=\"x.png\"></p></div>", ":［画像］|"},
        OutlineCase{"mermaid_without_anything", "<div class=\"mermaid-box\" data-code=\"  \"><p>src</p></div>", ":src|"},
        OutlineCase{"figure", "<figure><img src=\"a.png\" alt=\"A\"><figcaption>cap</figcaption></figure>",
                    ":［画像：A］|:cap|"},
        OutlineCase{"no_rows_no_table", "<table><tr></tr></table><p>x</p>", ":x|"},
        OutlineCase{"table_in_cell_keeps_its_rows_inside",
                    "<table><tbody><tr><td>a<table><tr><td>i1</td></tr><tr><td>i2</td><td>i3</td></tr></table></td>"
                    "<td>b</td></tr><tr><td>c</td></tr></tbody></table>",
                    "T2x2|"},
        OutlineCase{"svg_with_wbr_keeps_what_follows", "<p>a</p><svg><text>x<wbr>y</text></svg><p>b</p>", ":a|:b|"},
        OutlineCase{"script_and_nav_dropped", "<nav>menu</nav><script>x</script><p>a</p>", ":a|"}),
    [](const auto& info) { return std::string(info.param.name); });

// text picks the run to describe and want is the exact string from props(), including the order of
// the properties.
struct PropsCase {
  const char* name;
  const char* html;
  const char* text;
  const char* want;
};

class InlineMapping : public ::testing::TestWithParam<PropsCase> {};

TEST_P(InlineMapping, FormatsTheRun) { EXPECT_EQ(props(Built(GetParam().html), GetParam().text), GetParam().want); }

// Ordinary runs state b, i and u even when they are off; a code block's run carries only font and
// size. Links are recognised after trimming the address and ignoring the case of its scheme, and a
// relative or "#" address leaves plain text. Where two rules set a colour, the link's wins over
// that of code or a quotation. A picture placeholder ignores the bold around it.
INSTANTIATE_TEST_SUITE_P(
    Writer, InlineMapping,
    ::testing::Values(
        PropsCase{"plain", "<p>x</p>", "x", "b=0 i=0 u=none "},
        PropsCase{"bold_italic", "<p><strong><em>x</em></strong></p>", "x", "b i u=none "},
        PropsCase{"b_i_aliases", "<p><b><i>x</i></b></p>", "x", "b i u=none "},
        PropsCase{"strike", "<p><del>x</del></p>", "x", "b=0 i=0 strike u=none "},
        PropsCase{"s_strike", "<p><s>x</s><strike>y</strike></p>", "y", "b=0 i=0 strike u=none "},
        PropsCase{"underline", "<p><u>x</u></p>", "x", "b=0 i=0 u=single "},
        PropsCase{"code", "<p><code>x</code></p>", "x", "fonts=Consolas/MS Gothic b=0 i=0 color=8A3030 sz=19 u=none "},
        PropsCase{"kbd", "<p><kbd>x</kbd></p>", "x", "fonts=Consolas/MS Gothic b=0 i=0 color=8A3030 sz=19 u=none "},
        PropsCase{"mark", "<p><mark>x</mark></p>", "x", "b=0 i=0 highlight=yellow u=none "},
        PropsCase{"sub", "<p>H<sub>2</sub></p>", "2", "b=0 i=0 u=none vertAlign=subscript "},
        PropsCase{"sup_wins", "<p><sub><sup>x</sup></sub></p>", "x", "b=0 i=0 u=none vertAlign=superscript "},
        PropsCase{"whitespace_collapsed", "<p>a \n\t b</p>", "a b", "b=0 i=0 u=none "},
        PropsCase{"link", "<p><a href=\" HTTPS://e.org \">x</a></p>", "x", "b=0 i=0 color=1A3A63 u=single in-link"},
        PropsCase{"mailto", "<p><a href=\"mailto:a@b\">x</a></p>", "x", "b=0 i=0 color=1A3A63 u=single in-link"},
        PropsCase{"linked_code_link_coloured", "<p><a href=\"http://e\"><code>x</code></a></p>", "x",
                  "fonts=Consolas/MS Gothic b=0 i=0 color=1A3A63 sz=19 u=single in-link"},
        PropsCase{"relative_link_plain", "<p><b><a href=\"doc/a.md\">x</a></b></p>", "x", "b i=0 u=none "},
        PropsCase{"anchor_link_plain", "<p><a href=\"#top\">x</a></p>", "x", "b=0 i=0 u=none "},
        PropsCase{"unknown_element_passes", "<p><span class=c><b>x</b></span></p>", "x", "b i=0 u=none "},
        PropsCase{"heading_runs_body_font", "<h2>x</h2>", "x", "fonts=Yu Gothic/Yu Gothic b=0 i=0 u=none "},
        PropsCase{"heading_code", "<h2><code>x</code></h2>", "x", "fonts=Yu Gothic/Yu Gothic b=0 i=0 color=8A3030 sz=19 u=none "},
        PropsCase{"heading_bold_if_marked", "<h2><b>x</b></h2>", "x", "fonts=Yu Gothic/Yu Gothic b i=0 u=none "},
        PropsCase{"quote_colour", "<blockquote><p>x</p></blockquote>", "x", "b=0 i=0 color=3D4650 u=none "},
        PropsCase{"quote_keeps_link_colour", "<blockquote><p><a href=\"http://e\">x</a></p></blockquote>", "x",
                  "b=0 i=0 color=1A3A63 u=single in-link"},
        PropsCase{"placeholder_mono_only", "<p><b><img src=\"a/b.png\" alt=\" A \"></b></p>", "［画像：A］",
                  "fonts=Consolas/MS Gothic b=0 i=0 color=8A3030 sz=19 u=none "},
        PropsCase{"placeholder_no_alt", "<p><img src=\"https://e.org/x.png\"></p>", "［画像］",
                  "fonts=Consolas/MS Gothic b=0 i=0 color=8A3030 sz=19 u=none "},
        PropsCase{"header_cell_bold", "<table><tr><th>x</th></tr></table>", "x", "b i=0 u=none "},
        PropsCase{"code_block_run", "<pre>x</pre>", "x", "fonts=Consolas/MS Gothic sz=19 "}),
    [](const auto& info) { return std::string(info.param.name); });

// In a paragraph a br becomes a run of its own, giving three runs for "a", the break and "b". In a
// code block it starts a new paragraph instead, so "\tx" and "y" are two lines, and the leading
// tab survives.
TEST(Writer, BreaksTabsAndBreakRuns) {
  Built b("<p>a<br>b</p><pre>\tx<br>y</pre>");
  pugi::xml_node p = b.body.child("w:p");
  auto runs = p.select_nodes("w:r");
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_FALSE(runs[1].node().child("w:rPr"));  // the break run carries no properties
  EXPECT_EQ(run_text(runs[1].node()), "\n");
  auto lines = b.body.select_nodes("w:tbl//w:p");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(par_text(lines[0].node()), "\tx");
}

TEST(Writer, LinksShareOneRelationshipPerTarget) {
  Built b("<p><a href=\"http://a\">1</a><a href=\"http://a\">2</a><a href=\"http://b\">3</a></p>");
  auto links = b.body.select_nodes(".//w:hyperlink");
  ASSERT_EQ(links.size(), 3u);
  // The ids themselves are left open; only equality for the same address and difference for
  // another one are required.
  EXPECT_STREQ(links[0].node().attribute("r:id").value(), links[1].node().attribute("r:id").value());
  EXPECT_STRNE(links[0].node().attribute("r:id").value(), links[2].node().attribute("r:id").value());
}

// Guards the removal of empty paragraphs: the only run here is inside w:hyperlink, so a test for
// emptiness that looked at direct w:r children would drop the link.
TEST(Writer, ParagraphOfOnlyALinkKeepsIt) {
  Built b("<p><a href=\"https://e.org\">only</a></p>");
  EXPECT_EQ(outline(b), ":only|");
  EXPECT_TRUE(b.body.child("w:p").child("w:hyperlink"));
}

TEST(Writer, LinkedImageStaysLinked) {
  Built b("<p>x <a href=\"https://e.org\"><img src=\"" + data_uri("image/png", fixture("wide400.png")) + "\"></a></p>");
  // The path demands the drawing inside a run of the link itself; a picture placed beside the link
  // would not match.
  EXPECT_TRUE(b.body.select_node(".//w:hyperlink/w:r/w:drawing"));
}

TEST(Writer, CodeBlockTable) {
  // Expected to give exactly two lines: "\r\n" counts as one break, the newlines at the end are
  // dropped, and the two spaces before "b" are kept.
  Built b("<pre><code>a\r\n  b\n\n</code></pre>");
  pugi::xml_node tbl = b.body.child("w:tbl");
  pugi::xml_node tc = tbl.select_node(".//w:tc").node();
  EXPECT_STREQ(tc.child("w:tcPr").child("w:shd").attribute("w:fill").value(), "F2F4F7");
  for (const char* side : {"w:top", "w:left", "w:bottom", "w:right"}) {
    pugi::xml_node s = tc.child("w:tcPr").child("w:tcBorders").child(side);
    // Border widths count eighths of a point, so 4 is half a point.
    EXPECT_STREQ(s.attribute("w:sz").value(), "4");
    EXPECT_STREQ(s.attribute("w:color").value(), "D5DBE2");
  }
  EXPECT_STREQ(tbl.child("w:tblPr").child("w:jc").attribute("w:val").value(), "left");
  auto lines = tc.select_nodes("w:p");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(par_text(lines[1].node()), "  b");
  pugi::xml_node sp = lines[0].node().child("w:pPr").child("w:spacing");
  // Spacing is set on the line's own paragraph, so the lines of a block do not drift apart with
  // the body style; 240 is single line spacing.
  EXPECT_STREQ(sp.attribute("w:before").value(), "0");
  EXPECT_STREQ(sp.attribute("w:line").value(), "240");
}

// The class is found among several, and the source is read from data-code with its references
// already decoded, so "--&gt;" arrives as "-->". The label takes the first line and the two source
// lines follow, which makes three.
TEST(Writer, MermaidSourceBecomesLabelledCode) {
  Built b("<div class=\"x mermaid-box\" data-code=\"graph TD\nA--&gt;B\"><svg></svg></div>");
  auto lines = b.body.select_nodes("w:tbl//w:p");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(par_text(lines[0].node()), "[mermaid]");
  EXPECT_EQ(par_text(lines[2].node()), "A-->B");
}

TEST(Writer, QuoteParagraphs) {
  Built b("<blockquote><p>a</p><blockquote><p>b</p></blockquote><table><tr><td>c</td></tr></table></blockquote>");
  int quoted = 0;
  // Only paragraphs directly in the body are visited, so "c" in the table cell is not counted and
  // the total is two, "a" and "b".
  for (pugi::xml_node p : b.body.children("w:p")) {
    if (par_text(p).empty()) continue;
    ++quoted;
    // The nested "b" has the same indent as "a": quotation depth does not add up.
    EXPECT_STREQ(p.child("w:pPr").child("w:ind").attribute("w:left").value(), "454");
    pugi::xml_node left = p.child("w:pPr").child("w:pBdr").child("w:left");
    EXPECT_STREQ(left.attribute("w:sz").value(), "12");
    EXPECT_STREQ(left.attribute("w:color").value(), "B9C2CC");
    // Counts every border element, so a second left border or another side would fail here.
    EXPECT_EQ(p.child("w:pPr").child("w:pBdr").select_nodes("*").size(), 1u);  // set once, not stacked
  }
  EXPECT_EQ(quoted, 2);
  EXPECT_FALSE(b.body.select_node("w:tbl//w:pBdr"));  // cells are not quoted
}

TEST(Writer, TableShapeHeaderAndAlignment) {
  // Three things meet here: the widest row sets three columns, the body row with two cells is
  // filled up to three, and the row without cells disappears, hence "T2x3". Alignment is given
  // once with and once without a space after the colon, and both must be read.
  Built b("<table><thead><tr><th>A</th><th>B</th><th style=\"text-align: center\">C</th></tr></thead>"
          "<tbody><tr><td style=\"text-align:right\">1</td><td>2</td></tr><tr></tr></tbody></table>");
  pugi::xml_node tbl = b.body.child("w:tbl");
  EXPECT_EQ(outline(b), "T2x3|");
  EXPECT_STREQ(tbl.child("w:tblPr").child("w:tblStyle").attribute("w:val").value(), "TableGrid");
  auto rows = tbl.select_nodes("w:tr");
  auto head = rows[0].node().select_nodes("w:tc");
  for (auto c : head) EXPECT_STREQ(c.node().child("w:tcPr").child("w:shd").attribute("w:fill").value(), "EDF1F5");
  EXPECT_STREQ(head[2].node().child("w:p").child("w:pPr").child("w:jc").attribute("w:val").value(), "center");
  auto body = rows[1].node().select_nodes("w:tc");
  EXPECT_FALSE(body[0].node().child("w:tcPr").child("w:shd"));
  EXPECT_STREQ(body[0].node().child("w:p").child("w:pPr").child("w:jc").attribute("w:val").value(), "right");
  EXPECT_EQ(par_text(body[2].node().child("w:p")), "");
  // The cell added to fill the row gets the same kind of formatted paragraph as one from the HTML.
  EXPECT_STREQ(body[2].node().child("w:p").child("w:pPr").child("w:spacing").attribute("w:before").value(), "40");
}

// Pictures: natural size from the recorded resolution, fitted to 16 cm.
struct PictureCase {
  // cx and cy are the expected width and height in EMU, 914,400 to the inch and 360,000 to the
  // centimetre.
  const char* file;
  const char* type;
  long long cx, cy;
};

class Pictures : public ::testing::TestWithParam<PictureCase> {};

TEST_P(Pictures, NaturalSizeAndFit) {
  const auto& c = GetParam();
  Built b("<p><img src=\"" + data_uri(c.type, fixture(c.file)) + "\"></p>");
  pugi::xml_node ext = b.body.select_node(".//wp:extent").node();
  // Stops the test here, because the checks below would only compare zeros from a null node.
  ASSERT_TRUE(ext) << b.xml.substr(0, 2000);
  EXPECT_EQ(ext.attribute("cx").as_llong(), c.cx);
  EXPECT_EQ(ext.attribute("cy").as_llong(), c.cy);
  // DrawingML states the size twice, for the frame and for the picture's own shape; the two widths
  // must agree.
  EXPECT_EQ(b.body.select_node(".//a:ext").node().attribute("cx").as_llong(), c.cx);
}

// The limit of 16 cm is 16 x 360,000 = 5,760,000, the width of the first case; its height shrinks
// in step, keeping the shape at 4 to 1. The second, 5,080,000 wide, is under the limit and is not
// enlarged. At 144 dpi a width of 1,828,800, two inches, stands for 288 pixels.
INSTANTIATE_TEST_SUITE_P(
    Writer, Pictures,
    ::testing::Values(PictureCase{"wide800.png", "image/png", 5760000, 1440000},   // 28.2 cm natural
                      PictureCase{"wide400.png", "image/png", 5080000, 1270000},   // 14.1 cm stays
                      PictureCase{"dpi144.png", "image/png", 1828800, 914400},     // 144 dpi recorded
                      PictureCase{"dpi200.jpg", "image/jpeg", 1371600, 685800},
                      PictureCase{"small.gif", "image/gif", 1524000, 762000},
                      PictureCase{"small.bmp", "image/bmp", 914400, 457200},
                      PictureCase{"small.tiff", "image/tiff", 1828800, 914400}),
    [](const auto& info) {
      std::string n = info.param.file;
      // gtest does not accept a dot in a parameter name, so "small.gif" becomes "small_gif".
      for (char& ch : n) if (ch == '.') ch = '_';
      return n;
    });

TEST(Writer, PicturesThatCannotBeEmbedded) {
  // These data URIs do decode, but the format cannot be embedded; the reader then gets a message
  // that differs from the placeholder for a picture without usable data.
  for (const auto& [file, type] : {std::pair{"small.webp", "image/webp"}, std::pair{"small.svg", "image/svg+xml"}}) {
    Built b("<p><img src=\"" + data_uri(type, fixture(file)) + "\"></p>");
    EXPECT_EQ(outline(b), ":［画像を取り込めませんでした］|") << file;
  }
  // A body that does not decode is no image at all.
  Built broken("<p><img src=\"data:image/png;base64,iVBORw0KGgo\" alt=\"x\"></p>");
  // The eleven base64 characters are not a multiple of four, so decoding gives nothing and the
  // placeholder with the alt text is used.
  EXPECT_EQ(outline(broken), ":［画像：x］|");
  Built not_image("<p><img src=\"data:text/plain;base64,aGk=\"></p>");
  EXPECT_EQ(outline(not_image), ":［画像］|");
}

TEST(Writer, TwoImagesOneCentredParagraph) {
  const std::string png = data_uri("image/png", fixture("wide400.png"));
  // The line break and spaces between the pictures must not become a run: the outline shows no
  // gap, and the paragraph still counts as pictures only and is centred.
  Built b("<p><img src=\"" + png + "\">\n  <img src=\"" + png + "\"></p>");
  EXPECT_EQ(outline(b), ":[pic][pic]|");
  EXPECT_STREQ(b.body.child("w:p").child("w:pPr").child("w:jc").attribute("w:val").value(), "center");
}

struct UriCase {
  const char* src;
  // nullopt means the source is not a usable image URI, while "" is a valid one with an empty
  // body; the two must stay distinct.
  std::optional<std::string> want;
};

TEST(Writer, DataUriBytes) {
  // Characters outside the alphabet are removed before the length is checked: "a-G*k=" becomes
  // "aGk=" and decodes, but "aGk" has three characters and is refused. Without ";base64" the body
  // is percent-decoded, and a malformed escape such as "%zz" stays as it is. The type must be an
  // image, and a parameter between it and ";base64" also makes the result nullopt.
  const UriCase cases[] = {
      {"data:image/png;base64,aGk=", "hi"},
      {"data:IMAGE/PNG;BASE64,aG\n k=", "hi"},      // line breaks and case
      {"data:image/png;base64,a-G*k=", "hi"},        // characters outside the alphabet skipped
      {"data:image/png;base64,aGk", std::nullopt},   // wrong length
      {"data:image/png;base64,aGk=trailing", "hi"},  // padding ends the data
      {"data:image/png;base64,", ""},
      {"data:image/png,%41%4a%zz", "AJ%zz"},
      {"data:text/html;base64,aGk=", std::nullopt},
      {"data:;base64,aGk=", std::nullopt},
      {"data:image/png;charset=x;base64,aGk=", std::nullopt},
      {"image.png", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(data_uri_bytes(c.src), c.want) << c.src;
}

TEST(Writer, DocumentSettings) {
  docx::Document doc = build("<p>x</p>", "表題");
  EXPECT_EQ(doc.title(), "表題");
  pugi::xml_document styles;
  styles.load_string(doc.styles_xml().c_str());
  pugi::xml_node normal = styles.select_node("//w:style[@w:styleId='Normal']/w:rPr").node();
  // w:sz counts half points, so 21 is 10.5 pt.
  EXPECT_STREQ(normal.child("w:sz").attribute("w:val").value(), "21");
  // Word chooses among these four slots by the kind of character, so one left out could show part
  // of a mixed Japanese and Latin text in another font.
  for (const char* slot : {"w:ascii", "w:hAnsi", "w:eastAsia", "w:cs"})
    EXPECT_STREQ(normal.child("w:rFonts").attribute(slot).value(), "Yu Gothic");
  pugi::xml_document d;
  d.load_string(doc.document_xml().c_str());
  pugi::xml_node mar = d.select_node("//w:sectPr/w:pgMar").node();
  // Margins are in twentieths of a point: 1134 is 56.7 pt, about 2 cm.
  for (const char* side : {"w:top", "w:left", "w:bottom", "w:right"}) EXPECT_STREQ(mar.attribute(side).value(), "1134");
  EXPECT_EQ(build("", "").title(), "");
}

TEST(Writer, DeepNestingIsWrittenWithoutOverflow) {
  // 1,000 nested lists keep their items; the styles stop at level 3.
  std::string lists;
  // Nothing is closed, so each list opens inside the item before it and item 999 lies 1,000 lists
  // deep.
  for (int i = 0; i < 1000; ++i) lists += "<ul><li>i" + std::to_string(i);
  Built b(lists);
  auto pars = b.body.select_nodes("w:p");
  ASSERT_EQ(pars.size(), 1000u);
  EXPECT_STREQ(pars[999].node().child("w:pPr").child("w:pStyle").attribute("w:val").value(), "ListBullet3");
  // Far deeper nesting is kept as text.
  std::string divs, spans;
  // At this depth the structure is given up but not the words: the p no longer starts its own
  // paragraph, so the result is ":deep textinline|" and not ":deep text|:inline|".
  for (int i = 0; i < 200'000; ++i) divs += "<div>", spans += "<span>";
  Built deep(divs + "deep text" + "<p>" + spans + "inline</p>");
  EXPECT_EQ(outline(deep), ":deep textinline|");
}

TEST(Writer, ControlCharactersNeverReachTheXml) {
  // The literal is split after \x0b and \xBE because a hex escape would otherwise swallow the
  // following "b" or "c" as another digit. U+0001, U+000B, U+FFFE and U+FFFF are not allowed in
  // XML 1.0 and vanish, whether written raw or as a reference.
  Built b("<p>a\x01\x0b" "b&#xFFFF;\xEF\xBF\xBE" "c\xff</p>");
  EXPECT_EQ(outline(b), ":abc\xEF\xBF\xBD|");  // invalid UTF-8 becomes U+FFFD
}

}  // namespace
}  // namespace pennoak::html2docx
