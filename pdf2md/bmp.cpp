/*
 * Packs a raw pixel buffer into the bytes of a 24-bit BMP and writes them to disk. bmp_bytes
 * checks the buffer, emits a 54-byte header through the two little-endian helpers and appends the
 * rows; save_bmp passes the result to the file writer. Nothing is kept between calls, and the
 * source pixels are only read.
 */
#include <cstdint>

#include "common/failure.h"
#include "common/files.h"
#include "pdf2md/pdf2md.h"

namespace pennoak::pdf2md {
namespace {

void put16(std::string& b, std::uint16_t v) {
  b += static_cast<char>(v & 0xFF);
  b += static_cast<char>(v >> 8);
}

void put32(std::string& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b += static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::string bmp_bytes(const Bitmap& bm) {
  int source_bytes = 0;
  if (bm.mode == "BGR") source_bytes = 3;
  else if (bm.mode == "BGRA" || bm.mode == "BGRX") source_bytes = 4;
  else throw Refusal("扱えない画像の形です: " + bm.mode);
  // A stride wider than the pixels is fine, as rows are addressed by stride; a negative one is
  // refused.
  if (bm.width <= 0 || bm.height <= 0 || !bm.data || bm.stride < bm.width * source_bytes)
    throw Refusal("扱えない画像の形です: " + bm.mode);
  // BMP rows fill a multiple of four bytes: 5 pixels take 15 bytes, so row is 16 and one padding
  // byte follows.
  const std::uint32_t row = (static_cast<std::uint32_t>(bm.width) * 3 + 3) / 4 * 4;
  const std::uint64_t pixels = static_cast<std::uint64_t>(row) * static_cast<std::uint32_t>(bm.height);
  // The file size goes into a 32-bit field, so the sum is checked in 64 bits first.
  if (pixels + 54 > UINT32_MAX) throw Refusal("画像が大きすぎます");
  std::string b;
  b.reserve(54 + pixels);
  b += "BM";
  put32(b, static_cast<std::uint32_t>(54 + pixels));
  put16(b, 0);
  put16(b, 0);
  put32(b, 54);
  put32(b, 40);
  put32(b, static_cast<std::uint32_t>(bm.width));
  put32(b, static_cast<std::uint32_t>(-bm.height));  // negative: the first row stored is the top row
  put16(b, 1);
  put16(b, 24);
  put32(b, 0);
  put32(b, static_cast<std::uint32_t>(pixels));
  put32(b, 2835);
  put32(b, 2835);
  put32(b, 0);
  put32(b, 0);
  const std::string padding(row - static_cast<std::uint32_t>(bm.width) * 3, '\0');
  for (int y = 0; y < bm.height; ++y) {
    const unsigned char* src = bm.data + static_cast<std::size_t>(y) * static_cast<std::size_t>(bm.stride);
    if (source_bytes == 3) {
      b.append(reinterpret_cast<const char*>(src), static_cast<std::size_t>(bm.width) * 3);
    } else {
      // Drops the fourth byte of each pixel; alpha is not blended.
      for (int x = 0; x < bm.width; ++x) b.append(reinterpret_cast<const char*>(src + 4 * x), 3);
    }
    b += padding;
  }
  return b;
}

std::string save_bmp(const Bitmap& bitmap, const std::string& path) {
  files::write_file(path, bmp_bytes(bitmap));
  return path;
}

}  // namespace pennoak::pdf2md
