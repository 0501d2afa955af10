/*
 * Holds the table of operations and runs them. Api::call finds a row by name, looking at
 * operations added at run time before the fixed table, binds positional and named values to the
 * row's parameters in order, and passes them to the handler as Args. Handlers read their arguments
 * back by index, with the type checks done in the Args accessors. Api also holds the start-up
 * paths and tabs until an operation takes them; mutex_ guards these hand-overs and the lookup, but
 * is not held while a handler runs.
 */
#include "bridge/api.h"

#include <fmt/format.h>

#include <algorithm>

#include "bridge/ops.h"
#include "common/failure.h"

namespace pennoak::bridge {
namespace {

const json EMPTY = "";

// Dialogs and shell that refuse, for an Api built without a host (no window, no relay).
class NoDialogs final : public platform::Dialogs {
  // [[noreturn]] is what lets the overrides that return a value end in no() without a return
  // statement.
  [[noreturn]] static void no() { throw platform::DialogUnavailable("画面がないため尋ねられません"); }
 public:
  bool confirm(const std::string&, const std::string&) override { no(); }
  bool native_yes_no(const std::string&, const std::string&) override { no(); }
  std::string native_yes_no_cancel(const std::string&, const std::string&) override { no(); }
  platform::Paths open_files(const platform::FileDialog&) override { no(); }
  platform::Paths save_file(const platform::FileDialog&) override { no(); }
  platform::Paths pick_folder(const platform::FileDialog&) override { no(); }
  void show_message(bool, const std::string&, const std::string&) override { no(); }
};

// Throws a plain runtime_error, so unless the operation catches it, answer_call reports it as
// "internal", while a refused dialog has its own kind, "dialog".
class NoShell final : public platform::Shell {
  [[noreturn]] static void no() { throw std::runtime_error("デスクトップの機能を使えません"); }
 public:
  void open_default(const std::string&) override { no(); }
  void reveal(const std::string&, bool) override { no(); }
  void set_clipboard(const std::string&) override { no(); }
};

std::string_view type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "真偽値";
    case json::value_t::string: return "文字列";
    case json::value_t::array: return "リスト";
    case json::value_t::object: return "レコード";
    // Signed, unsigned and floating numbers are separate types in the library, and all of them
    // land here.
    default: return "数値";
  }
}

}  // namespace

// Built once, on the first call. The order inside a row is a contract: handlers fetch by position,
// so op_export_docx reads "html" as index 1, and moving a parameter means changing its handler
// too. std::nullopt marks a required argument; json(nullptr) marks an optional one that arrives as
// null when left out.
const std::vector<Operation>& operations() {
  static const std::vector<Operation> table = [] {
    const json list = json::array();
    std::vector<Operation> t = {
        {"startup", {}, op_startup},
        {"poll", {{"unsaved", json(nullptr)}}, op_poll},
        {"open_dialog", {{"directory", EMPTY}, {"ext", EMPTY}}, op_open_dialog},
        {"open_paths", {{"paths", std::nullopt}}, op_open_paths},
        {"open_bytes", {{"name", std::nullopt}, {"b64", json(nullptr)}}, op_open_bytes},
        {"reload", {{"path", std::nullopt}}, op_reload},
        {"exists", {{"path", std::nullopt}}, op_exists},
        {"save", {{"path", std::nullopt}, {"text", std::nullopt}, {"encoding", json("utf-8")}, {"expect", json(nullptr)}}, op_save},
        {"save_as", {{"suggested_name", std::nullopt}, {"text", std::nullopt}}, op_save_as},
        {"copy_text", {{"text", json(nullptr)}}, op_copy_text},
        {"export_html", {{"suggested_name", std::nullopt}, {"text", json(nullptr)}}, op_export_html},
        {"image_data_uri", {{"paths", std::nullopt}}, op_image_data_uri},
        {"drop_image", {{"doc_path", std::nullopt}, {"name", std::nullopt}, {"data_b64", std::nullopt}}, op_drop_image},
        {"open_external", {{"path", std::nullopt}}, op_open_external},
        {"reveal", {{"path", std::nullopt}}, op_reveal},
        {"pick_folder", {{"directory", EMPTY}}, op_pick_folder},
        {"log", {{"name", std::nullopt}, {"ms", json(nullptr)}, {"detail", EMPTY}}, op_log},
        {"about", {}, op_about},
        {"export_xlsx", {{"kind", std::nullopt}, {"suggested_name", std::nullopt}, {"text", std::nullopt}, {"meta", json(nullptr)}}, op_export_xlsx},
        {"export_docx", {{"suggested_name", std::nullopt}, {"html", std::nullopt}, {"title", json(nullptr)}}, op_export_docx},
        {"ocr_fix_list", {}, op_ocr_fix_list},
        {"ocr_fix_add", {{"wrong", std::nullopt}, {"right", std::nullopt}}, op_ocr_fix_add},
        {"ocr_fix_merge", {{"path", EMPTY}}, op_ocr_fix_merge},
        {"grep", {{"folder", std::nullopt}, {"pattern", std::nullopt}, {"opts", json(nullptr)}}, op_grep},
        {"grep_estimate", {{"folder", std::nullopt}, {"opts", json(nullptr)}}, op_grep_estimate},
        {"grep_progress", {}, op_grep_progress},
        {"grep_cancel", {}, op_grep_cancel},
        {"grep_ocr_open", {{"path", std::nullopt}}, op_grep_ocr_open},
        {"fb_info", {}, op_fb_info},
        {"fb_capture", {{"mode", json("window")}}, op_fb_capture},
        {"fb_pick_images", {}, op_fb_pick_images},
        {"fb_send", {{"payload", json(nullptr)}}, op_fb_send},
        {"fb_reveal_config", {}, op_fb_reveal_config},
        {"disk_check", {{"items", std::nullopt}}, op_disk_check},
        {"recovery_put", {{"tab", std::nullopt}, {"path", std::nullopt}, {"name", std::nullopt}, {"encoding", std::nullopt}, {"text", std::nullopt}}, op_recovery_put},
        {"recovery_drop", {{"tab", std::nullopt}}, op_recovery_drop},
        {"recovery_offer", {}, op_recovery_offer},
        {"recovery_take", {{"id", std::nullopt}, {"tab", std::nullopt}}, op_recovery_take},
        {"recovery_discard", {{"ids", std::nullopt}}, op_recovery_discard},
    };
    // Placeholders until the FAQ component attaches the real operations; any arguments.
    for (const char* name : {"faq_ui", "faq_open", "faq_image", "faq_list", "faq_save", "faq_delete",
                             "faq_move", "faq_text", "faq_import", "faq_export"})
      t.push_back({name, {}, op_faq_absent, true});
    return t;
  }();
  return table;
}

