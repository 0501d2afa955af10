#pragma once
// A tag-level scanner for package parts that are rewritten without being parsed into a tree:
// the bytes between the tags we change are copied as they stand, so a 30 MB sheet part is
// patched in one pass with little memory. Only for well-formed XML (parts a reader opened).
#include <cstddef>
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

}  // namespace pennoak::sheets::xml
