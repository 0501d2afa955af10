// Captures as PNG: the encoder (raw RGB rows, no filtering, one deflate stream) and the
// choice between the window's own picture and the screen.
#include <zlib.h>

#include "common/base64.h"
#include "feedback/feedback.h"
#include "feedback/internal.h"

namespace pennoak::feedback {
namespace {

// Writes the most significant byte first, the order PNG uses for its integers: 640 (0x280) becomes
// 00 00 02 80.
void put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xFF);
}

// The length counts the data alone, while the CRC covers type and data together, so both are
// joined before the sum is taken. Exactly four characters are read from `type`.
void chunk(std::string& out, const char* type, const std::string& data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  const std::string typed = std::string(type, 4) + data;
  out += typed;
  put32(out, static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()))));
}

// The sign tests come first because a negative size cast to size_t would become a huge number.
bool whole(const Pixels& p) {
  return p.width > 0 && p.height > 0 &&
         p.bgrx.size() == static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 4;
}

json fail(const std::string& m) { return {{"ok", false}, {"message", m}}; }

}  // namespace

std::string png(const Pixels& p) {
  if (!whole(p)) throw std::invalid_argument("画素の数が大きさと合いません");
  const std::size_t w = static_cast<std::size_t>(p.width), h = static_cast<std::size_t>(p.height);
  std::string raw;
  // One filter byte per row plus three bytes per pixel: a 2×2 picture takes 14 bytes.
  raw.reserve(h * (1 + w * 3));
  for (std::size_t y = 0; y < h; ++y) {
    // Filter type 0: the row's bytes follow unchanged.
    raw += '\0';
    const std::uint8_t* row = p.bgrx.data() + y * w * 4;
    for (std::size_t x = 0; x < w; ++x) {
      // Turns blue, green, red into PNG's red, green, blue and drops the fourth byte.
      raw += static_cast<char>(row[x * 4 + 2]);
      raw += static_cast<char>(row[x * 4 + 1]);
      raw += static_cast<char>(row[x * 4]);
    }
  }
  // The worst-case size, so compress2 has room enough. The call then overwrites `size` with the
  // length really used, and the resize cuts the spare bytes off.
  uLongf size = ::compressBound(static_cast<uLong>(raw.size()));
  std::string z(size, '\0');
  const int rc = ::compress2(reinterpret_cast<Bytef*>(z.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                             static_cast<uLong>(raw.size()), 6);
  if (rc != Z_OK) throw std::runtime_error(std::string("zlib: ") + ::zError(rc));
  z.resize(size);
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, static_cast<std::uint32_t>(w));
  put32(ihdr, static_cast<std::uint32_t>(h));
  // Eight bits per sample and colour type 2 (RGB), then compression, filter and interlace at 0.
  // The length 5 is given because the zero bytes would otherwise end the string early.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

bool blank(const Pixels& p) {
  if (!whole(p)) return true;
  const std::size_t count = p.bgrx.size() / 4;
  // Samples about 400 pixels of a large picture and every fourth of a small one: 1920×1080 has
  // 2073600 pixels, so the step is 5184. Detail lying between samples goes unseen.
  const std::size_t step = std::max<std::size_t>(4, count / 400);
  const std::uint8_t* first = p.bgrx.data();
  for (std::size_t i = 0; i + 1 < count; i += step) {
    const std::uint8_t* px = p.bgrx.data() + i * 4;
    if (px[0] != first[0] || px[1] != first[1] || px[2] != first[2]) return false;
  }
  return true;
}

json capture(const std::string& mode) {
  const Hooks h = hooks();
  std::optional<Pixels> got;
  try {
    if (mode != "screen" && h.capture_window) {
      got = h.capture_window();
      if (got && (!whole(*got) || blank(*got))) got.reset();  // an empty picture: take the screen
    }
    // Reached for mode "screen", without a window hook, or when the window gave nothing usable.
    // The screen's picture is not tested for blankness, so a display of one plain colour is
    // accepted.
    if (!got && h.capture_screen) got = h.capture_screen();
  } catch (const std::exception&) {
    got.reset();
  }
  if (!got) return fail("画面を取り込めませんでした");
  if (got->width <= 0 || got->height <= 0) return fail("撮る範囲が分かりませんでした");
  if (!whole(*got)) return fail("画面を取り込めませんでした");
  std::string bytes;
  try {
    bytes = png(*got);
  } catch (const std::exception& e) {
    return fail(std::string("画像を作れません: ") + e.what());
  }
  return {{"ok", true},
          {"name", local_time("画面_%Y%m%d_%H%M%S.png")},
          {"mime", "image/png"},
          {"data", "data:image/png;base64," + base64::encode(bytes)},
          {"width", got->width},
          {"height", got->height},
          {"message", "画面を取り込みました（" + std::to_string(got->width) + "×" + std::to_string(got->height) + "）"}};
}

}  // namespace pennoak::feedback
