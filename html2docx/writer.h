#pragma once
// The Word document writer: rebuilds the preview's HTML tree as WordprocessingML, so that
// headings, lists and tables in Word follow what the preview shows.
#include <pugixml.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docx/document.h"
#include "html2docx/html_tree.h"

namespace pennoak::html2docx {

inline constexpr const char* BODY_FONT = "Yu Gothic";
inline constexpr const char* MONO_FONT = "Consolas";
inline constexpr const char* MONO_EA = "MS Gothic";
inline constexpr double BODY_SIZE = 10.5;  // pt
inline constexpr double CODE_SIZE = 9.5;
inline constexpr double MAX_WIDTH_CM = 16.0;
inline constexpr const char* CODE_SHADE = "F2F4F7";
inline constexpr const char* HEAD_SHADE = "EDF1F5";
inline constexpr const char* LINK_COLOR = "1A3A63";
inline constexpr const char* CODE_COLOR = "8A3030";
inline constexpr const char* QUOTE_COLOR = "3D4650";
// Nesting deeper than this (element within element) is written as its plain text, so a
// pathological document cannot exhaust the stack.
inline constexpr int MAX_NESTING = 1500;

// The inline format carried down while inline content is written.
struct Format {
  bool bold = false, italic = false, strike = false, underline = false, mono = false, mark = false, sub = false,
       sup = false, link = false;
};

// The document of the HTML; `title` becomes the core property title when not empty.
docx::Document build(std::string_view html, std::string_view title);

class Writer {
 public:
  explicit Writer(docx::Document& doc);

  void blocks(const Node& node, int list_depth);
  void block(const Node& node, int list_depth);
  void runs(pugi::xml_node par, const Node& node, const Format& fmt);
  pugi::xml_node add_run(pugi::xml_node par, std::string_view text, const Format& fmt);
  void inline_image(pugi::xml_node par, const Node& node);
  void fit_picture(pugi::xml_node picture);
  void image_paragraph(const Node& node);
  static bool only_image(const Node& node);
  void code_block(const Node& node);
  void code_text(std::string_view code, std::string_view lang);
  static void cell_borders(pugi::xml_node cell, const char* color);
  static std::string plain_text(const Node& node);
  void quote_block(const Node& node);
  void list_block(const Node& node, int depth);
  void table_block(const Node& node);
  static void remove(pugi::xml_node par);
  // Removes empty paragraphs from the end of the body.
  void trim_trailing();

 private:
  void runs_of(pugi::xml_node par, const std::vector<const Node*>& children, const Format& fmt);
  void child_runs(pugi::xml_node par, const Node& child, const Format& fmt);
  void add_hyperlink_runs(pugi::xml_node par, const std::string& url, const Node& node, const Format& fmt);

  docx::Document& doc_;
  int nesting_ = 0;
};

// Free-standing helpers on WordprocessingML elements.
void set_font(pugi::xml_node run, const char* name, double size, bool mono);  // size 0: unchanged
void shade(pugi::xml_node element, const char* color);  // a paragraph, run or cell
void border(pugi::xml_node paragraph, const char* side, int size, const char* color, int space = 0);
bool has_content(pugi::xml_node paragraph);  // a run or hyperlink
// The bytes of an image data: URI, or nullopt when `src` is none or does not decode.
std::optional<std::string> data_uri_bytes(std::string_view src);
// A list item's inline children: all but nested lists, code, quotes and tables; a "p"
// child contributes its own children.
std::vector<const Node*> node_inline_children(const Node& li);

}  // namespace pennoak::html2docx
