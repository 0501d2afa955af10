/*
 * Converts HTML text into a Word document by walking the parsed tree and appending
 * WordprocessingML elements in reading order. build sets up the Normal style, margins and title,
 * parses the HTML and passes the chosen content node to a Writer. There block picks a handler by
 * tag and adds paragraphs or tables, while runs and child_runs fill one paragraph with inline
 * content and hand a Format down the tree. Both walks share one nesting counter and switch to
 * plain text past its limit. Quotes and the final clean-up rely on the section properties being
 * the last child of the body.
 */
#include "html2docx/writer.h"

#include <algorithm>
#include <cstdint>

#include "common/failure.h"
#include "common/text.h"

namespace pennoak::html2docx {
namespace {

using docx::Document;
using docx::property;
using docx::properties;
using docx::set_val;

// Counts the writer's nesting for the span of one call.
class Nest {
 public:
  // The count rises before too_deep is asked, so 1500 open calls still write normally and the next
  // one falls back to plain text. The destructor undoes it on early returns and exceptions alike.
  explicit Nest(int& n) : n_(n) { ++n_; }
  ~Nest() { --n_; }
  bool too_deep() const { return n_ > MAX_NESTING; }
 private:
  // Refers to the writer's own counter, so block, runs and list_block add to the same total
  // however they call one another.
  int& n_;
};

// Reuses an attribute that is already there, since pugixml's append_attribute would add a second
// one of the same name. The copy into a string supplies the terminating null that a string_view
// need not have.
void set_attr(pugi::xml_node n, const char* name, std::string_view value) {
  pugi::xml_attribute a = n.attribute(name);
  if (!a) a = n.append_attribute(name);
  a.set_value(std::string(value).c_str());
}

void set_attr(pugi::xml_node n, const char* name, long long value) { set_attr(n, name, std::to_string(value)); }

// An element without w:val means on. Off is written out as 0 instead of leaving the element away,
// so that bold or italic from the paragraph style does not show through.
void set_toggle(pugi::xml_node rpr, const char* name, bool on) {
  pugi::xml_node t = property(rpr, name);
  if (on) t.remove_attribute("w:val");
  else set_attr(t, "w:val", "0");
}

// before and after are in twentieths of a point. With the rule "auto" the line value counts 240ths
// of a line, so 240 is single spacing.
void set_spacing(pugi::xml_node par, int before, int after, bool single_line) {
  pugi::xml_node s = property(properties(par), "w:spacing");
  set_attr(s, "w:before", before);
  set_attr(s, "w:after", after);
  if (single_line) {
    set_attr(s, "w:line", 240);
    set_attr(s, "w:lineRule", "auto");
  }
}

void set_left_indent(pugi::xml_node par, int twips) { set_attr(property(properties(par), "w:ind"), "w:left", twips); }

// Every stretch of spaces, tabs, carriage returns and line feeds becomes one space.
std::string collapse(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  // The state covers one call only, and the ends are not trimmed: "a \n b" gives "a b", while the
  // space in "word " before a following element survives.
  bool in_space = false;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      if (!in_space) out += ' ';
      in_space = true;
    } else {
      out += c;
      in_space = false;
    }
  }
  return out;
}

bool is_blank_text(const Node& n) { return n.is_text() && text::trim(n.text).empty(); }

// The prefix has to be given in lower case, because only s is lowered before the comparison.
bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::lower_ascii(s.substr(0, prefix.size())) == prefix;
}

