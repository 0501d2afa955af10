/*
 * Builds a Word document as pugixml trees parsed from built-in templates and writes it as a zip
 * package. Paragraphs, tables and pictures become elements placed before the closing section;
 * hyperlinks and pictures also register relationships, shared when the target or bytes repeat.
 * Long blocks of lines stay out of the tree: add_line_paragraphs leaves a numbered mark, which
 * XmlPieces expands while the text is written. to_bytes packs trees, fixed parts and media,
 * streaming the body through a libzip callback, and save checks the path before an atomic write of
 * those bytes.
 */
#include "docx/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "common/files.h"
#include "common/text.h"
#include "docx/image_info.h"
#include "docx/template.h"

namespace pennoak::docx {
namespace {

constexpr const char* REL_HYPERLINK = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/hyperlink";
constexpr const char* REL_IMAGE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";
constexpr const char* REL_BASE = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/";
constexpr const char* PICTURE_URI = "http://schemas.openxmlformats.org/drawingml/2006/picture";
constexpr const char* DRAWING_NS = "http://schemas.openxmlformats.org/drawingml/2006/main";

// Child order of the property elements, as the WordprocessingML schema gives it.
const std::unordered_map<std::string_view, std::vector<std::string_view>>& schema_orders() {
  // A name missing from its list ranks after the listed ones; a property element missing here,
  // such as w:trPr, gets new children at its end.
  static const std::unordered_map<std::string_view, std::vector<std::string_view>> orders = {
      {"w:pPr", {"w:pStyle", "w:keepNext", "w:keepLines", "w:pageBreakBefore", "w:framePr", "w:widowControl",
                 "w:numPr", "w:suppressLineNumbers", "w:pBdr", "w:shd", "w:tabs", "w:suppressAutoHyphens",
                 "w:kinsoku", "w:wordWrap", "w:overflowPunct", "w:topLinePunct", "w:autoSpaceDE", "w:autoSpaceDN",
                 "w:bidi", "w:adjustRightInd", "w:snapToGrid", "w:spacing", "w:ind", "w:contextualSpacing",
                 "w:mirrorIndents", "w:suppressOverlap", "w:jc", "w:textDirection", "w:textAlignment",
                 "w:textboxTightWrap", "w:outlineLvl", "w:divId", "w:cnfStyle", "w:rPr", "w:sectPr", "w:pPrChange"}},
      {"w:rPr", {"w:rStyle", "w:rFonts", "w:b", "w:bCs", "w:i", "w:iCs", "w:caps", "w:smallCaps", "w:strike",
                 "w:dstrike", "w:outline", "w:shadow", "w:emboss", "w:imprint", "w:noProof", "w:snapToGrid",
                 "w:vanish", "w:webHidden", "w:color", "w:spacing", "w:w", "w:kern", "w:position", "w:sz", "w:szCs",
                 "w:highlight", "w:u", "w:effect", "w:bdr", "w:shd", "w:fitText", "w:vertAlign", "w:rtl", "w:cs",
                 "w:em", "w:lang", "w:eastAsianLayout", "w:specVanish", "w:oMath"}},
      {"w:pBdr", {"w:top", "w:left", "w:bottom", "w:right", "w:between", "w:bar"}},
      {"w:tcBorders", {"w:top", "w:left", "w:bottom", "w:right", "w:insideH", "w:insideV", "w:tl2br", "w:tr2bl"}},
      {"w:tblPr", {"w:tblStyle", "w:tblpPr", "w:tblOverlap", "w:bidiVisual", "w:tblStyleRowBandSize",
                   "w:tblStyleColBandSize", "w:tblW", "w:jc", "w:tblCellSpacing", "w:tblInd", "w:tblBorders", "w:shd",
                   "w:tblLayout", "w:tblCellMar", "w:tblLook"}},
      {"w:tcPr", {"w:cnfStyle", "w:tcW", "w:gridSpan", "w:hMerge", "w:vMerge", "w:tcBorders", "w:shd", "w:noWrap",
                  "w:tcMar", "w:textDirection", "w:tcFitText", "w:vAlign", "w:hideMark"}},
      {"w:sectPr", {"w:headerReference", "w:footerReference", "w:footnotePr", "w:endnotePr", "w:type", "w:pgSz",
                    "w:pgMar", "w:paperSrc", "w:pgBorders", "w:lnNumType", "w:pgNumType", "w:cols", "w:formProt",
                    "w:vAlign", "w:noEndnote", "w:titlePg", "w:textDirection", "w:bidi", "w:rtlGutter", "w:docGrid",
                    "w:printerSettings"}},
  };
  return orders;
}

std::size_t rank(const std::vector<std::string_view>& order, std::string_view name) {
  auto it = std::find(order.begin(), order.end(), name);
  return it == order.end() ? order.size() : std::size_t(it - order.begin());
}

// parse_default drops the XML declaration, which is why to_bytes writes it again. A parse failure
// means the program's own data is broken, hence logic_error and not an error about the user's
// input.
pugi::xml_document parse_part(std::string_view xml) {
  pugi::xml_document d;
  const auto r = d.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) throw std::logic_error(std::string("default template: ") + r.description());
  return d;
}

struct StringWriter final : pugi::xml_writer {
  explicit StringWriter(std::string& s) : out(s) {}
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
  std::string& out;
};

// The document's XML after `out`, without a declaration.
void append_xml(std::string& out, const pugi::xml_document& d) {
  StringWriter w(out);
  // Raw format adds no indentation or line breaks. Its exact spelling matters in two places:
  // add_line_paragraphs compares the end of a written paragraph, and XmlPieces searches for the
  // written mark.
  d.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
}

std::string to_xml(const pugi::xml_document& d) {
  std::string out;
  append_xml(out, d);
  return out;
}

// Stands in the tree for a block of line paragraphs kept as text.
constexpr const char* LINES_MARK = "pennoak:lines";

// Relationship targets must be valid URIs for Word: bytes outside printable ASCII and the
// characters a URI cannot hold are percent-encoded; everything else stays as written.
std::string uri_target(std::string_view url) {
  static const char* HEX = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : url) {
    // The percent sign is not in the list, so an escaped address is not escaped twice: a%20b
    // stays, while "a b" becomes a%20b. The UTF-8 bytes C3 A9 become %C3%A9.
    if (c <= 0x20 || c >= 0x7F || std::string_view("\"<>\\^`{|}").find(char(c)) != std::string_view::npos) {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    } else {
      out += char(c);
    }
  }
  return out;
}

