#pragma once
// The adapter's two settings, read from the host's settings file on every use.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pennoak::ocr_win {

// The settings file: beside the executable, with its name and ".ini".
std::string settings_path();
// The first value for `keys` in section "settings", then "設定"; nullopt for a missing or
// broken file.
std::optional<std::string> _ini_value(const std::vector<std::string_view>& keys);
std::optional<std::string> ini_value_in(std::string_view file_bytes, const std::vector<std::string_view>& keys);

// ocr_scale: a number clamped to 1.0 .. 4.0; anything else 1.0.
double scale_from(const std::optional<std::string>& value);
// ocr_english: off for "いいえ", "no", "false", "off", "0", "しない"; anything else on.
bool english_from(const std::optional<std::string>& value);

}  // namespace pennoak::ocr_win
