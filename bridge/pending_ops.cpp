// Operations that stand in for a component that could not be loaded: the call fails with a
// clear message, which the page shows.
#include <string>

#include "bridge/ops.h"
#include "common/app.h"
#include "common/failure.h"
#include "common/user_folders.h"

namespace pennoak::bridge {
// The FAQ component (or SQLite behind it) did not load at start, or its database had no place.
json op_faq_absent(Api&, const Args&) {
  user_folders::for_program(app::folders().here, user_folders::Kind::data);  // NoHome says why
  throw Refusal("FAQ の部品（faq）を読み込めなかったため、FAQ は使えません。\n\n"
                "faq.so（と SQLite）がこのアプリと同じフォルダか _internal フォルダにあるかを確かめてください。");
}

}  // namespace pennoak::bridge
