/*
 * Keeps the latest list of unsaved tab names and asks before a close would lose them. The list
 * arrives through report_unsaved or, when there is no recent report, from a background thread that
 * runs a script in the page through watch_once; both replace it whole under one mutex. ask_close
 * works on a copy of it and lets the window close unasked when close_question finds no name to
 * show.
 */
#include "host/close_guard.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <thread>

#include "common/app.h"

namespace pennoak::host {
namespace {

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

const char* const UNSAVED_FALLBACK_SCRIPT = R"JS((function () {
  try {
    if (typeof captureActive === 'function') captureActive();
    var names = [];
    if (Array.isArray(window.docs) && window.docs.length) {
      window.docs.forEach(function (d) { if (d && d.dirty) names.push(String(d.name)); });
    } else if (window.dirty === true) {
      names.push(typeof currentName !== 'undefined' ? String(currentName) : 'untitled.md');
    }
    return JSON.stringify(names);
  } catch (e) {
    return '[]';
  }
})())JS";

std::string close_question(const std::vector<std::string>& names) {
  std::vector<std::string> shown;
  for (const auto& n : names)
    if (!n.empty()) shown.push_back(n);
  if (shown.empty()) return "";
  std::string list;
  // Ten names give eight lines and a last one that counts the other 2.
  for (std::size_t i = 0; i < shown.size() && i < CLOSE_LIST_MAX; ++i) list += (i ? "\n・" : "・") + shown[i];
  if (shown.size() > CLOSE_LIST_MAX) list += fmt::format("\n・ほか {} 件", shown.size() - CLOSE_LIST_MAX);
  return fmt::format("保存していない変更があります。\n\n{}\n\nこのまま閉じると、編集した内容は失われます。\n閉じてよろしいですか？", list);
}

void CloseGuard::store(std::vector<std::string> names) {
  auto fresh = std::make_shared<const std::vector<std::string>>(std::move(names));
  std::lock_guard lock(mutex_);
  names_ = std::move(fresh);
}

void CloseGuard::report_unsaved(std::vector<std::string> names) {
  store(std::move(names));
  reported_at_ = steady_seconds();
}

std::vector<std::string> CloseGuard::unsaved_names() const {
  std::lock_guard lock(mutex_);
  return *names_;
}

void CloseGuard::watch_once(const std::function<std::optional<std::string>(const std::string&)>& evaluate) {
  const double at = reported_at_;
  // After a report at 100 s, rounds before 105 s do nothing. Names found below go through store,
  // not report_unsaved, so the watcher does not silence itself.
  if (at > 0 && steady_seconds() - at < REPORT_FRESH) return;
  try {
    const auto result = evaluate(UNSAVED_FALLBACK_SCRIPT);
    if (!result) return;
    auto v = nlohmann::json::parse(*result, nullptr, false);
    // The script returns text, so its result may be encoded twice: the first parse then yields the
    // string ["a.md"] and the second the array. A failed parse gives a discarded value instead of
    // throwing; that is no array, so the old list stays.
    if (v.is_string()) {
      const std::string inner = v.get<std::string>();
      v = nlohmann::json::parse(inner.empty() ? "[]" : inner, nullptr, false);
    }
    if (!v.is_array()) return;
    std::vector<std::string> names;
    for (const auto& n : v) names.push_back(n.is_string() ? n.get<std::string>() : n.dump());
    store(std::move(names));
  } catch (...) {
  }
}

// The detached thread loops without end and uses this, so the guard must live as long as the
// process.
void CloseGuard::watch_unsaved(std::function<std::optional<std::string>(const std::string&)> evaluate) {
  std::thread([this, evaluate = std::move(evaluate)] {
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(WATCH_INTERVAL * 1000)));
      watch_once(evaluate);
    }
  }).detach();
}

bool CloseGuard::ask_close(const std::function<bool(const std::string&, const std::string&)>& confirm,
                           const std::function<bool(const std::string&, const std::string&)>& native) const {
  const std::string question = close_question(unsaved_names());
  if (question.empty()) return true;
  const std::string title(app::APP_NAME);
  try {
    return confirm(title, question);
  } catch (...) {
  }
  // Reached only when confirm threw; a refusal there is an answer and has already been returned.
  try {
    return native(title, question);
  } catch (...) {
  }
  return true;  // nobody can be asked
}

}  // namespace pennoak::host
