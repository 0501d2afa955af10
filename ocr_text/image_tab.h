#pragma once
// The OCR tab of an image: a new Markdown document with a note on the reading, the image
// itself and the recognised text. The image tabs and the folder search's hits build it alike.
#include <nlohmann/json.hpp>

#include <string>

namespace pennoak::bridge {

using json = nlohmann::ordered_json;

// A PDF or OCR tab (a list of one payload): a new document named after its source.
json new_tab(const std::string& path, const std::string& text);
// "PNG", "JPEG", "GIF", "BMP", "TIFF" from the first 16 bytes, or "".
std::string image_kind(const std::string& path);
// The OCR tab's payload list from a recognised text; `how` is "" or the parenthesised
// description of the reading.
json image_page(const std::string& path, const std::string& kind, const std::string& text, const std::string& how,
                const std::string& note = "");
// The file name as the alt text of a Markdown image: it reads back as the whole name.
std::string image_alt(const std::string& name);
// file:///... with every byte other than A-Z a-z 0-9 _ . - ~ / percent-encoded.
std::string file_uri(const std::string& absolute_path);

}  // namespace pennoak::bridge
