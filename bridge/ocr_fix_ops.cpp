// The dictionary's bridge operations: list, add one pair, merge another dictionary file.
#include <fmt/format.h>

#include <map>
#include <mutex>

#include "bridge/intake.h"
#include "bridge/ops.h"
#include "bridge/saving.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"
#include "ocr_text/ocr_fix.h"

namespace pennoak::bridge {
namespace {

// Limits the words listed in a merge answer, not the count: 25 differing entries give kept 25 and
// a kept_list of 20.
constexpr std::size_t KEPT_LIST_MAX = 20;

// The returned function holds `api` by reference, so it must not outlive the call it was made for.
// The log hook may be unset and is tested at each event.
LogEvent api_log(Api& api) {
  return [&api](const std::string& name, const std::string& detail) {
    if (api.services().log_event) api.services().log_event(name, detail);
  };
}

json failed(const std::string& message) { return json{{"ok", false}, {"message", message}}; }

// Every read-change-write of the dictionary in this process, one at a time: overlapping
// calls would each write the list they read and lose the other's pair.
std::mutex g_dictionary_mutex;

}  // namespace

// A read failure still carries the path and an empty row list, so the page can show where the
// dictionary should be.
json op_ocr_fix_list(Api& api, const Args&) {
  const std::string path = ocr_fix_path();
  OcrFixRows rows;
  try {
    rows = ocr_fix_read(api_log(api));
  } catch (const FsError& e) {
    return json{{"ok", false}, {"path", path}, {"rows", json::array()}, {"message", fmt::format("辞書を読めませんでした: {}", e.what())}};
  }
  json list = json::array();
  for (const auto& [wrong, right] : rows) list.push_back(json::array({wrong, right}));
  return json{{"ok", true}, {"path", path}, {"rows", std::move(list)}, {"count", rows.size()}, {"message", ""}};
}

json op_ocr_fix_add(Api& api, const Args& a) {
  // Both sides are normalised before any comparison, so the equality test and the row search see
  // the same form that is stored.
  const std::string wrong = text::unify_line_ends(a.str(0));
  const std::string right = text::unify_line_ends(a.str(1));
  if (wrong.empty()) return failed("誤読のほうが空です");
  if (wrong == right) return failed("誤読と正しい字が同じです");
  if (const auto why = ocr_fix_unreadable(wrong, right)) return failed(*why);
  const std::string path = ocr_fix_path();
  // Held from the read through the write; the checks above need no dictionary and stay outside.
  const std::lock_guard lock(g_dictionary_mutex);
  OcrFixRows rows;
  try {
    rows = ocr_fix_read(api_log(api));
  } catch (const FsError& e) {
    return failed(fmt::format("辞書を読めませんでした: {}", e.what()));
  }
  OcrFixRows next;
  bool updated = false;
  // The first row for `wrong` is replaced in place and later duplicates are dropped. Adding A→w to
  // (A,x), (B,y), (A,z) gives (A,w), (B,y), with updated true; an unknown word goes to the end.
  for (auto& r : rows) {
    if (r.first != wrong) {
      next.push_back(std::move(r));
    } else if (!updated) {
      next.emplace_back(wrong, right);
      updated = true;
    }
  }
  if (!updated) next.emplace_back(wrong, right);
  try {
    ocr_fix_write(next);
  } catch (const FsError& e) {
    return json{{"ok", false}, {"path", path}, {"message", fmt::format("辞書に書けませんでした: {}\n\n{}", e.what(), path)}};
  }
  return json{{"ok", true},
              {"path", path},
              {"count", next.size()},
              {"updated", updated},
              {"message", updated ? "覚え直しました" : "辞書に覚えました"}};
}

json op_ocr_fix_merge(Api& api, const Args& a) {
  std::string file = a.str(0);
  // An empty argument means the user picks the file.
  if (file.empty()) {
    platform::FileDialog d;
    d.title = "取り込む誤読辞書";
    d.filters = OCR_CSV_FILTER;
    d.multiple = false;
    platform::Paths chosen;
    try {
      chosen = api.dialogs().open_files(d);
    } catch (const platform::DialogUnavailable& e) {
      return failed(e.what());
    }
    // A cancelled dialog is no error to report, hence the empty message.
    if (!chosen || chosen->empty()) return failed("");
    file = chosen->front();
  }
  file = local_path(file);
  const std::string path = ocr_fix_path();
  // Absolute forms are compared, so a relative spelling of the dictionary's own path is caught
  // too.
  if (files::absolute(file) == files::absolute(path)) return failed("いま使っている辞書そのものです");
  OcrFixRows imported;
  try {
    imported = ocr_fix_read_file(file);
  } catch (const FsError& e) {
    return failed(fmt::format("読めませんでした: {}", e.what()));
  }
  if (imported.empty()) return failed("取り込める行がありませんでした:\n" + file);
  // Taken only now: held any earlier, an open dialog would block every add until the user
  // answered.
  const std::lock_guard lock(g_dictionary_mutex);
  OcrFixRows rows;
  try {
    rows = ocr_fix_read(api_log(api));
  } catch (const FsError& e) {
    return failed(fmt::format("辞書を読めませんでした: {}", e.what()));
  }
  // The map serves lookup only; `rows` keeps the order that is written back.
  std::map<std::string, std::string> known;
  for (const auto& [wrong, right] : rows) known.emplace(wrong, right);  // the first pair counts
  std::size_t added = 0, same = 0, kept = 0;
  json kept_list = json::array();
  for (auto& [wrong, right] : imported) {
    const auto it = known.find(wrong);
    if (it == known.end()) {
      // New words enter the map as well, so repeats inside the imported file are judged against
      // its first pair. With an empty dictionary, (A,x), (A,x), (A,y) gives added 1, same 1, kept
      // 1.
      known.emplace(wrong, right);
      rows.emplace_back(wrong, right);
      ++added;
    } else if (it->second == right) {
      ++same;
    } else {
      ++kept;  // the user's own entry wins
      if (kept_list.size() < KEPT_LIST_MAX) kept_list.push_back(wrong);
    }
  }
  std::string backup;
  // With nothing new the dictionary is neither backed up nor rewritten, and "backup" stays empty.
  // Otherwise the backup must precede the write, while the old content is still there.
  if (added > 0) {
    backup = ocr_fix_backup();
    try {
      ocr_fix_write(rows);
    } catch (const FsError& e) {
      return failed(fmt::format("辞書に書けませんでした: {}", e.what()));
    }
  }
  // "read" equals added + same + kept, while "count" is the dictionary's size after the merge.
  return json{{"ok", true},     {"file", file},   {"path", path},
              {"read", imported.size()}, {"added", added}, {"same", same},
              {"kept", kept},   {"kept_list", std::move(kept_list)},
              {"count", rows.size()},    {"backup", backup},
              {"message", fmt::format("{}件を読み、{}件を足しました", imported.size(), added)}};
}

}  // namespace pennoak::bridge
