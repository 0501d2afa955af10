/*
 * Checks the document builder from the single XML property up to the saved file. The first tests
 * work on bare pugixml nodes and compare child names in order; the later ones build whole
 * documents, pack them in memory and read the parts back with libzip, so what is judged is the
 * package itself and not only the builder's own tree. Image measuring and save errors are tested
 * on their refusals as well as on success. Some tests read a picture from the source tree, so that
 * tree must be present when they run.
 */
#include "docx/document.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <cerrno>

#include "common/files.h"
#include "common/test_support/test_support.h"
#include "docx/image_info.h"

namespace pennoak::docx {
namespace {

// Each name is followed by a space, the last one too, so the expected strings end in a space.
std::string names(pugi::xml_node n) {
  std::string out;
  for (pugi::xml_node c : n.children()) out += std::string(c.name()) + " ";
  return out;
}

// The names go in shuffled and must come out in schema order, because Word can reject a part whose
// properties are out of order. The run already holds w:t when its properties are requested, so
// w:rPr also has to be placed ahead of existing content.
TEST(Properties, InsertedInSchemaOrderWhateverTheCallOrder) {
  pugi::xml_document d;
  pugi::xml_node r = d.append_child("w:r");
  r.append_child("w:t");
  pugi::xml_node rpr = properties(r);
  for (const char* n : {"w:vertAlign", "w:u", "w:sz", "w:color", "w:strike", "w:i", "w:b", "w:rFonts", "w:highlight"})
    property(rpr, n);
  EXPECT_EQ(names(r), "w:rPr w:t ");
  EXPECT_EQ(names(rpr), "w:rFonts w:b w:i w:strike w:color w:sz w:highlight w:u w:vertAlign ");

  pugi::xml_node p = d.append_child("w:p");
  pugi::xml_node ppr = properties(p);
  for (const char* n : {"w:jc", "w:ind", "w:spacing", "w:pBdr", "w:pStyle"}) property(ppr, n);
  EXPECT_EQ(names(ppr), "w:pStyle w:pBdr w:spacing w:ind w:jc ");
  pugi::xml_node bdr = ppr.child("w:pBdr");
  for (const char* n : {"w:right", "w:bottom", "w:left", "w:top"}) property(bdr, n);
  EXPECT_EQ(names(bdr), "w:top w:left w:bottom w:right ");

  pugi::xml_node tc = d.append_child("w:tc");
  pugi::xml_node tcpr = properties(tc);
  for (const char* n : {"w:shd", "w:tcBorders", "w:tcW"}) property(tcpr, n);
  EXPECT_EQ(names(tcpr), "w:tcW w:tcBorders w:shd ");
}

// The first replacement finds no w:left and creates it; the second must drop the old one, size 4
// included, and put the new one back between top and bottom.
TEST(Properties, ReplacingKeepsOneInPlace) {
  pugi::xml_document d;
  pugi::xml_node bdr = d.append_child("w:pBdr");
  property(bdr, "w:top");
  replace_property(bdr, "w:left").append_attribute("w:sz") = 4;
  property(bdr, "w:bottom");
  replace_property(bdr, "w:left").append_attribute("w:sz") = 12;
  EXPECT_EQ(names(bdr), "w:top w:left w:bottom ");
  EXPECT_STREQ(bdr.child("w:left").attribute("w:sz").value(), "12");
}

// One part of a package, read back with libzip.
std::string zip_part(const std::string& package, const char* name) {
  zip_error_t err;
  // The 0 tells libzip not to free the buffer. It is not copied either, so the package string must
  // outlive the open archive.
  zip_source_t* src = zip_source_buffer_create(package.data(), package.size(), 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!z) return "(not a zip)";
  zip_stat_t st;
  std::string out;
  if (zip_stat(z, name, 0, &st) == 0) {
    out.resize(st.size);
    zip_file_t* f = zip_fopen(z, name, 0);
    if (!f || zip_fread(f, out.data(), st.size) != zip_int64_t(st.size)) out = "(cannot read)";
    if (f) zip_fclose(f);
  }
  zip_close(z);
  return out;
}

// STYLES spells the names "heading 1" to "heading 6", so finding "Heading 1" shows that lookup
// ignores case. Table Grid is found only when its type is given.
TEST(Document, TemplateStyles) {
  Document doc;
  for (const char* s : {"Normal", "Heading 1", "heading 6", "List Bullet", "List Bullet 2", "List Bullet 3", "List Number",
                        "List Number 2", "List Number 3"})
    EXPECT_TRUE(doc.has_style(s)) << s;
  EXPECT_TRUE(doc.has_style("Table Grid", "table"));
  EXPECT_FALSE(doc.has_style("List Bullet 4"));
  EXPECT_THROW(doc.add_paragraph("No Such Style"), Refusal);
  // 11906 - 2268 = 9638 twips, taken from the page size and margins in DOCUMENT.
  EXPECT_EQ(doc.text_width(), 11906 - 2 * 1134);
}

TEST(Document, RunTextAndXmlSafety) {
  Document doc;
  // The literal is split before "e" because a hex escape takes every hex digit that follows. Tab
  // becomes w:tab, both line feed and carriage return become w:br, and the two control characters,
  // which XML 1.0 forbids, vanish.
  pugi::xml_node r = Document::add_run(doc.add_paragraph(), "a\tb\nc\r d\x01\x1f" "e");
  EXPECT_EQ(names(r), "w:t w:tab w:t w:br w:t w:br w:t ");
  EXPECT_STREQ(r.last_child().text().get(), " de");
  EXPECT_STREQ(r.last_child().attribute("xml:space").value(), "preserve");
}

TEST(Document, LineParagraphsAreWrittenAsTheirElementsWouldBe) {
  // The same lines once as elements, once kept as text: the written XML must not differ.
  const std::vector<std::string> lines = {"plain", "", "  two  spaces", "a\tb\rc", "<&>\"'", "\x01ctl\x1f",
                                          "\xEF\xBF\xBE\xEF\xBF\xBFnon", "日本語 ]]> ", ""};
  std::string text;
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
  // The same formatting goes on every element-built line and once on the model paragraph, so
  // equality proves that the model's formatting is repeated for each line of text.
  const auto fill = [](pugi::xml_node p, const std::string& line) {
    property(properties(p), "w:spacing").append_attribute("w:before") = "0";
    property(properties(Document::add_run(p, line)), "w:sz").append_attribute("w:val") = "19";
  };
  Document as_elements, as_text;
  pugi::xml_node cell = Document::cells(as_elements.add_table(1, 1, 1000))[0][0];
  // A new cell already holds one paragraph, so the first line fills it and only the later ones are
  // appended.
  for (std::size_t i = 0; i < lines.size(); ++i) fill(i == 0 ? cell.child("w:p") : cell.append_child("w:p"), lines[i]);
  as_elements.add_paragraph();
  pugi::xml_node model = Document::cells(as_text.add_table(1, 1, 1000))[0][0].child("w:p");
  fill(model, "");
  as_text.add_line_paragraphs(model, text);
  as_text.add_paragraph();
  EXPECT_EQ(as_text.document_xml(), as_elements.document_xml());
  // The package's body is written piece by piece: it holds the same text, with its declaration.
  EXPECT_EQ(zip_part(as_text.to_bytes(), "word/document.xml"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n" + as_elements.document_xml());
}

TEST(Document, AMillionCodeLinesArePackedWhole) {
  Document doc;
  pugi::xml_node model = Document::cells(doc.add_table(1, 1, 1000))[0][0].child("w:p");
  Document::add_run(model, "");
  std::string text;
  // Every number is followed by a line feed and "end" comes after the last, which makes 1,000,001
  // lines and as many paragraphs.
  for (int i = 0; i < 1'000'000; ++i) text += "l" + std::to_string(i) + "\n";
  text += "end";
  doc.add_line_paragraphs(model, text);
  const std::string body = zip_part(doc.to_bytes(), "word/document.xml");
  EXPECT_EQ(std::count(body.begin(), body.end(), '\n'), 1);  // only after the declaration
  std::size_t paragraphs = 0;
  for (std::size_t at = 0; (at = body.find("<w:p><w:r><w:t>", at)) != std::string::npos; ++at) ++paragraphs;
  EXPECT_EQ(paragraphs, 1'000'001u);
  EXPECT_NE(body.find("<w:t>l999999</w:t></w:r></w:p><w:p><w:r><w:t>end</w:t></w:r></w:p></w:tc>"), std::string::npos);
}

TEST(Document, PackageHoldsEveryPart) {
  Document doc;
  doc.set_title("T & <t>");
  Document::add_run(doc.add_paragraph(), "x");
  doc.hyperlink_relationship("https://e.org/a b?q=日本");
  const std::string png = files::read_file(files::join(testing::source_dir(), "html2docx/tests/fixtures/wide400.png"));
  pugi::xml_node r1 = Document::add_run(doc.add_paragraph(), "");
  doc.add_picture(r1, png);
  doc.add_picture(Document::add_run(doc.add_paragraph(), ""), png);  // same bytes, one part
  const std::string bytes = doc.to_bytes();

  zip_error_t err;
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  ASSERT_TRUE(z);
  std::vector<std::string> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) entries.push_back(zip_get_name(z, i, 0));
  // Reads with the archive opened below and must not be called after zip_close.
  auto read = [&](const char* name) {
    zip_stat_t st;
    zip_stat(z, name, 0, &st);
    std::string out(st.size, '\0');
    zip_file_t* f = zip_fopen(z, name, 0);
    zip_fread(f, out.data(), st.size);
    zip_fclose(f);
    return out;
  };
  EXPECT_EQ(entries.front(), "[Content_Types].xml");
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "word/media/image1.png"), 1);
  EXPECT_EQ(std::count_if(entries.begin(), entries.end(), [](auto& e) { return e.starts_with("word/media/"); }), 1);
  EXPECT_NE(read("[Content_Types].xml").find("Extension=\"png\""), std::string::npos);
  const std::string rels = read("word/_rels/document.xml.rels");
  // The space becomes %20 and the two Japanese characters their UTF-8 bytes in percent form, while
  // "?" and "=" stay.
  EXPECT_NE(rels.find("Target=\"https://e.org/a%20b?q=%E6%97%A5%E6%9C%AC\" TargetMode=\"External\""), std::string::npos);
  EXPECT_NE(read("docProps/core.xml").find("<dc:title>T &amp; &lt;t&gt;</dc:title>"), std::string::npos);
  zip_close(z);
}

TEST(ImageInfo, RefusesWhatItCannotMeasure) {
  const std::string png = files::read_file(files::join(testing::source_dir(), "html2docx/tests/fixtures/wide400.png"));
  EXPECT_TRUE(image_info(png));
  // Explicit lengths keep the zero bytes, at which a plain literal would end. Twenty bytes of PNG
  // reach past the width but not to the height, and the GIF header states a size of 0 by 0.
  for (const std::string& bad : {std::string(), png.substr(0, 20), std::string("RIFF\0\0\0\0WEBP", 12), std::string("<svg/>"),
                                 std::string("\xFF\xD8\xFF\xE0\x00\x02", 6), std::string("GIF89a\0\0\0\0", 10)})
    EXPECT_FALSE(image_info(bad)) << bad.size();
  // A huge picture is measured from its header alone.
  std::string huge = png;
  // PNG stores the width big-endian in bytes 16 to 19: 0x27 * 256 + 0x10 = 9984 + 16 = 10000. The
  // header's checksum no longer fits, and measuring must succeed all the same.
  huge[16] = 0, huge[17] = 0, huge[18] = 0x27, huge[19] = 0x10;  // width 10,000
  EXPECT_EQ(image_info(huge)->width, 10000);
}

TEST(Document, SaveFailuresCarryTheSystemError) {
  testing::TempDir tmp;
  Document doc;
  try {
    // The target is an existing directory, so the system error is EISDIR.
    doc.save(tmp.path());
    FAIL();
  } catch (const SaveError& e) {
    EXPECT_EQ(e.code, EISDIR);
  }
  EXPECT_THROW(doc.save(files::join(tmp.path(), "missing/x.docx")), SaveError);
  const std::string target = files::join(tmp.path(), "x.docx");
  files::write_file(target, "old");
  doc.save(target);
  EXPECT_EQ(files::read_head(target, 2), "PK");
}

}  // namespace
}  // namespace pennoak::docx
