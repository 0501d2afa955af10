#pragma once
// What a picture's header says: its format, pixel size and recorded resolution. Only the
// header is read; the pixels are never decoded.
#include <optional>
#include <string>
#include <string_view>

namespace pennoak::docx {

struct ImageInfo {
  std::string ext;           // "png", "jpeg", "gif", "bmp", "tiff"
  std::string content_type;  // "image/png", ...
  long width = 0;            // pixels
  long height = 0;
  double dpi_x = 72;         // dots per inch; 72 when the image records none (96 for BMP)
  double dpi_y = 72;
};

// PNG, JPEG, GIF, BMP and TIFF; nullopt for any other format and for a damaged header.
std::optional<ImageInfo> image_info(std::string_view bytes);

}  // namespace pennoak::docx