// Base64 as lenient decoders read it: characters outside the alphabet are skipped and a
// completed padding ends the data; a body of the wrong length is no data.
std::optional<std::string> lenient_base64(std::string_view body) {
  std::string out;
  out.reserve(body.size() / 4 * 3);
  std::uint32_t acc = 0;
  // quad counts the characters gathered in the current group of four, and pads counts the "="
  // signs accepted after at least two of them.
  int quad = 0, pads = 0;
  for (char c : body) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') {
      // Two characters need two pads and three need one. An "=" that comes earlier in a group is
      // skipped like a foreign character.
      if (quad >= 2 && quad + ++pads >= 4) {
        // Two characters hold 12 bits, of which the lowest 4 are filler; three hold 18 with 2 of
        // filler. "TQ==" gives 1232, and 1232 >> 4 is 77, "M". "TWE=" gives 79236, where >> 10
        // yields "M" and >> 2, cut to a byte, yields "a".
        out += char((acc >> (quad == 2 ? 4 : 10)) & 0xFF);
        if (quad == 3) out += char((acc >> 2) & 0xFF);
        return out;
      }
      continue;
    } else {
      continue;
    }
    // Each character adds 6 bits, so four of them fill the 24 bits that are split into three bytes
    // below.
    acc = (acc << 6) | std::uint32_t(v);
    if (++quad == 4) {
      out += char((acc >> 16) & 0xFF);
      out += char((acc >> 8) & 0xFF);
      out += char(acc & 0xFF);
      quad = 0;
      pads = 0;
      acc = 0;
    }
  }
  // The input ended inside a group without the padding to close it. Empty input passes and gives
  // an empty string.
  if (quad != 0) return std::nullopt;
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the string and be hexadecimal; otherwise the "%" is copied as it
    // stands. "%4A" becomes 4 * 16 + 10 = 74, "J".
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

// For "data:image/png;base64,TWE=" the comma is at 21, the header is "image/png;base64" and its
// semicolon is at 9. The type that remains is "image/png" and the body is "TWE=".
std::optional<std::string> data_uri_bytes(std::string_view src) {
  if (!starts_with_ci(src, "data:")) return std::nullopt;
  const std::size_t comma = src.find(',', 5);
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = src.substr(5, comma - 5);
  bool base64 = false;
  const std::size_t semi = header.find(';');
  if (semi != std::string_view::npos) {
    // The whole rest of the header from the first semicolon must be ";base64" in any case. Any
    // other parameter, such as a charset, makes the URI count as no image.
    if (text::lower_ascii(header.substr(semi)) != ";base64") return std::nullopt;
    base64 = true;
    header = header.substr(0, semi);
  }
  if (header.empty() || !starts_with_ci(header, "image/")) return std::nullopt;
  const std::string_view body = src.substr(comma + 1);
  // Without the base64 marker the body is percent-encoded text, and this path does not fail.
  if (!base64) return percent_decode(body);
  return lenient_base64(body);
}

void set_font(pugi::xml_node run, const char* name, double size, bool mono) {
  pugi::xml_node rpr = properties(run);
  pugi::xml_node f = property(rpr, "w:rFonts");
  set_attr(f, "w:ascii", name);
  set_attr(f, "w:hAnsi", name);
  // Word picks the font by script, so Japanese characters in code need a fixed-width font of their
  // own beside the Latin one.
  set_attr(f, "w:eastAsia", mono ? MONO_EA : name);
  // w:sz counts half points, and the 0.5 rounds to the nearest: 9.5 pt gives 19.5, cut to 19.
  if (size > 0) set_val(rpr, "w:sz", std::to_string(static_cast<int>(size * 2 + 0.5)));
}

void shade(pugi::xml_node element, const char* color) {
  // The attributes below are appended without looking for existing ones, so this needs a fresh
  // element rather than the one an earlier call filled.
  pugi::xml_node s = docx::replace_property(properties(element), "w:shd");
  s.append_attribute("w:val") = "clear";
  s.append_attribute("w:color") = "auto";
  s.append_attribute("w:fill") = color;
}

// size is in eighths of a point and space in points, as WordprocessingML defines them: a size of 6
// is a 0.75 pt line.
void border(pugi::xml_node paragraph, const char* side, int size, const char* color, int space) {
  pugi::xml_node bdr = property(properties(paragraph), "w:pBdr");
  pugi::xml_node b = docx::replace_property(bdr, (std::string("w:") + side).c_str());
  b.append_attribute("w:val") = "single";
  b.append_attribute("w:sz") = size;
  b.append_attribute("w:space") = space;
  b.append_attribute("w:color") = color;
}

// Paragraph properties do not count, so a paragraph that was only given a style or an alignment is
// still empty. Callers use this to take back paragraphs for which no content turned up.
bool has_content(pugi::xml_node paragraph) {
  for (pugi::xml_node c = paragraph.first_child(); c; c = c.next_sibling()) {
    const std::string_view n = c.name();
    if (n == "w:r" || n == "w:hyperlink") return true;
  }
  return false;
}