struct Relationship {
  std::string id, type, target;
  bool external = false;
};

// Drops an archive without writing it, for when to_bytes leaves by an exception. After a
// successful zip_close the pointer is released instead, as libzip has freed the archive by then.
struct ZipCloser {
  void operator()(zip_t* z) const { if (z) zip_discard(z); }
};

// Line paragraphs kept as text: each line of `text` is written as head + run content + tail.
struct KeptLines {
  // Newlines separate paragraphs, so a trailing one adds an empty paragraph: a, newline, b,
  // newline gives three. Empty text still gives one.
  std::string head, tail, text;
};

void append_run_xml(std::string& out, std::string_view text);

// word/document.xml piece by piece: `prefix`, then the tree's text with each mark of kept
// lines replaced by their paragraphs, so the whole text never needs to be held at once.
class XmlPieces {
 public:
  // `lines` is kept by reference and current_ points into it, so the vector must neither go away
  // nor grow while pieces are read.
  XmlPieces(std::string prefix, std::string tree, const std::vector<KeptLines>& lines)
      : prefix_(std::move(prefix)), tree_(std::move(tree)), lines_(lines) {}

  void restart() {
    prefix_done_ = false;
    at_ = from_ = 0;
    current_ = nullptr;
  }

  // Appends about `want` bytes (more by one line at most); false when nothing is left.
  bool next(std::string& out, std::size_t want) {
    const std::size_t start = out.size();
    // Each turn takes one step: the prefix, one kept line, or a stretch of tree text. Kept lines
    // are tried before the tree because at_ already stands behind their mark.
    while (out.size() - start < want) {
      if (!prefix_done_) {
        out += prefix_;
        prefix_done_ = true;
      } else if (current_) {
        const std::size_t nl = current_->text.find('\n', from_);
        out += current_->head;
        append_run_xml(out, std::string_view(current_->text).substr(from_, nl == std::string::npos ? nl : nl - from_));
        out += current_->tail;
        if (nl == std::string::npos) current_ = nullptr;
        else from_ = nl + 1;
      } else if (at_ < tree_.size()) {
        const std::size_t mark = tree_.find(MARK, at_);
        const std::size_t end = mark == std::string::npos ? tree_.size() : mark;
        // The copy ends at the next mark or when `want` is reached, whichever comes first. A mark
        // is never split between two calls, because copying stops in front of it.
        const std::size_t n = std::min(end - at_, want - (out.size() - start));
        out.append(tree_, at_, n);
        at_ += n;
        // A mark standing right at at_ copies zero bytes and is still taken here, so the loop
        // moves on. Without a mark the comparison is with npos and fails.
        if (at_ == mark) {
          const std::size_t close = tree_.find('>', mark);
          // With index 12 the substring is 12"/ and stoul stops at the quote. An index without an
          // entry makes `at` throw.
          current_ = &lines_.at(std::stoul(tree_.substr(mark + MARK.size(), close - mark - MARK.size())));
          from_ = 0;
          at_ = close + 1;
        }
      } else {
        break;
      }
    }
    return out.size() > start;
  }

  // Text in the tree cannot be mistaken for the mark, because pugixml escapes the less-than sign
  // in text and attribute values. The index must stay the mark's first attribute.
  static constexpr std::string_view MARK = "<pennoak:lines i=\"";  // LINES_MARK as written

