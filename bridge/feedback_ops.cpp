// The feedback form's operations: the component is loaded on first use, given the host's
// identity and desktop hooks before each use, and its failures become records.
#include <sys/stat.h>

#include <cstdlib>

#include "bridge/images.h"
#include "bridge/intake.h"
#include "common/ocr_thread.h"
#include "bridge/ops.h"
#include "bridge/saving.h"
#include "common/base64.h"
#include "common/failure.h"
#include "common/files.h"
#include "feedback/feedback.h"
#include "common/app.h"
#include "common/components.h"
#include "host/page_select.h"
#include "platform/texts.h"

namespace pennoak::bridge {
namespace {

constexpr double OPEN_LIMIT_S = 20.0;
// Counts the entries looked at in one selection, including those that are then skipped.
constexpr std::size_t PICK_MAX = 20;

// The first matching type decides, so a more specific class has to be tested before a base of it.
// The result becomes the prefix of the text the page gets: an FsError saying "x" is reported as
// "os: x".
std::string kind_of(const std::exception& e) {
  if (dynamic_cast<const Refusal*>(&e)) return "refusal";
  if (dynamic_cast<const FsError*>(&e)) return "os";
  if (dynamic_cast<const ArgumentError*>(&e)) return "argument";
  return "internal";
}

std::string failure_text(const std::exception& e) { return kind_of(e) + ": " + e.what(); }

json fail(const std::string& message) { return {{"ok", false}, {"message", message}}; }

// Converts the platform's picture to the component's own type. The pixel buffer is moved, not
// copied, and a missing capture stays missing.
std::optional<feedback::Pixels> pixels(std::optional<platform::Pixels> p) {
  if (!p) return std::nullopt;
  return feedback::Pixels{p->width, p->height, std::move(p->bgrx)};
}

// Opens a file with its program on a thread of its own, waited for 20 s; when that does
// not work the file manager is shown on it instead.
std::string open_with_program(platform::Shell* shell, const std::string& path) {
  // Keeps the first error beyond its catch block, because the message thrown when the file manager
  // fails as well contains both causes.
  std::string first;
  try {
    ocr_thread([shell, path] { shell->open_default(path); }, OPEN_LIMIT_S, "下書きを開く処理");
    // An empty string means the program was opened and there is nothing to add. The fallback
    // returns a sentence instead, telling the user that the file is shown in its folder.
    return "";
  } catch (const std::exception& e) {
    first = e.what();
  }
  try {
    shell->reveal(path, true);
    return std::string(texts::DRAFT_REVEALED);
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(e.what()) + std::string(texts::DEFAULT_OPEN_FAILED) + first);
  }
}

// Every operation of the form gets the component through here, so hooks and setup are renewed on
// each call and reflect the current services. The hooks keep raw pointers to the shell and the
// capture service, which must therefore outlive any use of them. An import that fails throws, and
// the calling operation turns that into a record.
const feedback::Component& component(Api& api) {
  const auto* fb = components::import_as<feedback::Component>("feedback");
  const auto& f = app::folders();
  feedback::Hooks h;
  h.here = f.here;
  h.bundle = f.bundle;
  h.program = files::file_name(f.executable);
  platform::Shell* shell = &api.shell();
  h.open_file = [shell](const std::string& path) { return open_with_program(shell, path); };
  h.mail_program = [shell] { return shell->default_program("message/rfc822"); };
  // Without a capture service both capture hooks stay unset, rather than being set to functions
  // that would use a null pointer.
  if (platform::Capture* c = api.services().capture) {
    h.capture_window = [c] { return pixels(c->window()); };
    h.capture_screen = [c] { return pixels(c->screen()); };
  }
  // Tests trust their own certificate authority this way; nothing else sets it.
  if (const char* ca = std::getenv("PENNOAK_TEST_CA_FILE")) h.ca_file = ca;
  // Tests shorten the 30 s a stalled transfer is given, so a stall is seen in seconds.
  if (const char* s = std::getenv("PENNOAK_TEST_NET_STALL_S")) h.stall_s = std::atol(s);
  fb->set_hooks(std::move(h));
  const auto& s = api.services();
  const feedback::Pairs extra = {
      {"画面HTML", s.page_path},
      {"実行の形", "exe"},
      {"設定", s.config_state},
  };
  // The viewer label is worked out from the page file, so with no page path an empty label is
  // passed and viewer_label is not called.
  fb->setup("Pennoak", std::string(app::APP_VERSION), s.page_path.empty() ? "" : host::viewer_label(s.page_path), extra);
  return *fb;
}

}  // namespace