std::string Args::str(std::size_t i) const {
  const json& v = values_.at(i);
  if (v.is_null()) return "";
  if (!v.is_string()) wrong(i, "文字列");
  return v.get<std::string>();
}

// One element that is not a string rejects the whole list; nothing is skipped or converted.
std::vector<std::string> Args::str_list(std::size_t i) const {
  const json& v = values_.at(i);
  if (v.is_null()) return {};
  if (v.is_string()) return {v.get<std::string>()};
  if (!v.is_array()) wrong(i, "文字列のリスト");
  std::vector<std::string> out;
  for (const json& e : v) {
    if (!e.is_string()) wrong(i, "文字列のリスト");
    out.push_back(e.get<std::string>());
  }
  return out;
}

std::optional<double> Args::number(std::size_t i) const {
  const json& v = values_.at(i);
  if (v.is_null()) return std::nullopt;
  if (!v.is_number()) wrong(i, "数値");
  return v.get<double>();
}

// The result is a reference, either into values_ or to the static empty record, so it must not
// outlive this Args. The static is needed because a local empty record would dangle.
const json& Args::object(std::size_t i) const {
  static const json empty = json::object();
  const json& v = values_.at(i);
  if (v.is_null()) return empty;
  if (!v.is_object()) wrong(i, "レコード");
  return v;
}

// Builds the message from the operation, the parameter's name, the expected type and the type that
// came. The values_.at call throws out_of_range if i is past the last argument.
void Args::wrong(std::size_t i, std::string_view expected) const {
  throw ArgumentError(fmt::format("{} の引数 {} には{}を渡してください（{}が渡されました）", op_,
                                  i < names_.size() ? names_[i] : "?", expected, type_name(values_.at(i))));
}

Api::Api(Services services, std::vector<std::string> startup_paths)
    : services_(std::move(services)), startup_paths_(std::move(startup_paths)) {}

platform::Dialogs& Api::dialogs() {
  static NoDialogs none;
  return services_.dialogs ? *services_.dialogs : none;
}

platform::Shell& Api::shell() {
  static NoShell none;
  return services_.shell ? *services_.shell : none;
}

// Reading and emptying happen under one lock, so two simultaneous calls cannot both receive the
// same paths.
std::vector<std::string> Api::take_startup_paths() {
  std::lock_guard lock(mutex_);
  return std::exchange(startup_paths_, {});
}

// `wanted` runs with mutex_ held, so that the list it judges is the list that is taken. It must
// not call an Api method that locks, because std::mutex is not recursive.
std::optional<std::vector<std::string>> Api::take_startup_paths_if(const std::function<bool(const std::vector<std::string>&)>& wanted) {
  std::lock_guard lock(mutex_);
  if (!wanted(startup_paths_)) return std::nullopt;
  return std::exchange(startup_paths_, {});
}

// Paths already waiting go behind the returned ones: giving back {a, b} while {c} is held leaves
// {a, b, c}.
void Api::give_back_startup_paths(std::vector<std::string> paths) {
  std::lock_guard lock(mutex_);
  paths.insert(paths.end(), startup_paths_.begin(), startup_paths_.end());
  startup_paths_ = std::move(paths);
}

