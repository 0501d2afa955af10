#pragma once
// PDF and image tabs: a PDF becomes one Markdown tab (text layer or OCR); an image becomes
// an OCR tab when the user agrees, else the not-text refusal with a sentence on why OCR was
// not offered.
#include <optional>
#include <string>

#include "bridge/api.h"
#include "ocr_text/image_tab.h"
#include "ocr_win/ocr_win.h"

namespace pennoak::bridge {

// Time limits (seconds) of the OCR calls run through ocr_thread.
inline constexpr double OCR_AVAILABLE_LIMIT = 60;
inline constexpr double OCR_READ_LIMIT = 300;
inline constexpr double OCR_REASON_LIMIT = 30;

// True when the first 5 bytes are "%PDF-"; a file that cannot be read is not a PDF.
bool is_pdf_file(const std::string& path);
// The PDF tab (a list of one payload). Throws Refusal with the user's message.
json pdf_payloads(Api& api, const std::string& path);
// The explanation shown when a PDF reaches the plain text reader.
std::string pdf_notice(const std::string& path);
// The OCR tab after asking the user, or nullopt (not an image, no OCR, no answer, no).
// Failures and the time-out of the reading itself are thrown as Refusal.
std::optional<json> ocr_image_payloads(Api& api, const std::string& path);
// Reads the image with `ocr` and builds the tab (a list of one payload); with `text` given
// nothing is read and that text is used. Throws Refusal when nothing can be read.
json image_payloads(const std::string& path, const std::string& kind, const ocr_win::Adapter& ocr,
                    const std::optional<std::string>& text = std::nullopt, const std::string& note = "");
// "（2倍に拡大・2本に切り分け・英語エンジン併用）", or "" for a plain reading.
std::string describe_reading(const ocr_win::Last& last);
// For an image, the sentence appended to the not-text refusal; otherwise "".
std::string image_notice(const std::string& path);
// True when the user answers yes in a plain yes/no box titled "Pennoak".
bool ask_yes_no_box(Api& api, const std::string& message);
// One start-up-log event; failures are ignored.
void ocr_log(Api& api, const std::string& name, const std::string& detail);

}  // namespace pennoak::bridge
