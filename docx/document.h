#pragma once
// The .docx writer: a WordprocessingML package started from our default template, with
// direct access to its XML (pugixml nodes in the "w:" namespace). Properties are inserted
// in the order the schema prescribes, so Word opens every file without a repair.
#include <pugixml.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/failure.h"

namespace pennoak::docx {

inline constexpr std::int64_t EMU_PER_INCH = 914400;
inline constexpr std::int64_t EMU_PER_CM = 360000;
// Twentieths of a point, the unit of page, indent and spacing measures.
int twips_from_cm(double cm);
inline int twips_from_pt(double pt) { return static_cast<int>(pt * 20 + 0.5); }

// A picture that cannot be embedded: another format, or a damaged header.
class ImageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A save that failed; `code` is the system's error number.
class SaveError : public FsError {
 public:
  SaveError(int code, const std::string& text) : FsError(text), code(code) {}
  int code;
};

// The child `name` of a property element (w:pPr, w:rPr, w:tblPr, w:tcPr, w:pBdr,
// w:tcBorders, w:sectPr ...), created at the place the schema gives it when missing.
pugi::xml_node property(pugi::xml_node props, const char* name);
// The property element of a paragraph, run, table, row or cell, created first when missing.
pugi::xml_node properties(pugi::xml_node element);
// Replaces the child `name` by a fresh empty one at its schema place (borders, shading).
pugi::xml_node replace_property(pugi::xml_node props, const char* name);
// w:val of the property child.
void set_val(pugi::xml_node props, const char* name, std::string_view value);

class Document {
 public:
  Document();  // a new document from the default template
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  ~Document();

  pugi::xml_node body() const;
  // Block-level children of the body (paragraphs and tables), before the final section.
  std::vector<pugi::xml_node> blocks() const;
  // Removes characters XML cannot carry (control characters other than tab, line feed and
  // carriage return; U+FFFE, U+FFFF). `text` must be valid UTF-8.
  static std::string xml_safe(std::string_view text);
  // A new paragraph at the end of the body; `style` is a style name ("" for none). Throws
  // Refusal when the template has no such paragraph style.
  pugi::xml_node add_paragraph(std::string_view style = {});
  void set_style(pugi::xml_node paragraph, std::string_view style);
  // A run with text at the end of `parent` (a paragraph or hyperlink): a tab becomes a tab
  // element, a line feed or carriage return a line break.
  static pugi::xml_node add_run(pugi::xml_node parent, std::string_view text);
  static void remove(pugi::xml_node element);
  // Paragraphs in place of `model`, one per line of `text` (split at line feeds), each a copy
  // of `model` (a paragraph ending in a run without content) whose run holds the line as
  // add_run would. They are kept as text until the document is written, so a block of a
  // million lines costs its XML and no elements per line.
  void add_line_paragraphs(pugi::xml_node model, std::string text);

  // Styles by their name ("Heading 1", "List Bullet 2"), case as Word shows it.
  bool has_style(std::string_view name, std::string_view type = "paragraph") const;
  // The w:style element; an empty node when there is none.
  pugi::xml_node style(std::string_view name, std::string_view type = "paragraph") const;
  std::vector<pugi::xml_node> sections() const;
  // Text width of the last section in twips (page width less the side margins).
  int text_width() const;

  // The relationship id of an external hyperlink to `url`, one per distinct target.
  std::string hyperlink_relationship(std::string_view url);
  // An inline picture in `run`; the bytes must be PNG, JPEG, GIF, BMP or TIFF (ImageError
  // otherwise). Natural size from the pixel size and recorded resolution. Returns the
  // wp:inline element.
  pugi::xml_node add_picture(pugi::xml_node run, std::string bytes);
  static std::int64_t picture_width(pugi::xml_node inline_picture);
  static std::int64_t picture_height(pugi::xml_node inline_picture);
  static void set_picture_size(pugi::xml_node inline_picture, std::int64_t cx, std::int64_t cy);

  // A table of empty cells (one empty paragraph each) at the end of the body, equal
  // columns spanning `width` twips, style `style` when the template has it.
  pugi::xml_node add_table(int rows, int cols, int width, std::string_view style = {});
  // The table's cells, row by row.
  static std::vector<std::vector<pugi::xml_node>> cells(pugi::xml_node table);

  void set_title(std::string_view title);
  std::string title() const;

  // The whole package as bytes.
  std::string to_bytes() const;
  // Writes the package to `path`, replacing any file there in one step. Throws SaveError.
  void save(const std::string& path) const;

  // The parts as XML text, for tests.
  std::string document_xml() const;
  std::string styles_xml() const;

 private:
  struct Parts;
  std::unique_ptr<Parts> p_;
};

}  // namespace pennoak::docx