// The pointers borrow from the tree and stay valid only as long as it does. Only a "p" directly
// under the item is opened; other inline elements are returned whole for child_runs to walk.
std::vector<const Node*> node_inline_children(const Node& li) {
  std::vector<const Node*> out;
  for (const auto& c : li.children) {
    if (c->is_text()) {
      out.push_back(c.get());
    } else if (c->tag == "p") {
      for (const auto& g : c->children) out.push_back(g.get());
    } else if (c->tag != "ul" && c->tag != "ol" && c->tag != "pre" && c->tag != "blockquote" && c->tag != "table") {
      out.push_back(c.get());
    }
  }
  return out;
}

Writer::Writer(docx::Document& doc) : doc_(doc) {}

void Writer::blocks(const Node& node, int list_depth) {
  for (const auto& c : node.children) {
    if (c->is_text()) {
      const std::string t = text::trim(c->text);
      // Loose text between block elements gets a paragraph of its own, while the white space used
      // to lay out the markup produces none.
      if (!t.empty()) add_run(doc_.add_paragraph(), t, Format{});
    } else {
      block(*c, list_depth);
    }
  }
}

void Writer::block(const Node& node, int list_depth) {
  Nest nest(nesting_);
  if (nest.too_deep()) {
    // plain_text does not recurse, which is why it can still take in the whole remaining subtree
    // here.
    const std::string t = text::trim(plain_text(node));
    if (!t.empty()) add_run(doc_.add_paragraph(), t, Format{});
    return;
  }
  const std::string& tag = node.tag;
  if (tag.size() == 2 && tag[0] == 'h' && tag[1] >= '1' && tag[1] <= '6') {
    pugi::xml_node par = doc_.add_paragraph(std::string("Heading ") + tag[1]);
    runs(par, node, Format{});
    // This runs after the runs are built, because it replaces fonts already set: direct run fonts
    // win over the heading style, and inline code in a heading takes the body font too.
    for (pugi::xml_node r : par.children("w:r")) {
      pugi::xml_node f = property(properties(r), "w:rFonts");
      set_attr(f, "w:ascii", BODY_FONT);
      set_attr(f, "w:hAnsi", BODY_FONT);
      set_attr(f, "w:eastAsia", BODY_FONT);
    }
  } else if (tag == "hr") {
    border(doc_.add_paragraph(), "bottom", 6, "AAAAAA", 4);
  } else if (tag == "pre") {
    code_block(node);
  } else if (tag == "blockquote") {
    quote_block(node);
  } else if (tag == "ul" || tag == "ol") {
    list_block(node, list_depth);
  } else if (tag == "table") {
    table_block(node);
  } else if (tag == "div" || tag == "article" || tag == "section" || tag == "figure") {
    const auto classes = node.cls();
    const bool mermaid = std::find(classes.begin(), classes.end(), "mermaid-box") != classes.end();
    // A diagram box that holds a picture is written through its children. Without one, the source
    // kept in data-code is shown as a code box labelled "[mermaid]".
    if (mermaid && !node.find_first("img") && !text::trim(node.attr("data-code")).empty())
      code_text(node.attr("data-code"), "mermaid");
    else
      blocks(node, list_depth);
  } else if (tag == "p" || tag == "figcaption") {
    if (only_image(node)) {
      image_paragraph(node);
    } else {
      pugi::xml_node par = doc_.add_paragraph();
      runs(par, node, Format{});
      if (!has_content(par)) remove(par);
    }
  } else if (tag == "img") {
    pugi::xml_node par = doc_.add_paragraph();
    set_val(properties(par), "w:jc", "center");
    inline_image(par, node);
    if (!has_content(par)) remove(par);
  } else {
    // A tag with no case of its own leaves no trace, but its children are still written, at the
    // same list depth.
    blocks(node, list_depth);
  }
}

void Writer::runs(pugi::xml_node par, const Node& node, const Format& fmt) {
  Nest nest(nesting_);
  if (nest.too_deep()) {
    // Collapsed but not trimmed, unlike the fallback in block, because this text sits in the
    // middle of a line and its outer spaces part it from its neighbours.
    const std::string t = collapse(plain_text(node));
    if (!t.empty()) add_run(par, t, fmt);
    return;
  }
  for (const auto& c : node.children) child_runs(par, *c, fmt);
}

