#pragma once
// File-name helpers for files the bridge places beside documents.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/image_file.h"

namespace pennoak::bridge {

inline constexpr std::string_view IMAGE_SUBDIR = "img";
inline constexpr std::size_t DATA_URI_MAX_PATHS = 200;
inline constexpr std::uint64_t DATA_URI_MAX_BYTES = 25165824;

// A file name any system accepts: the last path part, forbidden characters as "_",
// "image.png" when nothing is left, ".png" added when there is no extension.
std::string safe_name(std::string_view name);
// "<stem>_<n><ext>" beside the path; the path itself for n below 2.
std::string numbered_path(const std::string& path, int n);
// True when the file exists with exactly these bytes.
bool same_bytes(const std::string& path, std::string_view blob);
std::string image_folder(const std::string& base_dir);
// The link text for `path` seen from `base_dir` ("/" separators); the absolute path when
// the way leads upward.
std::string relative_to(const std::string& base_dir, const std::string& path);
// The MIME type for a file name's extension ("image/png" when unknown).
std::string mime_type_for(std::string_view name);
// Image contents are judged in common/image_file.h; the bridge's names for them.
inline std::string image_type_of(std::string_view bytes) { return images::type_of(bytes); }
using images::read_image;

}  // namespace pennoak::bridge