void Api::keep_startup_tabs(json tabs) {
  std::lock_guard lock(mutex_);
  startup_tabs_ = std::move(tabs);
}

// The exchange leaves nullopt behind. Moving the value out alone would leave the optional engaged,
// and a second take would return a moved-from record.
std::optional<json> Api::take_startup_tabs() {
  std::lock_guard lock(mutex_);
  return std::exchange(startup_tabs_, std::nullopt);
}

// An earlier addition of the same name is removed first, so extra_ holds at most one operation per
// name. A table row of that name stays, but call no longer reaches it.
void Api::add_operation(Operation op) {
  std::lock_guard lock(mutex_);
  extra_.erase(std::remove_if(extra_.begin(), extra_.end(), [&](const Operation& o) { return o.name == op.name; }), extra_.end());
  extra_.push_back(std::move(op));
}

// A name that has just a placeholder row gives false: "faq_open" becomes defined once
// add_operation has attached it.
bool Api::defines(std::string_view name) {
  std::lock_guard lock(mutex_);
  if (std::any_of(extra_.begin(), extra_.end(), [&](const Operation& o) { return o.name == name; })) return true;
  const auto& t = operations();
  return std::any_of(t.begin(), t.end(), [&](const Operation& o) { return o.name == name && !o.any_args; });
}

std::vector<std::string> Api::names() const {
  std::vector<std::string> out;
  for (const auto& o : operations())
    if (!o.name.starts_with('_')) out.push_back(o.name);
  // An added operation that replaces a table row is already listed, so the search keeps its name
  // from appearing twice.
  for (const auto& o : extra_)
    if (std::find(out.begin(), out.end(), o.name) == out.end()) out.push_back(o.name);
  return out;
}

json Api::call(std::string_view op, const json& args, const json& kwargs) {
  if (op.empty() || op.starts_with('_')) throw ArgumentError(fmt::format("その操作はありません: {}", op));
  Operation found;
  {
    // The operation is copied out under the lock and run after it is released. A handler can
    // therefore call locking methods such as take_startup_paths, and a concurrent add_operation
    // cannot pull the row from under it.
    std::lock_guard lock(mutex_);
    auto it = std::find_if(extra_.begin(), extra_.end(), [&](const Operation& o) { return o.name == op; });
    if (it != extra_.end()) found = *it;
  }
  // An empty handler is the sign that nothing was found among the added operations.
  if (!found.handler) {
    const auto& table = operations();
    auto it = std::find_if(table.begin(), table.end(), [&](const Operation& o) { return o.name == op; });
    if (it == table.end()) throw ArgumentError(fmt::format("その操作はありません: {}", op));
    found = *it;
  }
  if (!args.is_null() && !args.is_array()) throw ArgumentError(fmt::format("{} の引数はリストで渡してください", op));
  if (!kwargs.is_null() && !kwargs.is_object()) throw ArgumentError(fmt::format("{} の名前付き引数はレコードで渡してください", op));
  const std::size_t given = args.is_array() ? args.size() : 0;
  const bool open_ended = found.any_args;
  if (given > found.params.size() && !open_ended)
    throw ArgumentError(fmt::format("{} の引数が多すぎます（{} 個まで、{} 個渡されました）", op, found.params.size(), given));

  std::vector<std::string_view> names;
  std::vector<json> values;
  // A positional value wins over a named one, and a named one over the default. For "save" with
  // args ["a.md", "x"] and kwargs {"expect": v}, path and text come from the list, encoding
  // becomes "utf-8" and expect is v. An explicit null counts as given and does not bring in the
  // default.
  for (std::size_t i = 0; i < found.params.size(); ++i) {
    const Param& p = found.params[i];
    names.push_back(p.name);
    if (i < given) {
      values.push_back(args[i]);
    } else if (kwargs.is_object() && kwargs.contains(std::string(p.name))) {
      values.push_back(kwargs.at(std::string(p.name)));
    } else if (p.fallback) {
      values.push_back(*p.fallback);
    } else {
      throw ArgumentError(fmt::format("{} の引数 {} がありません", op, p.name));
    }
  }
  if (kwargs.is_object()) {
    // Unknown names are refused, so a misspelt optional argument does not silently fall back to
    // its default. Placeholders accept them, but having no parameters they receive an empty Args.
    for (const auto& item : kwargs.items()) {
      const std::string& key = item.key();
      const bool known = std::any_of(found.params.begin(), found.params.end(), [&](const Param& p) { return p.name == key; });
      if (!known && !open_ended) throw ArgumentError(fmt::format("{} に引数 {} はありません", op, key));
    }
  }
  // Args keeps views of op and of the parameter names, so it is valid during this call and a
  // handler must not store it.
  return found.handler(*this, Args(op, std::move(names), std::move(values)));
}

}  // namespace pennoak::bridge
