#pragma once
// The settings file <BASE_NAME>.ini beside the executable, read once at start.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pennoak::host {

struct Config {
  bool log_enabled = true;                 // LOG_ENABLED
  std::string log_dir;                     // LOG_DIR
  bool keep_profile = true;                // KEEP_PROFILE
  std::optional<int> window_x = 40;        // WINDOW_X; nullopt: centred
  std::optional<int> window_y = 40;        // WINDOW_Y
  std::vector<std::string> grep_exts = {".md", ".markdown", ".txt", ".xlsx", ".xlsm", ".pdf", ".png",
                                        ".jpg", ".jpeg", ".bmp", ".gif", ".tif", ".tiff"};  // GREP_EXTS
  std::string profile_dir;                 // PROFILE_DIR
  std::string state = "見つかりません（既定値で動作）";  // CONFIG_STATE
};

// The sections searched, in order.
inline const std::vector<std::string_view> CONFIG_SECTIONS = {"settings", "設定", "Settings", "SETTINGS"};

// Reads the file at `path` over the defaults. `applied` tells whether it was applied.
Config load_config(const std::string& path, bool* applied = nullptr);
// The file's text: UTF-8 with an optional mark, then code page 932, then UTF-8.
std::optional<std::string> read_settings_text(const std::string& path);

// Value readers: each answers `current` for a word it does not know.
bool _as_bool(std::string_view text, bool current);
bool _as_keep(std::string_view text, bool current);
std::optional<int> _as_pos(std::string_view text, std::optional<int> current);
std::string _as_folder(std::string_view text);  // "" when blank
std::vector<std::string> parse_exts(std::string_view text);

}  // namespace pennoak::host
