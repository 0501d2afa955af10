/*
 * Runs the component from a command line: it installs hooks that offer just a screen capture, sets
 * the identity, then calls the same functions the host uses. Without arguments it prints selected
 * entries of info(). With --capture it takes a picture, decodes the returned data URI and writes a
 * PNG into the working directory. The exit code is 0 on success, 1 when capture or writing fails
 * and 2 for an unknown argument.
 */
#include "feedback/console.h"

#include <fmt/format.h>

#include "common/base64.h"
#include "common/files.h"
#include "feedback/feedback.h"
#include "common/app.h"
#include "platform/linux/screen_capture.h"

namespace pennoak::feedback {
namespace {

std::string value_text(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return v.dump();
}

std::optional<Pixels> root_window() {
  auto p = platform::capture_root_window();
  if (!p) return std::nullopt;
  return Pixels{p->width, p->height, std::move(p->bgrx)};
}

}  // namespace

int run(const std::vector<std::string>& args, std::ostream& out, const std::string& here) {
  Hooks h;
  h.here = here;
  h.bundle = files::join(here, "_internal");
  h.program = "feedback";
  // A program of its own has no window: a window capture falls back to the screen.
  h.capture_screen = root_window;
  set_hooks(std::move(h));
  setup(std::string(app::APP_NAME), std::string(app::APP_VERSION), "", {});

  bool capture_wanted = false, screen = false;
  for (const auto& a : args) {
    if (a == "--capture") capture_wanted = true;
    else if (a == "--screen") screen = true;
    else {
      out << "使い方: feedback [--capture [--screen]]\n";
      return 2;
    }
  }
  if (!capture_wanted) {
    const json i = info();
    out << "feedback " << MODULE_VERSION << "\n";
    // A key that info() does not return prints with an empty value.
    for (const char* key : {"app", "version", "config", "config_state", "mail_method_label", "mail_to", "mail_ready",
                            "mail_reason", "teams_ready", "teams_host", "save_dir"})
      out << fmt::format("  {:<18}: {}\n", key, i.contains(key) ? value_text(i[key]) : "");
    return 0;
  }
  const json r = capture(screen ? "screen" : "window");
  out << value_text(r.value("message", json(""))) << "\n";
  if (!r.value("ok", false)) return 1;
  const std::string data = r["data"].get<std::string>();
  // The Base64 text starts behind the first comma of the data URI.
  const auto comma = data.find(',');
  try {
    files::write_file_atomic("test_capture.png", base64::decode(data.substr(comma + 1)));
  } catch (const std::exception& e) {
    out << "test_capture.png に書けませんでした: " << e.what() << "\n";
    return 1;
  }
  out << "test_capture.png に置きました\n";
  return 0;
}

}  // namespace pennoak::feedback
