// Operations whose subsystems this build does not carry yet: the call fails with a clear
// message, which the page shows.
#include <string>

#include "bridge/ops.h"
#include "common/failure.h"

namespace pennoak::bridge {
namespace {
[[noreturn]] json not_built(std::string_view what) {
  throw Refusal(std::string(what) + "は、この版ではまだ使えません。");
}
}  // namespace

json op_fb_info(Api&, const Args&) { not_built("問合せ"); }
json op_fb_capture(Api&, const Args&) { not_built("問合せ"); }
json op_fb_pick_images(Api&, const Args&) { not_built("問合せ"); }
json op_fb_send(Api&, const Args&) { not_built("問合せ"); }
json op_fb_reveal_config(Api&, const Args&) { not_built("問合せ"); }
// The FAQ component (or SQLite behind it) did not load at start.
json op_faq_absent(Api&, const Args&) {
  throw Refusal("FAQ の部品（faq）を読み込めなかったため、FAQ は使えません。\n\n"
                "faq.so（と SQLite）がこのアプリと同じフォルダか _internal フォルダにあるかを確かめてください。");
}

}  // namespace pennoak::bridge
