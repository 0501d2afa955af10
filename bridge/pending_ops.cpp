// Operations that stand in for a component that could not be loaded: the call fails with a
// clear message, which the page shows.
#include <string>

#include "bridge/ops.h"
#include "common/failure.h"

namespace pennoak::bridge {
// The FAQ component (or SQLite behind it) did not load at start.
json op_faq_absent(Api&, const Args&) {
  throw Refusal("FAQ の部品（faq）を読み込めなかったため、FAQ は使えません。\n\n"
                "faq.so（と SQLite）がこのアプリと同じフォルダか _internal フォルダにあるかを確かめてください。");
}

}  // namespace pennoak::bridge
