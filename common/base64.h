#pragma once
#include <string>
#include <string_view>

namespace pennoak::base64 {

std::string encode(std::string_view bytes);
// Standard alphabet; white space is skipped. Throws std::invalid_argument with the
// decoder's complaint when the text is not base64.
std::string decode(std::string_view text);

}  // namespace pennoak::base64
