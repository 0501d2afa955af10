#pragma once
// A lenient HTML tokenizer: it pushes start tags, self-closing tags, end tags and text to a
// sink in document order and never fails. Tag and attribute names come lower-cased; text
// and attribute values come with character references decoded. Comments, the document
// type declaration and processing instructions produce nothing; the content of script and
// style is raw text up to the matching end tag.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pennoak::html2docx {

using Attributes = std::vector<std::pair<std::string, std::string>>;  // in source order

class TokenSink {
 public:
  virtual ~TokenSink() = default;
  virtual void start_tag(const std::string& name, Attributes attrs) = 0;
  virtual void self_closing_tag(const std::string& name, Attributes attrs) = 0;  // <name .../>
  virtual void end_tag(const std::string& name) = 0;
  virtual void text(std::string text) = 0;  // never empty
};

// Tokenizes the whole input. Text between two tags arrives as one piece; text left at the
// end (and a tag cut off by the end of input, which counts as text) is delivered too.
void tokenize(std::string_view html, TokenSink& sink);

// Decodes character references as browsers do in text: named ones from the complete
// HTML table (the legacy names also without ";"), decimal and hexadecimal ones.
std::string decode_references(std::string_view s);

}  // namespace pennoak::html2docx
