/*
 * Takes a picture of the web view by asking WebKit for a snapshot on the main loop's thread while
 * the caller waits on a future. A shared Pending carries the promise from window() through
 * start_snapshot to the completion callback, which fills it with a copy of the pixels. The wait
 * needs the main loop to keep running, so window() belongs on another thread: on the main thread
 * it would block the loop that delivers the answer.
 */
#include "platform/linux/window_capture.h"

#include <webkit2/webkit2.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>

#include "platform/linux/screen_capture.h"

namespace pennoak::platform {
namespace {

constexpr auto SNAPSHOT_LIMIT = std::chrono::seconds(10);

struct Pending {
  std::promise<std::optional<Pixels>> promise;
  WebKitWebView* view = nullptr;
};

std::optional<Pixels> from_surface(cairo_surface_t* s) {
  if (!s || cairo_surface_get_type(s) != CAIRO_SURFACE_TYPE_IMAGE) return std::nullopt;
  cairo_surface_flush(s);
  const cairo_format_t f = cairo_image_surface_get_format(s);
  // Both formats use four bytes per pixel, which the row size below depends on.
  if (f != CAIRO_FORMAT_ARGB32 && f != CAIRO_FORMAT_RGB24) return std::nullopt;
  Pixels p;
  p.width = cairo_image_surface_get_width(s);
  p.height = cairo_image_surface_get_height(s);
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  if (!data || p.width <= 0 || p.height <= 0) return std::nullopt;
  // Native-endian 32-bit pixels: blue, green, red, alpha in memory on this machine.
  const std::size_t row = static_cast<std::size_t>(p.width) * 4;
  p.bgrx.resize(row * static_cast<std::size_t>(p.height));
  // Copied row by row because cairo's stride may be wider than width * 4; the result has no
  // padding.
  for (int y = 0; y < p.height; ++y) std::memcpy(p.bgrx.data() + y * row, data + static_cast<std::size_t>(y) * stride, row);
  return p;
}

gboolean start_snapshot(gpointer data) {
  auto* pending = static_cast<std::shared_ptr<Pending>*>(data);
  WebKitWebView* view = (*pending)->view;
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer p) {
        // Takes back the heap-allocated reference made in window(), so it is freed however the
        // callback ends.
        std::unique_ptr<std::shared_ptr<Pending>> keep(static_cast<std::shared_ptr<Pending>*>(p));
        GError* err = nullptr;
        cairo_surface_t* s = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), res, &err);
        // On failure the surface is null, from_surface answers nullopt, and the waiting caller is
        // still released.
        if (err) g_error_free(err);
        (*keep)->promise.set_value(from_surface(s));
        if (s) cairo_surface_destroy(s);
      },
      pending);
  return G_SOURCE_REMOVE;
}

}  // namespace

std::optional<Pixels> WindowCapture::window() {
  auto* view = static_cast<WebKitWebView*>(window_.web_view());
  if (!view) return std::nullopt;
  auto pending = std::make_shared<Pending>();
  pending->view = view;
  auto done = pending->promise.get_future();
  g_main_context_invoke(nullptr, start_snapshot, new std::shared_ptr<Pending>(pending));
  // After a time-out the callback's own reference keeps the promise alive, so a late snapshot is
  // stored and dropped harmlessly.
  if (done.wait_for(SNAPSHOT_LIMIT) != std::future_status::ready) return std::nullopt;
  return done.get();
}

std::optional<Pixels> WindowCapture::screen() { return capture_root_window(); }

}  // namespace pennoak::platform
