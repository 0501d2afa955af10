/*
 * Looks up the FAQ component by name and offers its methods to the page as named bridge
 * operations. attach_faq has to succeed first: it hands the component its name, version and
 * folders, then registers one lambda per operation, each holding the same component pointer. Most
 * operations just pass their arguments through. Opening a link, importing and exporting take a
 * detour through the desktop shell or a file dialog before the component is called. Exceptions
 * from loading, setup and seeding end here as false or 0, so the rest of the program can start
 * without an FAQ.
 */
#include "bridge/faq_ops.h"

#include <fmt/format.h>

#include <ctime>

#include "common/ocr_thread.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"
#include "common/user_folders.h"
#include "faq/faq.h"
#include "common/app.h"
#include "common/components.h"

namespace pennoak::bridge {
namespace {

constexpr double OPEN_LIMIT_S = 20.0;

json fail(const std::string& message) { return {{"ok", false}, {"message", message}}; }
// A closed dialog is reported with `canceled` and no message, so the page can tell it from a
// failure that has to be shown.
json canceled() { return {{"ok", false}, {"canceled", true}}; }

// Turns any exception from the import into a null pointer. attach_faq and seed_faq both test for
// null before they use the result.
const faq::Component* component() {
  try {
    return components::import_as<faq::Component>("faq");
  } catch (...) {
    return nullptr;
  }
}

bool starts_with_ci(std::string_view s, std::string_view lower_prefix) {
  return s.size() >= lower_prefix.size() && text::lower_ascii(s.substr(0, lower_prefix.size())) == lower_prefix;
}

// Counts code points, not bytes, so the cut cannot fall inside a multi-byte character. With three
// kana of 3 bytes each and n = 2, `i` ends at 6 and the first two kana are returned whole. A
// shorter string comes back complete.
std::string first_chars(const std::string& s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) text::next_code_point(s, i);
  return s.substr(0, i);
}

// Null counts as false and a number as true unless it is 0. Anything else, such as the string
// "true", goes to a.wrong, which must not return because no value follows it.
bool flag(const Args& a, std::size_t i) {
  const json& v = a.at(i);
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  a.wrong(i, "真偽値");
}

json open_link(Api& api, const faq::Component& faq, const std::string& raw) {
  const std::string link = text::trim(raw);
  if (link.empty()) return fail("リンクが空です");
  std::string target;
  // These three schemes go to the shell as written. Any other text is taken as a path, expanded by
  // the component, and must exist, so "mailto:x" is refused unless a file of that name is there.
  if (starts_with_ci(link, "http://") || starts_with_ci(link, "https://") || starts_with_ci(link, "file://")) {
    target = link;
  } else {
    const std::string p = faq.expand_path(link);
    if (p.empty() || !files::exists(p)) return fail("開けるリンクではありません: " + first_chars(link, 80));
    target = files::absolute(p);
  }
  try {
    platform::Shell* shell = &api.shell();
    // The pointer and the target are captured by value, so the work does not depend on this
    // function's locals should it still be running when the wait of OPEN_LIMIT_S ends.
    ocr_thread([shell, target] { shell->open_default(target); }, OPEN_LIMIT_S, "起動");
    return {{"ok", true}};
  } catch (const std::exception& e) {
    return fail(std::string("開けません: ") + e.what());
  }
}

json import_with_dialog(Api& api, const faq::Component& faq, const Args& a) {
  // Read before the dialog is shown, so a value of the wrong type is refused before the user has
  // chosen a file.
  const bool overwrite = flag(a, 1);
  std::string path = a.str(0);
  if (path.empty()) {
    platform::FileDialog d;
    d.title = "FAQ を取り込む";
    d.filters = {"FAQ (*.md;*.markdown;*.txt)", "すべてのファイル (*.*)"};
    platform::Paths chosen;
    try {
      chosen = api.dialogs().open_files(d);
    } catch (const platform::DialogUnavailable&) {
      return fail("ファイルを選ぶ窓を出せませんでした");
    }
    if (!chosen || chosen->empty() || chosen->front().empty()) return canceled();
    path = chosen->front();
  }
  return faq.import_md(path, overwrite);
}

json export_with_dialog(Api& api, const faq::Component& faq, const Args& a) {
  // The path is the operation's third argument but the first one of export_md; the search text and
  // category come before it in the page's call.
  std::string path = a.str(2);
  if (path.empty()) {
    char stamp[32];
    const std::time_t t = std::time(nullptr);
    std::tm tm {};
    ::localtime_r(&t, &tm);
    // The format yields 15 characters and a terminating zero, which fits the 32 bytes of `stamp`.
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    platform::FileDialog d;
    d.title = "FAQ を書き出す";
    try {
      d.directory = user_folders::for_program(app::folders().here, user_folders::Kind::data);
    } catch (const user_folders::NoHome&) {
      // the dialog opens where it likes
    }
    d.name = fmt::format("FAQ_{}.md", stamp);
    platform::Paths chosen;
    try {
      chosen = api.dialogs().save_file(d);
    } catch (const platform::DialogUnavailable&) {
      return fail("保存先を選ぶ窓を出せませんでした");
    }
    if (!chosen || chosen->empty() || chosen->front().empty()) return canceled();
    path = chosen->front();
  }
  return faq.export_md(path, a.str(0), a.str(1));
}

// The order of the names in each entry is the index the lambda reads: for faq_export, 0 is q, 1 is
// category and 2 is path. Names paired with std::nullopt carry no default value. The lambdas copy
// the pointer `f`, so the component has to live as long as the operations do.
std::vector<Operation> faq_operations(const faq::Component* f) {
  const json empty = "";
  return {
      {"faq_ui", {}, [f](Api&, const Args&) { return f->ui_html(); }},
      {"faq_open", {{"url", std::nullopt}}, [f](Api& api, const Args& a) { return open_link(api, *f, a.str(0)); }},
      {"faq_image", {{"path", empty}}, [f](Api&, const Args& a) { return f->image_data(a.str(0)); }},
      {"faq_list", {{"q", empty}, {"category", empty}}, [f](Api&, const Args& a) { return f->list_items(a.str(0), a.str(1)); }},
      {"faq_save", {{"item", std::nullopt}}, [f](Api&, const Args& a) { return f->save(a.object(0)); }},
      {"faq_delete", {{"ids", std::nullopt}}, [f](Api&, const Args& a) { return f->delete_items(a.at(0)); }},
      {"faq_move", {{"fid", std::nullopt}, {"delta", std::nullopt}}, [f](Api&, const Args& a) { return f->move(a.at(0), a.at(1)); }},
      {"faq_text", {{"q", empty}, {"category", empty}}, [f](Api&, const Args& a) { return f->to_text(a.str(0), a.str(1)); }},
      {"faq_import", {{"path", empty}, {"overwrite", json(false)}},
       [f](Api& api, const Args& a) { return import_with_dialog(api, *f, a); }},
      {"faq_export", {{"q", empty}, {"category", empty}, {"path", empty}},
       [f](Api& api, const Args& a) { return export_with_dialog(api, *f, a); }},
  };
}

}  // namespace

bool attach_faq(Api& api) {
  const faq::Component* f = component();
  if (!f) return false;
  try {
    const auto& folders = app::folders();
    faq::Setup s;
    s.app = std::string(app::APP_NAME);
    s.version = std::string(app::APP_VERSION);
    s.here = user_folders::made_for_program(folders.here, user_folders::Kind::data);
    s.bundle = folders.bundle;
    // Setup runs before anything is registered, so if it throws, `api` has gained no FAQ
    // operation.
    f->setup(s);
    for (Operation& op : faq_operations(f))
      if (!api.defines(op.name)) api.add_operation(std::move(op));
    return true;
  } catch (...) {
    return false;  // only the FAQ tab is then unusable
  }
}

// Does not call setup itself, so whatever seed_if_new needs from it must come from an earlier
// attach_faq.
int seed_faq() {
  const faq::Component* f = component();
  if (!f) return 0;
  try {
    return f->seed_if_new();
  } catch (...) {
    return 0;
  }
}

}  // namespace pennoak::bridge
