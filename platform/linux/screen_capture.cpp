/*
 * Copies the whole root window into a tightly packed four-byte-per-pixel buffer in blue, green,
 * red, zero order. ScreenCapture::screen forwards to capture_root_window, which opens its own
 * display connection for each capture and closes it on return. Failure at any step leaves the
 * result empty.
 */
#include "platform/linux/screen_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <bit>
#include <memory>

namespace pennoak::platform {
namespace {

// The channel's value scaled to 8 bits, whatever the visual's mask.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  // An empty mask would make the shift as wide as the type and the divisor zero.
  if (!mask) return 0;
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  const unsigned long v = (pixel & mask) >> shift;
  // Five bits: 16 * 255 / 31 = 131, and 31 gives the full 255. Ten bits: 1023 >> 2 = 255.
  return bits >= 8 ? static_cast<std::uint8_t>(v >> (bits - 8)) : static_cast<std::uint8_t>(v * 255 / ((1ul << bits) - 1));
}

}  // namespace

std::optional<Pixels> capture_root_window() {
  std::unique_ptr<Display, int (*)(Display*)> d(XOpenDisplay(nullptr), XCloseDisplay);
  if (!d) return std::nullopt;
  const Window root = DefaultRootWindow(d.get());
  XWindowAttributes attr{};
  std::optional<Pixels> out;
  if (XGetWindowAttributes(d.get(), root, &attr) && attr.width > 0 && attr.height > 0) {
    XImage* img = XGetImage(d.get(), root, 0, 0, static_cast<unsigned>(attr.width), static_cast<unsigned>(attr.height), AllPlanes, ZPixmap);
    if (img) {
      Pixels p;
      p.width = img->width;
      p.height = img->height;
      p.bgrx.resize(static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 4);
      std::size_t i = 0;
      for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
          // XGetPixel hides the image's byte order, depth and row padding.
          const unsigned long px = XGetPixel(img, x, y);
          p.bgrx[i++] = channel(px, img->blue_mask);
          p.bgrx[i++] = channel(px, img->green_mask);
          p.bgrx[i++] = channel(px, img->red_mask);
          p.bgrx[i++] = 0;
        }
      }
      XDestroyImage(img);
      out = std::move(p);
    }
  }
  return out;
}

std::optional<Pixels> ScreenCapture::screen() { return capture_root_window(); }

}  // namespace pennoak::platform