void Writer::runs_of(pugi::xml_node par, const std::vector<const Node*>& children, const Format& fmt) {
  for (const Node* c : children) child_runs(par, *c, fmt);
}

void Writer::child_runs(pugi::xml_node par, const Node& c, const Format& fmt) {
  if (c.is_text()) {
    add_run(par, collapse(c.text), fmt);
    return;
  }
  const std::string& t = c.tag;
  // A copy, so that flags add up going down but do not leak to siblings: in <b><i>x</i>y</b>, x is
  // bold and italic and y only bold.
  Format f = fmt;
  if (t == "br") {
    par.append_child("w:r").append_child("w:br");
    return;
  }
  if (t == "img") return inline_image(par, c);
  if (t == "a") {
    const std::string href = text::trim(c.attr("href"));
    const std::string lower = text::lower_ascii(href);
    // Other targets, such as "#part" or a relative path, get no hyperlink; their content is
    // written with the surrounding format.
    if (lower.starts_with("http:") || lower.starts_with("https:") || lower.starts_with("mailto:"))
      return add_hyperlink_runs(par, href, c, fmt);
    return runs(par, c, fmt);
  }
  if (t == "strong" || t == "b") f.bold = true;
  else if (t == "em" || t == "i") f.italic = true;
  else if (t == "del" || t == "s" || t == "strike") f.strike = true;
  else if (t == "u") f.underline = true;
  else if (t == "code" || t == "kbd" || t == "samp" || t == "tt") f.mono = true;
  else if (t == "mark") f.mark = true;
  else if (t == "sub") f.sub = true;
  else if (t == "sup") f.sup = true;
  runs(par, c, f);
}

void Writer::add_hyperlink_runs(pugi::xml_node par, const std::string& url, const Node& node, const Format& fmt) {
  // Marks where the link's content will begin. It is null when the paragraph has no children yet,
  // and the content then starts at the first child.
  const pugi::xml_node before = par.last_child();
  Format f = fmt;
  f.link = true;
  runs(par, node, f);
  pugi::xml_node link = par.append_child("w:hyperlink");
  link.append_attribute("r:id") = doc_.hyperlink_relationship(url).c_str();
  link.append_attribute("w:history") = 1;
  // The runs were built at the end of the paragraph; they move, pictures and all.
  pugi::xml_node n = before ? before.next_sibling() : par.first_child();
  while (n && n != link) {
    // Fetched before the move, since afterwards the next sibling of n would be looked up inside
    // the link. Paragraph properties are left behind because they belong to the paragraph itself.
    pugi::xml_node next = n.next_sibling();
    if (std::string_view(n.name()) != "w:pPr") link.append_move(n);
    n = next;
  }
}

pugi::xml_node Writer::add_run(pugi::xml_node par, std::string_view text, const Format& fmt) {
  pugi::xml_node r = Document::add_run(par, text);
  pugi::xml_node rpr = properties(r);
  set_toggle(rpr, "w:b", fmt.bold);
  set_toggle(rpr, "w:i", fmt.italic);
  // "none" is written explicitly for the same reason as the toggles above: a style's underline
  // would otherwise apply.
  set_val(rpr, "w:u", fmt.underline || fmt.link ? "single" : "none");
  if (fmt.strike) property(rpr, "w:strike");
  if (fmt.mono) {
    set_font(r, MONO_FONT, CODE_SIZE, true);
    set_val(rpr, "w:color", CODE_COLOR);
  }
  // Has to follow the mono block, so that code inside a link takes the link colour. In the same
  // way superscript, set last, wins over subscript.
  if (fmt.link) set_val(rpr, "w:color", LINK_COLOR);
  if (fmt.mark) set_val(rpr, "w:highlight", "yellow");
  if (fmt.sub) set_val(rpr, "w:vertAlign", "subscript");
  if (fmt.sup) set_val(rpr, "w:vertAlign", "superscript");
  return r;
}