 private:
  std::string prefix_, tree_;
  const std::vector<KeptLines>& lines_;
  bool prefix_done_ = false;
  std::size_t at_ = 0, from_ = 0;
  const KeptLines* current_ = nullptr;
};

// A libzip source that reads an XmlPieces: its size is counted by one pass first.
struct PiecesSource {
  explicit PiecesSource(XmlPieces p) : pieces(std::move(p)) {}
  XmlPieces pieces;
  // Length of all pieces together, reported on STAT; to_bytes fills it before libzip gets the
  // source.
  zip_uint64_t size = 0;
  std::string buffer;
  std::size_t taken = 0;
  zip_error_t error{};

  // libzip passes the PiecesSource back as `state`. Data moves from XmlPieces into `buffer` in
  // chunks of about 64 KiB, and from there into libzip's memory in whatever length it asks for.
  static zip_int64_t callback(void* state, void* data, zip_uint64_t length, zip_source_cmd_t command) {
    auto* s = static_cast<PiecesSource*>(state);
    switch (command) {
      case ZIP_SOURCE_OPEN:
        // Opening rewinds to the beginning, which also undoes the counting pass that left the
        // pieces at their end.
        s->pieces.restart();
        s->buffer.clear();
        s->taken = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        zip_uint64_t done = 0;
        while (done < length) {
          if (s->taken == s->buffer.size()) {
            s->buffer.clear();
            s->taken = 0;
            // With nothing left, the loop ends with what was copied so far. A READ that copied
            // nothing returns 0, which tells libzip that the data has ended.
            if (!s->pieces.next(s->buffer, 1 << 16)) break;
          }
          const std::size_t n = std::min<std::size_t>(length - done, s->buffer.size() - s->taken);
          std::memcpy(static_cast<char*>(data) + done, s->buffer.data() + s->taken, n);
          s->taken += n;
          done += n;
        }
        return static_cast<zip_int64_t>(done);
      }
      // Nothing is freed here, since the unique_ptr in to_bytes owns the object.
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        st->size = s->size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&s->error, data, length);
      case ZIP_SOURCE_SUPPORTS:
        return ZIP_SOURCE_SUPPORTS_READABLE;
      default:
        zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }
};

}  // namespace

// The state behind a Document. It lives on the heap, so the handles in body and last_section stay
// valid when the Document is moved. The four relationships listed here take the first four ids.
struct Document::Parts {
  pugi::xml_document document = parse_part(default_template::DOCUMENT);
  pugi::xml_document styles = parse_part(default_template::STYLES);
  pugi::xml_document core = parse_part(default_template::CORE);
  std::vector<Relationship> rels = {
      {"rId1", std::string(REL_BASE) + "styles", "styles.xml"},
      {"rId2", std::string(REL_BASE) + "numbering", "numbering.xml"},
      {"rId3", std::string(REL_BASE) + "settings", "settings.xml"},
      {"rId4", std::string(REL_BASE) + "fontTable", "fontTable.xml"},
  };
  std::unordered_map<std::string, std::string> hyperlinks;  // target -> id
  // The key is the picture's whole content, so equal pictures share one part. The bytes are held
  // here and again in `media`.
  std::unordered_map<std::string, std::string> pictures;    // bytes -> id
  std::vector<std::pair<std::string, std::string>> media;   // part name, bytes
  std::map<std::string, std::string> image_types;           // extension -> content type
  int next_picture = 1;
  std::vector<KeptLines> lines;
  pugi::xml_node body;
  pugi::xml_node last_section;

  std::string new_rel(std::string type, std::string target, bool external) {
    // Ids follow the length of the list: after the four built-in entries comes rId5. Removing an
    // entry from rels would let a later id repeat an earlier one.
    std::string id = "rId" + std::to_string(rels.size() + 1);
    rels.push_back({id, std::move(type), std::move(target), external});
    return id;
  }
};

// An inch is 1440 twips or 2.54 cm, so 2 cm is 1133.86, rounded to 1134.
int twips_from_cm(double cm) { return static_cast<int>(std::lround(cm * 1440.0 / 2.54)); }

// Returns the named property, made at its schema place if missing: before the first child of
// higher rank. Adding w:color (18) to a w:rPr that holds w:b (2) and w:sz (23) puts it between
// them. An existing property comes back with its attributes, so appending to it could duplicate
// them.
pugi::xml_node property(pugi::xml_node props, const char* name) {
  if (pugi::xml_node existing = props.child(name)) return existing;
  const auto& orders = schema_orders();
  auto order = orders.find(props.name());
  if (order == orders.end()) return props.append_child(name);
  const std::size_t mine = rank(order->second, name);
  for (pugi::xml_node c = props.first_child(); c; c = c.next_sibling())
    if (rank(order->second, c.name()) > mine) return props.insert_child_before(name, c);
  return props.append_child(name);
}

