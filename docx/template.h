#pragma once
// The default template's parts: an A4 page with 2 cm margins, the styles "Normal",
// "Heading 1" to "Heading 6", "List Bullet" and "List Number" (also 2 and 3) with their
// numbering, and "Table Grid".
#include <string_view>

namespace pennoak::docx::default_template {

extern const std::string_view DOCUMENT;
extern const std::string_view STYLES;
extern const std::string_view NUMBERING;
extern const std::string_view SETTINGS;
extern const std::string_view FONT_TABLE;
extern const std::string_view CORE;
extern const std::string_view APP;

}  // namespace pennoak::docx::default_template