void Writer::inline_image(pugi::xml_node par, const Node& node) {
  Format mono;
  mono.mono = true;
  std::optional<std::string> bytes = data_uri_bytes(node.attr("src"));
  // Only data: images are embedded. For any other source nothing is fetched, and a placeholder
  // with the alt text, if there is some, takes the picture's place.
  if (!bytes) {
    const std::string alt = text::trim(node.attr("alt"));
    add_run(par, alt.empty() ? "［画像］" : "［画像：" + alt + "］", mono);
    return;
  }
  pugi::xml_node r = par.append_child("w:r");
  pugi::xml_node picture;
  try {
    picture = doc_.add_picture(r, std::move(*bytes));
  } catch (const docx::ImageError&) {
    // The run was added before the picture was tried, so it must go again, or an empty run would
    // stay beside the message. Exceptions of other types pass through to the caller.
    par.remove_child(r);
    add_run(par, "［画像を取り込めませんでした］", mono);
    return;
  }
  fit_picture(picture);
}

void Writer::fit_picture(pugi::xml_node picture) {
  // Sizes are in EMU, 360000 to the centimetre, so 16 cm is 5760000.
  const std::int64_t max = static_cast<std::int64_t>(MAX_WIDTH_CM * docx::EMU_PER_CM);
  const std::int64_t cx = Document::picture_width(picture), cy = Document::picture_height(picture);
  if (cx <= max || cx <= 0) return;
  // Keeps the proportions: 7200000 by 3600000 becomes 5760000 by 2880000. The long double keeps
  // the product from overflowing 64 bits, and the lower bound of 1 below keeps a very flat picture
  // from reaching height 0.
  const auto height = static_cast<std::int64_t>(static_cast<long double>(cy) * max / cx);
  Document::set_picture_size(picture, max, std::max<std::int64_t>(height, 1));
}

void Writer::image_paragraph(const Node& node) {
  pugi::xml_node par = doc_.add_paragraph();
  set_val(properties(par), "w:jc", "center");
  for (const auto& c : node.children)
    if (!c->is_text() && c->tag == "img") inline_image(par, *c);
  if (!has_content(par)) remove(par);
}

// True for at least one img with nothing but blank text around it. An image wrapped in a link, or
// one beside a br, makes the paragraph an ordinary one.
bool Writer::only_image(const Node& node) {
  bool image = false;
  for (const auto& c : node.children) {
    if (!c->is_text() && c->tag == "img") image = true;
    else if (!is_blank_text(*c)) return false;
  }
  return image;
}

void Writer::code_block(const Node& node) { code_text(plain_text(node), ""); }

void Writer::code_text(std::string_view code, std::string_view lang) {
  const std::string label = lang.empty() ? "" : "[" + std::string(lang) + "]\n";
  std::string t = label;
  t.reserve(label.size() + code.size());
  for (std::size_t i = 0; i < code.size(); ++i) {
    // Drops the carriage return of a CR LF pair, so that lines end in a plain line feed; a lone
    // one is kept.
    if (code[i] == '\r' && i + 1 < code.size() && code[i + 1] == '\n') continue;
    t += code[i];
  }
  // Trailing line ends of the code go; the label's own stays.
  while (t.size() > label.size() && t.back() == '\n') t.pop_back();
  // The code box is a table of a single cell, which gives it shading and a frame around all its
  // lines.
  pugi::xml_node table = doc_.add_table(1, 1, doc_.text_width());
  set_val(properties(table), "w:jc", "left");
  pugi::xml_node cell = Document::cells(table)[0][0];
  shade(cell, CODE_SHADE);
  cell_borders(cell, "D5DBE2");
  // One paragraph per line, all alike: the first is the model of the others.
  pugi::xml_node par = cell.child("w:p");
  set_spacing(par, 0, 0, true);
  set_font(Document::add_run(par, ""), MONO_FONT, CODE_SIZE, true);
  // Comes after the spacing and font are set, because the further lines take their look from this
  // paragraph.
  doc_.add_line_paragraphs(par, std::move(t));
  // Word joins tables that follow each other directly, so a paragraph keeps this box apart from
  // the next table. At the end of the document trim_trailing takes it away again.
  doc_.add_paragraph();
}

