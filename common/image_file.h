#pragma once
// Whether a file holds an image, decided by its bytes, never by its name: documents and FAQ
// answers name files, and a name must not be enough to read a key or a device.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pennoak::images {

// The image type the bytes begin with (PNG, JPEG, GIF, BMP, WebP, TIFF, ICO, AVIF/HEIC, or an
// SVG document: UTF-8 text whose first element is <svg>); "" for anything else.
std::string type_of(std::string_view bytes);
// The bytes of a regular file that holds an image of at most `limit` bytes; nullopt for
// anything else (a FIFO, a device, a /proc file, a text, a file that cannot be read). Never
// blocks on a special file.
std::optional<std::string> read_image(const std::string& path, std::uint64_t limit);

}  // namespace pennoak::images