// Gives an empty property even where one existed. The new node is put at the old one's place
// before that is removed, which keeps the order; handles to the old node are dead afterwards.
pugi::xml_node replace_property(pugi::xml_node props, const char* name) {
  if (pugi::xml_node old = props.child(name)) {
    pugi::xml_node fresh = props.insert_child_before(name, old);
    props.remove_child(old);
    return fresh;
  }
  return property(props, name);
}

// The property element has to come first in its parent, hence prepend_child. Names other than the
// four tested get w:tcPr, so apart from those only w:tc should be passed.
pugi::xml_node properties(pugi::xml_node element) {
  const std::string_view n = element.name();
  const char* name = n == "w:p" ? "w:pPr" : n == "w:r" ? "w:rPr" : n == "w:tbl" ? "w:tblPr" : n == "w:tr" ? "w:trPr" : "w:tcPr";
  if (pugi::xml_node existing = element.child(name)) return existing;
  return element.prepend_child(name);
}

// An existing w:val is overwritten, so setting it twice leaves one attribute. The std::string copy
// supplies the terminating zero that a string_view may lack.
void set_val(pugi::xml_node props, const char* name, std::string_view value) {
  pugi::xml_node p = property(props, name);
  pugi::xml_attribute a = p.attribute("w:val");
  if (!a) a = p.append_attribute("w:val");
  a.set_value(std::string(value).c_str());
}

Document::Document() : p_(std::make_unique<Parts>()) {
  p_->body = p_->document.document_element().child("w:body");
  // Taken by position, not by name: the template's body must end in its section properties,
  // because later blocks are inserted before this node.
  p_->last_section = p_->body.last_child();
}
// Defaulted here because the unique_ptr needs Parts as a complete type. A moved-from Document has
// no Parts left, so it may only be assigned to or destroyed.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;
Document::~Document() = default;

pugi::xml_node Document::body() const { return p_->body; }

std::vector<pugi::xml_node> Document::blocks() const {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c = p_->body.first_child(); c; c = c.next_sibling())
    if (c != p_->last_section) out.push_back(c);
  return out;
}

std::string Document::xml_safe(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = s[i];
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') continue;
    // U+FFFE and U+FFFF, which XML 1.0 forbids, are EF BF BE and EF BF BF; clearing the lowest bit
    // matches both. U+FFFD ends in BD, becomes BC and is kept.
    if (c == 0xEF && i + 2 < s.size() && (unsigned char)s[i + 1] == 0xBF && ((unsigned char)s[i + 2] & 0xFE) == 0xBE) {
      i += 2;
      continue;
    }
    out += char(c);
  }
  return out;
}

// New blocks go before the closing section, which must stay last in the body. An empty style name
// leaves out w:pStyle.
pugi::xml_node Document::add_paragraph(std::string_view style) {
  pugi::xml_node p = p_->last_section ? p_->body.insert_child_before("w:p", p_->last_section) : p_->body.append_child("w:p");
  if (!style.empty()) set_style(p, style);
  return p;
}

// Searches by the w:name of the style but stores its w:styleId, which is what w:pStyle refers to.
// An unknown name throws before the paragraph is changed.
void Document::set_style(pugi::xml_node paragraph, std::string_view name) {
  pugi::xml_node s = style(name);
  if (!s) throw Refusal("文書の雛形にスタイル「" + std::string(name) + "」がありません。");
  set_val(properties(paragraph), "w:pStyle", s.attribute("w:styleId").value());
}

namespace {

// The content of a run of `clean` text in order: text pieces (`preserve` when their spaces
// must be kept), tabs and line breaks.
template <class Piece, class Mark>
void run_pieces(std::string_view clean, Piece piece, Mark mark) {
  // Tabs and line ends split the text and never appear in a piece. "a", tab, "b  c" gives piece a,
  // mark w:tab, then a piece with `preserve` set for its double space. CR and LF each make a
  // break, so a CR LF pair gives two.
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    if (end <= start) return;
    const std::string_view t = clean.substr(start, end - start);
    piece(t, t.front() == ' ' || t.back() == ' ' || t.find("  ") != std::string_view::npos);
  };
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const char c = clean[i];
    if (c != '\t' && c != '\n' && c != '\r') continue;
    flush(i);
    mark(c == '\t' ? "w:tab" : "w:br");
    start = i + 1;
  }
  flush(clean.size());
}

// The run content of `text` as XML text, as the element tree of add_run would be written.
void append_run_xml(std::string& out, std::string_view text) {
  // Has to write what pugixml writes for the nodes add_run builds, or kept lines would differ from
  // ordinary runs. Quotes need no escape in element text, unlike the three characters below.
  const std::string clean = Document::xml_safe(text);
  run_pieces(
      clean,
      [&](std::string_view t, bool preserve) {
        out += preserve ? "<w:t xml:space=\"preserve\">" : "<w:t>";
        for (const char c : t) {
          if (c == '&') out += "&amp;";
          else if (c == '<') out += "&lt;";
          else if (c == '>') out += "&gt;";
          else out += c;
        }
        out += "</w:t>";
      },
      [&](const char* name) { out += std::string("<") + name + "/>"; });
}

}  // namespace