void Writer::cell_borders(pugi::xml_node cell, const char* color) {
  pugi::xml_node borders = property(properties(cell), "w:tcBorders");
  for (const char* side : {"w:top", "w:left", "w:bottom", "w:right"}) {
    pugi::xml_node b = docx::replace_property(borders, side);
    b.append_attribute("w:val") = "single";
    b.append_attribute("w:sz") = 4;
    b.append_attribute("w:space") = 0;
    b.append_attribute("w:color") = color;
  }
}

// Walks with its own stack instead of recursion, since it is the way out when nesting is too deep.
// Children are pushed in reverse so that they pop in document order. The node itself is not looked
// at, only what is below it.
std::string Writer::plain_text(const Node& node) {
  std::string out;
  std::vector<const Node*> stack;
  for (auto it = node.children.rbegin(); it != node.children.rend(); ++it) stack.push_back(it->get());
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    if (n->is_text()) out += n->text;
    else if (n->tag == "br") out += '\n';
    for (auto it = n->children.rbegin(); it != n->children.rend(); ++it) stack.push_back(it->get());
  }
  return out;
}

void Writer::quote_block(const Node& node) {
  // New blocks land between the last existing element and the section properties. Remembering both
  // ends lets the loop below find exactly what this quote added.
  const pugi::xml_node section = doc_.body().last_child();
  const pugi::xml_node before = section.previous_sibling();
  blocks(node, 0);
  for (pugi::xml_node n = before ? before.next_sibling() : doc_.body().first_child(); n && n != section; n = n.next_sibling()) {
    // Tables, code boxes among them, keep their own look.
    if (std::string_view(n.name()) != "w:p") continue;
    // Sets the indent rather than adding to it, so paragraphs of an inner quote, already styled by
    // their own call, end up at the same 0.8 cm.
    set_left_indent(n, docx::twips_from_cm(0.8));
    border(n, "left", 12, "B9C2CC", 4);
    // Only runs directly in the paragraph are recoloured; those inside a w:hyperlink keep the link
    // colour.
    for (pugi::xml_node r : n.children("w:r")) set_val(properties(r), "w:color", QUOTE_COLOR);
  }
}

void Writer::list_block(const Node& node, int depth) {
  // Nested lists call this method directly and not through block, so it has to count its own
  // depth.
  Nest nest(nesting_);
  if (nest.too_deep()) {
    const std::string t = text::trim(plain_text(node));
    if (!t.empty()) add_run(doc_.add_paragraph(), t, Format{});
    return;
  }
  const std::string base = node.tag == "ol" ? "List Number" : "List Bullet";
  // Depth 0 uses "List Bullet", depth 1 "List Bullet 2", and depth 2 and beyond "List Bullet 3".
  // If the document lacks the numbered style, the base style is used with an indent of 0.6 cm per
  // level, 1.2 cm at level 2.
  const int level = std::min(depth + 1, 3);
  const std::string name = level == 1 ? base : base + " " + std::to_string(level);
  const bool have = doc_.has_style(name);
  for (const Node* li : node.direct({"li"})) {
    pugi::xml_node par = doc_.add_paragraph(have ? name : base);
    if (!have) set_left_indent(par, docx::twips_from_cm(0.6 * level));
    runs_of(par, node_inline_children(*li), Format{});
    if (!has_content(par)) remove(par);
    // A second pass for what node_inline_children left out. The item's inline content therefore
    // stands in one paragraph ahead of its nested blocks, even if it came after them in the HTML.
    for (const auto& c : li->children) {
      if (c->is_text()) continue;
      if (c->tag == "ul" || c->tag == "ol") list_block(*c, depth + 1);
      else if (c->tag == "pre" || c->tag == "blockquote" || c->tag == "table") block(*c, depth + 1);
    }
  }
}