// A failure is returned under "error" here, while the other operations use "ok" and "message"; the
// page has to check for the key that fits the call.
json op_fb_info(Api& api, const Args&) {
  try {
    return component(api).info();
  } catch (const std::exception& e) {
    return {{"error", failure_text(e)}};
  }
}

json op_fb_capture(Api& api, const Args& a) {
  try {
    std::string mode = a.str(0);
    if (mode.empty()) mode = "window";
    return component(api).capture(mode);
  } catch (const std::exception& e) {
    return fail(failure_text(e));
  }
}

json op_fb_send(Api& api, const Args& a) {
  try {
    // Anything but an object is replaced by an empty one, so the component can rely on receiving
    // an object.
    return component(api).send(a.at(0).is_object() ? a.at(0) : json::object());
  } catch (const std::exception& e) {
    return fail(failure_text(e));
  }
}

json op_fb_reveal_config(Api& api, const Args&) {
  try {
    const std::string path = component(api).config_path();
    // The file may not have been written yet. In that case its folder is opened without a
    // selection, since there is nothing to select.
    if (files::exists(path)) api.shell().reveal(path, true);
    else api.shell().reveal(files::parent(path), false);
    return {{"ok", true}, {"message", "設定ファイルの場所を開きました: " + path}};
  } catch (const std::exception& e) {
    return fail(failure_text(e));
  }
}

json op_fb_pick_images(Api& api, const Args&) {
  platform::FileDialog d;
  d.title = "添付する画像を選ぶ";
  d.filters = IMAGE_FILTER;
  d.multiple = true;
  platform::Paths chosen;
  try {
    chosen = api.dialogs().open_files(d);
  } catch (const std::exception& e) {
    return fail(std::string("ファイルを選べません: ") + e.what());
  }
  json images = json::array();
  std::vector<std::string> too_big;
  if (chosen) {
    std::size_t taken = 0;
    for (const std::string& entry : *chosen) {
      // The old value is compared, so entries 1 to 20 pass and the 21st ends the loop. A skipped
      // entry also uses up a place: with 3 unusable ones among the first 20, at most 17 images are
      // returned.
      if (taken++ >= PICK_MAX) break;
      const std::string path = local_path(entry);
      if (path.empty() || !files::is_file(path)) continue;
      const std::string name = files::file_name(path);
      std::string bytes;
      try {
        // A file that cannot be read within IMAGE_LIMIT is set aside by name and the loop goes on,
        // so one bad choice does not lose the others.
        bytes = files::read_file(path, feedback::IMAGE_LIMIT);
      } catch (const std::exception&) {
        too_big.push_back(name);
        continue;
      }
      const std::string mime = mime_type_for(name);
      images.push_back({{"name", name}, {"mime", mime}, {"data", "data:" + mime + ";base64," + base64::encode(bytes)}});
    }
  }
  std::string message;
  // The introduction goes before the first name and a separator before each later one, so two
  // names make one sentence. With nothing set aside the message stays empty.
  for (const auto& n : too_big) message += (message.empty() ? "大きすぎるので外しました: " : "、") + n;
  // Closing the dialog also ends here, as "ok" with an empty image list, so the page does not show
  // it as an error.
  return {{"ok", true}, {"images", images}, {"message", message}};
}

}  // namespace pennoak::bridge
