#pragma once
// A tag-level scanner for package parts that are rewritten without being parsed into a tree:
// the bytes between the tags we change are copied as they stand, so a 30 MB sheet part is
// patched in one pass with little memory. Only for well-formed XML (parts a reader opened).
// Pull below reads parts with the same speed and checks them as it goes.
#include <cstddef>
#include <cstdint>
#include <vector>
#include <optional>
#include <string>
#include <string_view>

namespace pennoak::sheets::xml {

struct Tag {
  enum Kind { open, close, empty, other };  // other: comment, processing instruction, CDATA, DTD
  Kind kind = other;
  std::size_t begin = 0;  // offset of "<"
  std::size_t end = 0;    // offset after ">"
  std::string_view qname;
  std::string_view local() const;
  std::string_view text(std::string_view xml) const { return xml.substr(begin, end - begin); }
};

// The next tag at or after `pos`; nullopt when none is left (or the rest is cut off).
std::optional<Tag> next_tag(std::string_view xml, std::size_t pos);
// The offset after the element that starts with `start` (its matching close tag, or the
// empty tag itself); npos when the part ends first.
std::size_t element_end(std::string_view xml, const Tag& start);

// An attribute of a start or empty tag by qualified name, still escaped; nullopt when absent.
std::optional<std::string_view> attr(std::string_view tag, std::string_view qname);
// The first attribute whose local name is `local` and that carries a prefix ("r:id").
std::optional<std::string_view> prefixed_attr(std::string_view tag, std::string_view local);
// The tag with the attribute removed, or set to `value` (escaped here); a new attribute goes
// after the existing ones.
std::string without_attr(std::string_view tag, std::string_view qname);
std::string without_prefixed_attr(std::string_view tag, std::string_view local);
std::string with_attr(std::string_view tag, std::string_view qname, std::string_view value);

std::string escape(std::string_view s);       // &, <, >, " for text and attribute values
std::string unescape(std::string_view s);     // the five entities and character references

// A pull scanner for reading whole parts fast: bytes go in by feed() in pieces of any size,
// events come out of next() as views into the scanner's buffer, valid until the next call.
// It checks what makes a document well-formed (one root, matching tags, attribute syntax,
// no repeated attribute, UTF-8 and XML characters, known references) and throws Malformed
// where it is not; a document type declaration throws Doctype, so no entity is ever
// declared. Only UTF-8 documents: see declares_utf8().
struct Malformed {
  std::uint64_t offset;  // bytes into the part
  std::string what;
};
struct Doctype {};

struct Attr {
  std::string_view name;   // qualified
  std::string_view value;  // still escaped; attr_value() gives the text
  bool plain = true;       // holds no reference and no tab, CR or LF
};

struct Event {
  enum Kind { start, end, text, need_more, done };
  Kind kind = done;
  std::string_view name;           // start, end: the qualified name
  const Attr* attrs = nullptr;     // start
  std::size_t attr_count = 0;
  std::string_view raw;            // text: a piece of character data, never empty
  bool plain = true;               // text: no reference, no CR (append as is)
  bool cdata = false;              // text from a CDATA section (only CR to normalise)
  std::string_view local() const;
  std::string_view attr(std::string_view local_name) const;  // by local name, still escaped
};

class Pull {
 public:
  Pull();
  // The next piece of the part; `last` when no more follows.
  void feed(const char* p, std::size_t n, bool last);
  // need_more: feed the next piece. done: the document ended well.
  Event next();
  std::uint64_t offset() const { return consumed_ + static_cast<std::uint64_t>(pos_ - begin_); }

 private:
  [[noreturn]] void fail(const char* at, std::string what) const;
  // Keeps [at, end) for later; true when the piece is used up (feed the next one), false
  // when the window now holds more of it.
  bool hold(const char* at);
  void take_rest();
  bool at_end() const { return last_ && rest_size_ == 0; }
  bool scan_start(const char* at, Event& e);  // false: incomplete
  bool scan_end(const char* at, Event& e);
  bool scan_other(const char* at, Event& e, bool& produced);
  void check_text_refs(const char* b, const char* e) const;
  void validate(const char* p, std::size_t n);

  std::string carry_;            // a token cut by the end of a piece, and what follows it
  const char* rest_ = nullptr;   // the part of the current piece not yet in the window
  std::size_t rest_size_ = 0;
  const char* begin_ = nullptr;  // the window being scanned
  const char* pos_ = nullptr;
  const char* end_ = nullptr;
  std::uint64_t consumed_ = 0;   // part offset of begin_
  bool last_ = false;
  bool bom_checked_ = false;
  bool started_ = false;         // past the XML declaration's place
  bool root_seen_ = false;
  bool pending_end_ = false;     // an empty tag's end event is due
  std::string_view pending_name_;
  bool in_cdata_ = false;
  std::string names_;            // open element names, back to back
  std::vector<std::uint32_t> name_starts_;
  std::vector<Attr> attrs_;
  unsigned char utf8_[4] = {};   // a character cut by the end of a piece
  std::size_t utf8_have_ = 0;
  std::uint64_t validated_ = 0;
};

// False for a head of a part that is UTF-16 or declares another encoding (read those with
// a general parser).
bool declares_utf8(std::string_view head);
// Character data of a text event appended to `out`: references decoded, CR LF and CR as LF.
void append_text(std::string& out, const Event& e);
// An attribute's value with references decoded and white space normalised.
std::string attr_value(const Attr& a);

}  // namespace pennoak::sheets::xml