// Run properties can still be added to the returned node: properties() puts them in front of the
// text, where the schema wants them.
pugi::xml_node Document::add_run(pugi::xml_node parent, std::string_view text) {
  pugi::xml_node r = parent.append_child("w:r");
  const std::string clean = xml_safe(text);
  run_pieces(
      clean,
      [&](std::string_view piece, bool preserve) {
        pugi::xml_node t = r.append_child("w:t");
        if (preserve) t.append_attribute("xml:space") = "preserve";
        t.text().set(std::string(piece).c_str());
      },
      [&](const char* name) { r.append_child(name); });
  return r;
}

// Turns `model`, a formatted paragraph, into a mark plus stored text for XmlPieces. The model is
// written out once and cut into head and tail, so a line costs no nodes in the tree. The handle
// passed in is invalid afterwards.
void Document::add_line_paragraphs(pugi::xml_node model, std::string text) {
  // The model written out is "<w:p>...<w:r><w:rPr>...</w:rPr></w:r></w:p>": each line goes
  // before its last "</w:r></w:p>".
  pugi::xml_document one;
  one.append_copy(model);
  std::string xml = to_xml(one);
  constexpr std::string_view tail = "</w:r></w:p>", bare = "<w:r/></w:p>";
  // An empty run is written as one self-closing tag, which has to be opened to take text;
  // otherwise the closing tags are cut off. Either way the head ends inside the run and the same
  // tail fits.
  if (xml.ends_with(bare)) xml.replace(xml.size() - bare.size(), bare.size(), "<w:r>");
  else if (xml.ends_with(tail)) xml.resize(xml.size() - tail.size());
  else throw std::logic_error("add_line_paragraphs: the model must end in a run");
  pugi::xml_node mark = model.parent().insert_child_before(LINES_MARK, model);
  mark.append_attribute("i") = static_cast<unsigned long long>(p_->lines.size());
  model.parent().remove_child(model);
  p_->lines.push_back({std::move(xml), std::string(tail), std::move(text)});
}

void Document::remove(pugi::xml_node element) { element.parent().remove_child(element); }

pugi::xml_node Document::style(std::string_view name, std::string_view type) const {
  const std::string want = text::lower_ascii(name);
  for (pugi::xml_node s : p_->styles.document_element().children("w:style")) {
    if (type != s.attribute("w:type").value()) continue;
    if (text::lower_ascii(s.child("w:name").attribute("w:val").value()) == want) return s;
  }
  return {};
}

bool Document::has_style(std::string_view name, std::string_view type) const { return bool(style(name, type)); }

// An inner section sits in the w:pPr of its last paragraph, the final one directly in the body, so
// the result is in document order.
std::vector<pugi::xml_node> Document::sections() const {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c = p_->body.first_child(); c; c = c.next_sibling()) {
    if (pugi::xml_node s = c.child("w:pPr").child("w:sectPr")) out.push_back(s);
  }
  if (p_->last_section) out.push_back(p_->last_section);
  return out;
}

// Page width less the side margins of the closing section, in twips. Missing attributes count as
// 21 cm paper and 2 cm margins: 11906 - 1134 - 1134 = 9638. The result is at least 1, even with
// margins wider than the page.
int Document::text_width() const {
  const pugi::xml_node s = p_->last_section;
  const int w = s.child("w:pgSz").attribute("w:w").as_int(11906);
  const pugi::xml_node m = s.child("w:pgMar");
  return std::max(1, w - m.attribute("w:left").as_int(1134) - m.attribute("w:right").as_int(1134));
}

std::string Document::hyperlink_relationship(std::string_view url) {
  const std::string target = uri_target(xml_safe(url));
  auto it = p_->hyperlinks.find(target);
  if (it != p_->hyperlinks.end()) return it->second;
  const std::string id = p_->new_rel(REL_HYPERLINK, target, true);
  p_->hyperlinks.emplace(target, id);
  return id;
}

