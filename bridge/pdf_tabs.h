#pragma once
// PDF and image tabs.
#include <optional>
#include <string>

#include "bridge/api.h"

namespace pennoak::bridge {

// True when the first 5 bytes are "%PDF-"; a file that cannot be read is not a PDF.
bool is_pdf_file(const std::string& path);
// The PDF tab (a list of one payload). Throws Refusal with the user's message.
json pdf_payloads(Api& api, const std::string& path);
// The explanation shown when a PDF reaches the plain text reader.
std::string pdf_notice(const std::string& path);
// "PNG", "JPEG", "GIF", "BMP", "TIFF" from the first 16 bytes, or "".
std::string image_kind(const std::string& path);
// The OCR tab after asking the user, or nullopt (not an image, no OCR, no answer, no).
std::optional<json> ocr_image_payloads(Api& api, const std::string& path);
// For an image, the sentence appended to the not-text refusal; otherwise "".
std::string image_notice(const std::string& path);

}  // namespace pennoak::bridge