void Writer::table_block(const Node& node) {
  std::vector<std::vector<const Node*>> rows;
  // The table's own rows only: those of a table inside a cell belong to that cell.
  std::vector<const Node*> own;
  for (const Node* child : node.direct({"tr", "thead", "tbody", "tfoot"})) {
    if (child->tag == "tr") own.push_back(child);
    else for (const Node* tr : child->direct({"tr"})) own.push_back(tr);
  }
  for (const Node* tr : own) {
    auto cells = tr->direct({"th", "td"});
    // Rows without cells are dropped. This also means the header test below never sees an empty
    // row, for which all_of would be true.
    if (!cells.empty()) rows.push_back(std::move(cells));
  }
  if (rows.empty()) return;
  std::size_t width = 0;
  // The longest row sets the number of columns. Shorter rows leave empty cells on the right, which
  // still get the spacing and, in a header row, the shading.
  for (const auto& r : rows) width = std::max(width, r.size());
  pugi::xml_node table = doc_.add_table(int(rows.size()), int(width), doc_.text_width(), "Table Grid");
  set_val(properties(table), "w:jc", "left");
  const auto grid = Document::cells(table);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const bool header = std::all_of(rows[r].begin(), rows[r].end(), [](const Node* c) { return c->tag == "th"; });
    for (std::size_t c = 0; c < width; ++c) {
      const pugi::xml_node cell = grid[r][c];
      const pugi::xml_node par = cell.child("w:p");
      set_spacing(par, docx::twips_from_pt(2), docx::twips_from_pt(2), false);
      if (c < rows[r].size()) {
        const Node& src = *rows[r][c];
        Format f;
        f.bold = header;
        // Cell content is written as inline runs into the cell's one paragraph, so block elements
        // inside a cell do not start paragraphs of their own.
        runs(par, src, f);
        std::string style = src.attr("style");
        // With the spaces removed, "text-align: center" and "text-align:center" both match.
        style.erase(std::remove(style.begin(), style.end(), ' '), style.end());
        if (style.find("text-align:center") != std::string::npos) set_val(properties(par), "w:jc", "center");
        else if (style.find("text-align:right") != std::string::npos) set_val(properties(par), "w:jc", "right");
      }
      if (header) shade(cell, HEAD_SHADE);
    }
  }
  doc_.add_paragraph();
}

void Writer::remove(pugi::xml_node par) { Document::remove(par); }

void Writer::trim_trailing() {
  const pugi::xml_node section = doc_.body().last_child();
  while (true) {
    pugi::xml_node last = section ? section.previous_sibling() : doc_.body().last_child();
    // Stops at the first element from the end that is a table or a paragraph with a run or link. A
    // body with nothing left gives a null node and ends the loop as well.
    if (!last || std::string_view(last.name()) != "w:p" || has_content(last)) return;
    remove(last);
  }
}

docx::Document build(std::string_view html, std::string_view title) {
  Document doc;
  pugi::xml_node style = doc.style("Normal");
  if (!style) throw Refusal("文書の雛形にスタイル「Normal」がありません。");
  pugi::xml_node normal = style.child("w:rPr") ? style.child("w:rPr") : style.append_child("w:rPr");
  pugi::xml_node fonts = property(normal, "w:rFonts");
  // Each slot serves different scripts; setting all four gives Latin, Japanese and complex-script
  // text the same default font.
  for (const char* slot : {"w:ascii", "w:hAnsi", "w:eastAsia", "w:cs"}) set_attr(fonts, slot, BODY_FONT);
  // Half points again: 10.5 pt is 21.
  set_val(normal, "w:sz", std::to_string(static_cast<int>(BODY_SIZE * 2)));
  for (pugi::xml_node section : doc.sections()) {
    pugi::xml_node m = property(section, "w:pgMar");
    for (const char* side : {"w:top", "w:right", "w:bottom", "w:left"}) set_attr(m, side, docx::twips_from_cm(2.0));
  }
  if (!title.empty()) doc.set_title(text::utf8_replace(title));

  // Owns the whole tree. content and the pointers the writer collects refer into it, so it must
  // outlive the call to blocks.
  const std::unique_ptr<Node> root = parse(text::utf8_replace(html));
  // The article is preferred so that whatever surrounds it on the page stays out of the document;
  // a fragment with neither article nor body is written from the root.
  const Node* content = root->find_first("article");
  if (!content) content = root->find_first("body");
  if (!content) content = root.get();
  Writer w(doc);
  w.blocks(*content, 0);
  w.trim_trailing();
  return doc;
}

}  // namespace pennoak::html2docx