// Checks the bytes first, so a bad picture throws before the document changes. New bytes are
// registered as a part, known ones reuse its id; then the inline drawing is built in `run`.
pugi::xml_node Document::add_picture(pugi::xml_node run, std::string bytes) {
  const auto info = image_info(bytes);
  if (!info) throw ImageError("unsupported or damaged picture");
  std::string id;
  auto known = p_->pictures.find(bytes);
  if (known != p_->pictures.end()) {
    id = known->second;
  } else {
    const std::string part = "media/image" + std::to_string(p_->media.size() + 1) + "." + info->ext;
    id = p_->new_rel(REL_IMAGE, part, false);
    p_->image_types[info->ext] = info->content_type;
    // Copies the bytes into the map, which has to happen before the next line moves them away.
    p_->pictures.emplace(bytes, id);
    p_->media.emplace_back("word/" + part, std::move(bytes));
  }
  const int n = p_->next_picture++;
  // Pixels over dpi are inches: 192 pixels at 96 dpi give 2 * EMU_PER_INCH. The cast cuts off
  // fractions, and a result below 1 is raised to 1 at the end.
  const auto cx = static_cast<std::int64_t>(info->width * EMU_PER_INCH / info->dpi_x);
  const auto cy = static_cast<std::int64_t>(info->height * EMU_PER_INCH / info->dpi_y);
  const std::string name = "Picture " + std::to_string(n);

  // The prefixes a and pic are declared on nodes below, but wp and r are not, so the template's
  // root has to declare them.
  pugi::xml_node inl = run.append_child("w:drawing").append_child("wp:inline");
  for (const char* a : {"distT", "distB", "distL", "distR"}) inl.append_attribute(a) = 0;
  // Added empty to hold its place in the element order; set_picture_size fills it and a:ext at the
  // end.
  inl.append_child("wp:extent");
  pugi::xml_node doc_pr = inl.append_child("wp:docPr");
  doc_pr.append_attribute("id") = n;
  doc_pr.append_attribute("name") = name.c_str();
  pugi::xml_node locks = inl.append_child("wp:cNvGraphicFramePr").append_child("a:graphicFrameLocks");
  locks.append_attribute("xmlns:a") = DRAWING_NS;
  locks.append_attribute("noChangeAspect") = 1;
  pugi::xml_node graphic = inl.append_child("a:graphic");
  graphic.append_attribute("xmlns:a") = DRAWING_NS;
  pugi::xml_node data = graphic.append_child("a:graphicData");
  data.append_attribute("uri") = PICTURE_URI;
  pugi::xml_node pic = data.append_child("pic:pic");
  pic.append_attribute("xmlns:pic") = PICTURE_URI;
  pugi::xml_node nv = pic.append_child("pic:nvPicPr");
  pugi::xml_node cnv = nv.append_child("pic:cNvPr");
  cnv.append_attribute("id") = 0;
  cnv.append_attribute("name") = ("image" + std::to_string(n) + "." + info->ext).c_str();
  nv.append_child("pic:cNvPicPr");
  pugi::xml_node fill = pic.append_child("pic:blipFill");
  fill.append_child("a:blip").append_attribute("r:embed") = id.c_str();
  fill.append_child("a:stretch").append_child("a:fillRect");
  pugi::xml_node sp = pic.append_child("pic:spPr");
  pugi::xml_node xfrm = sp.append_child("a:xfrm");
  pugi::xml_node off = xfrm.append_child("a:off");
  off.append_attribute("x") = 0;
  off.append_attribute("y") = 0;
  xfrm.append_child("a:ext");
  pugi::xml_node geom = sp.append_child("a:prstGeom");
  geom.append_attribute("prst") = "rect";
  geom.append_child("a:avLst");
  set_picture_size(inl, std::max<std::int64_t>(cx, 1), std::max<std::int64_t>(cy, 1));
  return inl;
}

std::int64_t Document::picture_width(pugi::xml_node inl) { return inl.child("wp:extent").attribute("cx").as_llong(); }
std::int64_t Document::picture_height(pugi::xml_node inl) { return inl.child("wp:extent").attribute("cy").as_llong(); }

// The size is stored twice, in the inline's extent and in the picture's own transform, and both
// must agree. Old attributes are removed first, so a second call replaces them instead of adding
// duplicates.
void Document::set_picture_size(pugi::xml_node inl, std::int64_t cx, std::int64_t cy) {
  pugi::xml_node ext = inl.child("a:graphic").child("a:graphicData").child("pic:pic").child("pic:spPr").child("a:xfrm").child("a:ext");
  for (pugi::xml_node e : {inl.child("wp:extent"), ext}) {
    e.remove_attributes();
    e.append_attribute("cx") = static_cast<long long>(cx);
    e.append_attribute("cy") = static_cast<long long>(cy);
  }
}

pugi::xml_node Document::add_table(int rows, int cols, int width, std::string_view style) {
  pugi::xml_node tbl = p_->last_section ? p_->body.insert_child_before("w:tbl", p_->last_section) : p_->body.append_child("w:tbl");
  pugi::xml_node pr = properties(tbl);
  if (!style.empty()) {
    // Unlike in set_style, an unknown name is no error here: the table just gets no w:tblStyle.
    if (pugi::xml_node s = this->style(style, "table")) set_val(pr, "w:tblStyle", s.attribute("w:styleId").value());
  }
  pugi::xml_node w = property(pr, "w:tblW");
  w.append_attribute("w:w") = width;
  w.append_attribute("w:type") = "dxa";
  pugi::xml_node look = property(pr, "w:tblLook");
  look.append_attribute("w:val") = "04A0";
  look.append_attribute("w:firstRow") = 1;
  look.append_attribute("w:lastRow") = 0;
  look.append_attribute("w:firstColumn") = 1;
  look.append_attribute("w:lastColumn") = 0;
  look.append_attribute("w:noHBand") = 0;
  look.append_attribute("w:noVBand") = 1;
  // Whole twips only: 9638 over 4 columns gives 2409 each and leaves 2 unused. The inner max
  // avoids a division by zero columns.
  const int col_width = std::max(1, width / std::max(1, cols));
  pugi::xml_node grid = tbl.append_child("w:tblGrid");
  for (int c = 0; c < cols; ++c) grid.append_child("w:gridCol").append_attribute("w:w") = col_width;
  for (int r = 0; r < rows; ++r) {
    pugi::xml_node tr = tbl.append_child("w:tr");
    for (int c = 0; c < cols; ++c) {
      pugi::xml_node tc = tr.append_child("w:tc");
      pugi::xml_node tcw = property(properties(tc), "w:tcW");
      tcw.append_attribute("w:w") = col_width;
      tcw.append_attribute("w:type") = "dxa";
      // The schema wants a cell to end in a paragraph, so an empty cell needs one too.
      tc.append_child("w:p");
    }
  }
  return tbl;
}

