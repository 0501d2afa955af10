/*
 * Recognises a picture by its leading bytes and reads pixel size and resolution from its header
 * fields. image_info picks one parser per signature, and each gives up with nullopt when the data
 * ends too early or the size fails sane. A missing or implausible resolution is no failure: the
 * format's default stays. tiff_resolution serves both TIFF files and the Exif block inside a JPEG,
 * writing into the ImageInfo its caller has started.
 */
#include "docx/image_info.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace pennoak::docx {
namespace {

// These readers do no bounds check of their own, so the caller must first make sure that all two
// or four bytes lie inside the view.
std::uint32_t be16(std::string_view b, std::size_t i) {
  return (std::uint8_t(b[i]) << 8) | std::uint8_t(b[i + 1]);
}
std::uint32_t be32(std::string_view b, std::size_t i) { return (be16(b, i) << 16) | be16(b, i + 2); }
std::uint32_t le16(std::string_view b, std::size_t i) {
  return std::uint8_t(b[i]) | (std::uint8_t(b[i + 1]) << 8);
}
std::uint32_t le32(std::string_view b, std::size_t i) { return le16(b, i) | (le16(b, i + 2) << 16); }

bool sane(long w, long h) { return w > 0 && h > 0 && w <= 1'000'000 && h <= 1'000'000; }
// Zero and out-of-range values give the fallback; a NaN would too, since both comparisons fail.
double usable_dpi(double dpi, double fallback) { return dpi >= 1 && dpi <= 100'000 ? dpi : fallback; }

std::optional<ImageInfo> png(std::string_view b) {
  // 33 bytes are the 8-byte signature plus the whole IHDR chunk: length, type, 13 data bytes and
  // CRC.
  if (b.size() < 33 || b.substr(12, 4) != "IHDR") return std::nullopt;
  ImageInfo i{"png", "image/png", long(be32(b, 16)), long(be32(b, 20))};
  if (!sane(i.width, i.height)) return std::nullopt;
  // pHYs, when present, comes before the image data.
  std::size_t at = 8;
  while (at + 12 <= b.size()) {
    const std::uint32_t len = be32(b, at);
    const std::string_view type = b.substr(at + 4, 4);
    if (type == "IDAT" || type == "IEND") break;
    // Unit byte 1 means pixels per metre, hence the factor 0.0254: 2835 gives 72.009, rounded to
    // 72. With another unit the values are only an aspect ratio, so the default stays.
    if (type == "pHYs" && len >= 9 && at + 8 + 9 <= b.size() && std::uint8_t(b[at + 16]) == 1) {
      i.dpi_x = usable_dpi(std::round(be32(b, at + 8) * 0.0254), 72);
      i.dpi_y = usable_dpi(std::round(be32(b, at + 12) * 0.0254), 72);
      break;
    }
    // Checked before the step so that a huge length ends the walk; the size already read is still
    // returned.
    if (len > b.size()) break;
    at += 12 + std::size_t(len);
  }
  return i;
}

// The resolution of an Exif block (a TIFF header inside APP1), if it records one.
void tiff_resolution(std::string_view t, ImageInfo& i, long* width, long* height);

// Walks the segments up to the first frame header, which holds the size and ends the search.
// Density counts only if its segment comes earlier. JFIF wins over Exif in either order: it
// overwrites earlier Exif values and have_density blocks later ones.
std::optional<ImageInfo> jpeg(std::string_view b) {
  ImageInfo i{"jpeg", "image/jpeg"};
  bool have_density = false;
  std::size_t at = 2;
  while (at + 4 <= b.size()) {
    if (std::uint8_t(b[at]) != 0xFF) return std::nullopt;
    const std::uint8_t marker = std::uint8_t(b[at + 1]);
    // Extra 0xFF bytes may pad a marker, so move on by one and look again.
    if (marker == 0xFF) {
      ++at;
      continue;
    }
    // These markers stand alone, with no length field to skip.
    if (marker == 0xD8 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01) {
      at += 2;
      continue;
    }
    const std::uint32_t len = be16(b, at + 2);
    // The length counts its own two bytes, so less than 2 is invalid.
    if (len < 2 || at + 2 + len > b.size()) return std::nullopt;
    const std::string_view seg = b.substr(at + 4, len - 2);
    if (marker == 0xE0 && seg.size() >= 12 && seg.substr(0, 5) == std::string_view("JFIF\0", 5)) {
      const int unit = std::uint8_t(seg[7]);
      const double x = be16(seg, 8), y = be16(seg, 10);
      if (unit == 1 || unit == 2) {
        // Unit 2 is dots per centimetre: 118 becomes 299.72 dpi.
        const double f = unit == 2 ? 2.54 : 1;
        i.dpi_x = usable_dpi(x * f, 72);
        i.dpi_y = usable_dpi(y * f, 72);
        have_density = true;
      }
    } else if (marker == 0xE1 && !have_density && seg.size() > 14 && seg.substr(0, 6) == std::string_view("Exif\0\0", 6)) {
      // Exif offsets count from the TIFF header, so the six-byte prefix is cut off. The null
      // pointers leave the pixel size to the frame header.
      tiff_resolution(seg.substr(6), i, nullptr, nullptr);
    } else if ((marker >= 0xC0 && marker <= 0xCF) && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      if (seg.size() < 5) return std::nullopt;
      i.height = be16(seg, 1);
      i.width = be16(seg, 3);
      if (!sane(i.width, i.height)) return std::nullopt;
      return i;
    } else if (marker == 0xD9 || marker == 0xDA) {
      return std::nullopt;
    }
    at += 2 + len;
  }
  return std::nullopt;
}

void tiff_resolution(std::string_view t, ImageInfo& i, long* width, long* height) {
  if (t.size() < 8) return;
  const bool le = t.substr(0, 2) == "II";
  auto u16 = [&](std::size_t at) { return le ? le16(t, at) : be16(t, at); };
  auto u32 = [&](std::size_t at) { return le ? le32(t, at) : be32(t, at); };
  const std::size_t ifd = u32(4);
  if (ifd + 2 > t.size()) return;
  const std::size_t count = u16(ifd);
  double xres = 0, yres = 0;
  int unit = 2;
  auto rational = [&](std::size_t at) -> double {
    // The entry holds only an offset to numerator and denominator. Zero, for a bad offset or
    // denominator, means no resolution.
    const std::size_t off = u32(at);
    if (off + 8 > t.size()) return 0;
    const double den = u32(off + 4);
    return den ? u32(off) / den : 0;
  };
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t e = ifd + 2 + k * 12;
    if (e + 12 > t.size()) break;
    const std::uint32_t tag = u16(e), type = u16(e + 2);
    // A 16-bit value fills the first two bytes of the field. In big-endian data, 00 64 00 00 must
    // read as 100, not 100 shifted left by 16.
    const long value = type == 3 ? long(u16(e + 8)) : long(u32(e + 8));
    if (tag == 256 && width) *width = value;
    else if (tag == 257 && height) *height = value;
    else if (tag == 282) xres = rational(e + 8);
    else if (tag == 283) yres = rational(e + 8);
    else if (tag == 296) unit = int(value);
  }
  if (unit == 1) return;  // no absolute unit
  const double f = unit == 3 ? 2.54 : 1;
  if (xres > 0) i.dpi_x = usable_dpi(xres * f, 72);
  if (yres > 0) i.dpi_y = usable_dpi(yres * f, 72);
}

std::optional<ImageInfo> gif(std::string_view b) {
  if (b.size() < 10) return std::nullopt;
  ImageInfo i{"gif", "image/gif", long(le16(b, 6)), long(le16(b, 8))};
  return sane(i.width, i.height) ? std::optional(i) : std::nullopt;
}

std::optional<ImageInfo> bmp(std::string_view b) {
  if (b.size() < 26) return std::nullopt;
  const std::uint32_t header = le32(b, 14);
  ImageInfo i{"bmp", "image/bmp"};
  i.dpi_x = i.dpi_y = 96;
  if (header == 12) {
    i.width = le16(b, 18);
    i.height = le16(b, 20);
  } else if (header >= 40 && b.size() >= 46) {
    i.width = long(std::int32_t(le32(b, 18)));
    // A negative height marks rows stored top to bottom; its magnitude is the size.
    i.height = std::labs(long(std::int32_t(le32(b, 22))));
    const std::uint32_t px = le32(b, 38), py = le32(b, 42);
    if (px) i.dpi_x = usable_dpi(std::round(px * 0.0254), 96);
    if (py) i.dpi_y = usable_dpi(std::round(py * 0.0254), 96);
  } else {
    return std::nullopt;
  }
  return sane(i.width, i.height) ? std::optional(i) : std::nullopt;
}

std::optional<ImageInfo> tiff(std::string_view b) {
  ImageInfo i{"tiff", "image/tiff"};
  // Without both size tags a dimension stays 0, which sane rejects.
  tiff_resolution(b, i, &i.width, &i.height);
  return sane(i.width, i.height) ? std::optional(i) : std::nullopt;
}

}  // namespace

std::optional<ImageInfo> image_info(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return png(b);
  if (b.starts_with("\xFF\xD8")) return jpeg(b);
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return gif(b);
  if (b.starts_with("BM")) return bmp(b);
  // The explicit length keeps the NUL byte in the signature, where a plain literal would end
  // early.
  if (b.starts_with(std::string_view("II*\0", 4)) || b.starts_with(std::string_view("MM\0*", 4))) return tiff(b);
  return std::nullopt;
}

}  // namespace pennoak::docx
