#pragma once
// The questions bridge operations ask, and the file-type lists of all file dialogs.
#include <optional>
#include <string>
#include <vector>

#include "bridge/api.h"

namespace pennoak::bridge {

extern const std::vector<std::string> MD_FILTER;
extern const std::vector<std::string> HTML_FILTER;
extern const std::vector<std::string> DOCX_FILTER;
extern const std::vector<std::string> XLSX_FILTER;
extern const std::vector<std::string> IMAGE_FILTER;
extern const std::vector<std::string> OCR_CSV_FILTER;

// True for yes; false for no and when no question can be shown.
bool ask_yes_no(Api& api, const std::string& message);
// "yes", "no" or "cancel"; falls back to two yes/no questions when the box cannot be shown.
std::string ask_yes_no_cancel(Api& api, const std::string& message);
// A text argument without a copy: documents can be hundreds of megabytes.
std::string_view text_arg(const Args& a, std::size_t i);
// The chosen path with `ext` appended when it has no extension; nullopt when cancelled.
// Throws platform::DialogUnavailable when the dialog cannot be shown.
std::optional<std::string> ask_save_path(Api& api, const std::string& suggested_name,
                                         const std::vector<std::string>& file_types, const std::string& ext);

}  // namespace pennoak::bridge