// Looks at direct children only, so the cells of a nested table are not mixed in. A cell that
// spans columns is one entry, so rows can differ in length.
std::vector<std::vector<pugi::xml_node>> Document::cells(pugi::xml_node table) {
  std::vector<std::vector<pugi::xml_node>> out;
  for (pugi::xml_node tr : table.children("w:tr")) {
    auto& row = out.emplace_back();
    for (pugi::xml_node tc : tr.children("w:tc")) row.push_back(tc);
  }
  return out;
}

void Document::set_title(std::string_view title) {
  pugi::xml_node root = p_->core.document_element();
  pugi::xml_node t = root.child("dc:title");
  if (!t) t = root.append_child("dc:title");
  t.text().set(xml_safe(title).c_str());
}

std::string Document::title() const { return p_->core.document_element().child("dc:title").text().get(); }

std::string Document::styles_xml() const { return to_xml(p_->styles); }

std::string Document::document_xml() const {
  XmlPieces pieces("", to_xml(p_->document), p_->lines);
  std::string out;
  while (pieces.next(out, std::size_t(1) << 20)) {
  }
  return out;
}

// Prepares the strings and the body source, opens an archive on a memory buffer, adds the entries
// and lets zip_close compress them into it; then the buffer is read back. Failures reported by
// libzip become runtime_error.
std::string Document::to_bytes() const {
  std::string types =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      "\n"
      R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
      R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
      R"(<Default Extension="xml" ContentType="application/xml"/>)";
  for (const auto& [ext, type] : p_->image_types)
    types += "<Default Extension=\"" + ext + "\" ContentType=\"" + type + "\"/>";
  const std::string wml = "application/vnd.openxmlformats-officedocument.wordprocessingml.";
  // These names must match the entries of `parts` below: a part added there needs its content type
  // here.
  types += "<Override PartName=\"/word/document.xml\" ContentType=\"" + wml + "document.main+xml\"/>"
           "<Override PartName=\"/word/styles.xml\" ContentType=\"" + wml + "styles+xml\"/>"
           "<Override PartName=\"/word/numbering.xml\" ContentType=\"" + wml + "numbering+xml\"/>"
           "<Override PartName=\"/word/settings.xml\" ContentType=\"" + wml + "settings+xml\"/>"
           "<Override PartName=\"/word/fontTable.xml\" ContentType=\"" + wml + "fontTable+xml\"/>"
           "<Override PartName=\"/docProps/core.xml\" ContentType=\"application/vnd.openxmlformats-package.core-properties+xml\"/>"
           "<Override PartName=\"/docProps/app.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.extended-properties+xml\"/>"
           "</Types>";
  const std::string package_rels =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      "\n"
      R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
      R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>)"
      R"(<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties" Target="docProps/core.xml"/>)"
      R"(<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/extended-properties" Target="docProps/app.xml"/>)"
      "</Relationships>";
  pugi::xml_document rels;
  pugi::xml_node root = rels.append_child("Relationships");
  root.append_attribute("xmlns") = "http://schemas.openxmlformats.org/package/2006/relationships";
  for (const Relationship& r : p_->rels) {
    pugi::xml_node e = root.append_child("Relationship");
    e.append_attribute("Id") = r.id.c_str();
    e.append_attribute("Type") = r.type.c_str();
    e.append_attribute("Target") = r.target.c_str();
    if (r.external) e.append_attribute("TargetMode") = "External";
  }
  auto with_declaration = [](const pugi::xml_document& d) {
    return std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") + "\n" + to_xml(d);
  };
  // Every entry's bytes stay alive until the archive is closed.
  std::vector<std::pair<std::string, std::string>> parts = {
      {"[Content_Types].xml", types},
      {"_rels/.rels", package_rels},
      {"word/document.xml", ""},  // streamed below
      {"word/_rels/document.xml.rels", with_declaration(rels)},
      {"word/styles.xml", with_declaration(p_->styles)},
      {"word/numbering.xml", std::string(default_template::NUMBERING)},
      {"word/settings.xml", std::string(default_template::SETTINGS)},
      {"word/fontTable.xml", std::string(default_template::FONT_TABLE)},
      {"docProps/core.xml", with_declaration(p_->core)},
      {"docProps/app.xml", std::string(default_template::APP)},
  };

  // Declared before the archive, so when an exception unwinds, the archive is discarded first,
  // while the source it may still use exists. libzip keeps a raw pointer to the object, which
  // therefore must not move.
  auto document = std::make_unique<PiecesSource>(
      XmlPieces(std::string(R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)") + "\n", to_xml(p_->document),
                p_->lines));
  zip_error_init(&document->error);
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!buffer) throw std::runtime_error(zip_error_strerror(&err));
  // The opened archive takes over one reference; this second one keeps the buffer readable after
  // zip_close.
  zip_source_keep(buffer);
  std::unique_ptr<zip_t, ZipCloser> z(zip_open_from_source(buffer, ZIP_TRUNCATE, &err));
  if (!z) {
    zip_source_free(buffer);
    throw std::runtime_error(zip_error_strerror(&err));
  }
  auto add = [&](const std::string& name, const std::string& bytes, bool store) {
    zip_source_t* src = zip_source_buffer(z.get(), bytes.data(), bytes.size(), 0);
    const zip_int64_t index = src ? zip_file_add(z.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    if (index < 0) {
      // A successful zip_file_add hands the source to the archive, so it is ours to free only
      // after a failure.
      if (src) zip_source_free(src);
      throw std::runtime_error(zip_strerror(z.get()));
    }
    // Pictures are compressed already.
    if (store) zip_set_file_compression(z.get(), zip_uint64_t(index), ZIP_CM_STORE, 0);
  };
  try {
    for (const auto& [name, bytes] : parts) {
      if (name != "word/document.xml") {
        add(name, bytes, false);
        continue;
      }
      // The body is written out while it is compressed: a document of a million code lines
      // is never held as one text.
      PiecesSource& body = *document;
      std::string piece;
      // A counting pass: the body is produced once just to learn its length and again while it is
      // compressed. That doubles the work but keeps only one piece in memory at a time.
      while (body.pieces.next(piece, 1 << 20)) {
        body.size += piece.size();
        piece.clear();
      }
      zip_source_t* src = zip_source_function(z.get(), PiecesSource::callback, &body);
      const zip_int64_t index = src ? zip_file_add(z.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
      if (index < 0) {
        if (src) zip_source_free(src);
        throw std::runtime_error(zip_strerror(z.get()));
      }
    }
    for (const auto& [name, bytes] : p_->media) add(name, bytes, name.ends_with(".png") || name.ends_with(".jpeg") || name.ends_with(".gif"));
    if (zip_close(z.get()) != 0) throw std::runtime_error(zip_strerror(z.get()));
    // zip_close has freed the archive, so ZipCloser must not see the pointer again.
    z.release();
  } catch (...) {
    // Gives back our own reference; the archive's goes when `z` is discarded during unwinding.
    zip_source_free(buffer);
    throw;
  }
  std::string out;
  zip_stat_t st;
  if (zip_source_stat(buffer, &st) != 0 || zip_source_open(buffer) != 0) {
    zip_source_free(buffer);
    throw std::runtime_error("cannot read the package back");
  }
  out.resize(st.size);
  const zip_int64_t got = zip_source_read(buffer, out.data(), st.size);
  zip_source_close(buffer);
  zip_source_free(buffer);
  // A short read counts as a failure, so a truncated package is not returned.
  if (got < 0 || zip_uint64_t(got) != st.size) throw std::runtime_error("cannot read the package back");
  return out;
}

// The package is complete before the path is looked at, so an error while packing leaves an
// existing file untouched.
void Document::save(const std::string& path) const {
  const std::string bytes = to_bytes();
  auto fail = [&](int code) { throw SaveError(code, FsError::from_errno(code, path).what()); };
  if (path.empty()) fail(ENOENT);
  // Asked first, so that a file the user may not write is refused rather than replaced.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) fail(EISDIR);
    // Only a regular file is opened to ask: a FIFO would wait for a reader, and the write
    // below refuses anything that is not a regular file with its own message.
    if (S_ISREG(st.st_mode)) {
      // Opened without O_TRUNC and closed at once, so this tests the permission and leaves the
      // content as it is.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
      if (fd < 0) fail(errno);
      ::close(fd);
    }
  } else if (errno == ENOENT) {
    const std::string folder = files::parent(files::absolute(path));
    // Only a refused permission ends here; other trouble, such as a missing folder, is left for
    // the write to report.
    if (::access(folder.c_str(), W_OK | X_OK) != 0 && (errno == EACCES || errno == EPERM)) fail(errno);
  }
  try {
    files::write_file_atomic(path, bytes);
  } catch (const FsError& e) {
    throw SaveError(0, e.what());
  }
}

}  // namespace pennoak::docx
