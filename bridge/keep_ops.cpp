// Keeping the user's work: whether open files changed on disk, and the recovery copies of
// unsaved tabs (keep/ does the work; these turn it into records for the page).
#include <fmt/format.h>

#include "bridge/intake.h"
#include "bridge/ops.h"
#include "bridge/saving.h"
#include "common/failure.h"
#include "common/text.h"
#include "instance/instance.h"
#include "keep/disk_stamp.h"
#include "keep/recovery_store.h"

namespace pennoak::bridge {
namespace {

// The first placeholder takes the folder from shown_dir, the second the reason that recovery_dir
// gave. The text is no compile-time constant, so its users wrap it in fmt::runtime.
const std::string NO_FOLDER = "復元用のフォルダを使えないため、保存していない変更の控えを取れません（{}）: {}。";

// Only wording for the message: no file is opened through this path. An XDG_STATE_HOME of "/x"
// shows "/x/pennoak/recovery"; an unset, empty or relative one shows the "~" form.
std::string shown_dir() {
  if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s == '/') return std::string(s) + "/pennoak/recovery";
  return "~/.local/state/pennoak/recovery";
}

// Made afresh for each call, so a folder that was unusable a moment ago is tried again. On
// nullopt, `why` is for the user's message; callers that show no reason leave it out.
std::optional<keep::RecoveryStore> store(std::string* why = nullptr) {
  const auto dir = keep::recovery_dir(why);
  if (!dir) return std::nullopt;
  return keep::RecoveryStore(*dir, keep::this_window());
}

// Path and name may hold bytes that are not UTF-8, which JSON text cannot carry, so both are
// repaired for display.
json entry_json(const keep::RecoveryEntry& e) {
  return {{"id", e.id}, {"path", text::utf8_replace(e.path)}, {"name", text::utf8_replace(e.name)},
          {"encoding", e.encoding}, {"time", e.time}, {"bytes", e.bytes}};
}

}  // namespace

// Gives one record per item, in the order received; a malformed item still gets its "unknown"
// record, so positions match the request.
json op_disk_check(Api&, const Args& a) {
  const json& items = a.at(0);
  if (!items.is_array()) a.wrong(0, "リスト");
  json out = json::array();
  for (const json& item : items) {
    const json path = item.is_object() && item.contains("path") ? item.at("path") : json(nullptr);
    // A missing "disk" counts as null, which leads to check_unrecorded. One that is present but
    // cannot be parsed gives "unknown" instead.
    const json disk = item.is_object() && item.contains("disk") ? item.at("disk") : json(nullptr);
    const auto was = keep::stamp_from_json(disk);
    // A record of null: the tab knows of no file there (restored while it was away).
    if (!path.is_string() || (!was && !disk.is_null())) {
      out.push_back({{"path", path}, {"state", "unknown"}, {"disk", nullptr}});
      continue;
    }
    const std::string local = local_path(path.get<std::string>());
    const keep::DiskCheck c = was ? keep::check_disk(local, *was) : keep::check_unrecorded(local);
    out.push_back({{"path", path}, {"state", keep::state_name(c.state)}, {"disk", c.now ? keep::to_json(*c.now) : json(nullptr)}});
  }
  return out;
}

// The arguments are id, path, name, encoding and text. A store that refuses or cannot write is
// answered with ok false and a message, not thrown.
json op_recovery_put(Api&, const Args& a) {
  std::string why;
  auto s = store(&why);
  if (!s) return {{"ok", false}, {"message", fmt::format(fmt::runtime(NO_FOLDER), shown_dir(), why)}};
  keep::RecoveryEntry meta;
  meta.path = a.str(1);
  meta.name = a.str(2);
  meta.encoding = a.str(3);
  try {
    s->put(a.str(0), meta, text_arg(a, 4), instance::now_seconds());
  } catch (const Refusal& r) {
    return {{"ok", false}, {"message", r.what()}};
  } catch (const FsError& e) {
    return {{"ok", false}, {"message", std::string("復元用の控えを書けません: ") + e.what()}};
  }
  return {{"ok", true}};
}

// Without a usable folder there is nothing to drop, so the answer is still ok.
json op_recovery_drop(Api&, const Args& a) {
  if (auto s = store()) s->drop(a.str(0));
  return {{"ok", true}};
}

json op_recovery_offer(Api&, const Args&) {
  json out = {{"entries", json::array()}, {"pruned", json::array()}, {"message", ""}};
  std::string why;
  auto s = store(&why);
  if (!s) {
    out["message"] = fmt::format(fmt::runtime(NO_FOLDER), shown_dir(), why);
    return out;
  }
  // Pruning comes before the orphans are listed, so the offer reflects the store after it; what
  // was pruned is reported apart.
  for (const auto& e : s->prune(instance::now_seconds())) out["pruned"].push_back(entry_json(e));
  for (const auto& e : s->orphans()) out["entries"].push_back(entry_json(e));
  return out;
}

json op_recovery_take(Api&, const Args& a) {
  auto s = store();
  // No folder and no such copy end in the same answer.
  auto got = s ? s->take(a.str(0), a.str(1)) : std::nullopt;
  if (!got) return {{"ok", false}, {"message", "この控えはもうありません（ほかのウィンドウが戻したか、消されました）"}};
  json out = entry_json(got->first);
  out["ok"] = true;
  // Valid text is moved, sparing a copy of a large document; other text is repaired first.
  out["text"] = text::is_valid_utf8(got->second) ? std::move(got->second) : text::utf8_replace(got->second);
  return out;
}

json op_recovery_discard(Api&, const Args& a) {
  auto s = store();
  int removed = 0;
  // Counts just the ids whose discard succeeded: three ids with one already gone give 2.
  if (s)
    for (const std::string& id : a.str_list(0)) removed += s->discard(id) ? 1 : 0;
  return {{"ok", true}, {"removed", removed}};
}

}  // namespace pennoak::bridge
