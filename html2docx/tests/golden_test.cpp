// Golden checks of the produced document body for small inputs: tests/golden/<name>.html
// gives <name>.xml. PENNOAK_UPDATE_GOLDEN=1 rewrites the expected files after a reviewed
// change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "common/files.h"
#include "common/test_support/test_support.h"
#include "html2docx/writer.h"

namespace pennoak::html2docx {
namespace {

// Prints just the children of w:body, indented, so a mismatch shows as a line difference.
// parse_ws_pcdata keeps text nodes of pure white space, which pugixml drops by default; a run
// holding one space would otherwise look empty.
std::string body_xml(const std::string& html) {
  pugi::xml_document d;
  d.load_string(build(html, "").document_xml().c_str(), pugi::parse_default | pugi::parse_ws_pcdata);
  std::ostringstream out;
  for (pugi::xml_node c : d.document_element().child("w:body").children())
    c.print(out, "  ", pugi::format_indent);
  return out.str();
}

class Golden : public ::testing::TestWithParam<const char*> {};

TEST_P(Golden, DocumentBody) {
  const std::string folder = files::join(testing::source_dir(), "html2docx/tests/golden");
  const std::string name = GetParam();
  const std::string got = body_xml(files::read_file(files::join(folder, name + ".html")));
  const std::string expected_path = files::join(folder, name + ".xml");
  // The write comes before the read below, so an update run compares the new output with itself
  // and passes.
  if (const char* u = std::getenv("PENNOAK_UPDATE_GOLDEN"); u && std::string(u) == "1") files::write_file(expected_path, got);
  EXPECT_EQ(got, files::read_file(expected_path));
}

// Each name needs its .html file in the golden folder; an update run can create the .xml.
INSTANTIATE_TEST_SUITE_P(Writer, Golden, ::testing::Values("inline", "lists", "table", "quote_rule"));

}  // namespace
}  // namespace pennoak::html2docx
