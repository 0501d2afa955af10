/*
 * Shares one output among calls running on several threads and pairs each question with its
 * answer. `ask` blocks the thread of its call until the input loop hands a reply to `answer` or
 * ends with `close`, so it must not run on the thread that reads the input. One mutex guards the
 * output, the ids and the waiting questions.
 */
#include "tools/pennoak-bridge/relay.h"

#include <cstdio>

#include "common/call_context.h"
#include "common/json_out.h"

namespace pennoak::tools {

// The lock is held from the first piece to the line end, so lines of concurrent calls cannot mix.
void Wire::send(const json& message) {
  std::lock_guard lock(mutex_);
  json_out::write(message, [this](std::string_view piece) { std::fwrite(piece.data(), 1, piece.size(), out_); });
  std::fputc('\n', out_);
  std::fflush(out_);
}

json Wire::ask(json dialog) {
  long long id;
  {
    std::lock_guard lock(mutex_);
    if (closed_) throw platform::DialogUnavailable("尋ねる相手がいません（入力が終わっています）");
    id = next_dialog_++;
    // Registered before sending, so that even an immediate answer finds its question. The lock is
    // released in between because `send` takes the same mutex.
    waiting_[id] = std::nullopt;
  }
  dialog["id"] = id;
  dialog["call"] = bridge::current_call;
  send(json{{"dialog", dialog}});
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return closed_ || waiting_[id].has_value(); });
  // An answer that came before `close` still counts. Once the entry is erased, a second answer to
  // this id is refused.
  std::optional<json> a = std::move(waiting_[id]);
  waiting_.erase(id);
  if (!a) throw platform::DialogUnavailable("尋ねる相手がいません（入力が終わっています）");
  if (a->is_object() && a->contains("fail"))
    throw platform::DialogUnavailable((*a)["fail"].is_string() ? (*a)["fail"].get<std::string>() : a->dump());
  return *a;
}

bool Wire::answer(const json& message) {
  // The caller has already checked that the key exists; a const lookup does not add it.
  const json& to = message["answer_to"];
  if (!to.is_number_integer()) return false;
  std::lock_guard lock(mutex_);
  auto it = waiting_.find(to.get<long long>());
  if (it == waiting_.end()) return false;
  it->second = message.contains("answer") ? message["answer"] : json(nullptr);
  // Wakes every asker, as they share one condition; each checks its own id and the others sleep
  // on.
  cv_.notify_all();
  return true;
}

void Wire::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

namespace {
json dialog(const char* kind, const std::string& title, const std::string& message) {
  return {{"kind", kind}, {"title", title}, {"message", message}};
}
}  // namespace

bool RelayDialogs::confirm(const std::string& title, const std::string& message) {
  const json a = wire_.ask(dialog("confirm", title, message));
  // Anything but true or "yes" is a no, null included.
  return a.is_boolean() ? a.get<bool>() : (a.is_string() && a.get<std::string>() == "yes");
}

bool RelayDialogs::native_yes_no(const std::string& title, const std::string& message) {
  json d = dialog("confirm", title, message);
  d["native"] = true;
  const json a = wire_.ask(d);
  return a.is_boolean() ? a.get<bool>() : (a.is_string() && a.get<std::string>() == "yes");
}

std::string RelayDialogs::native_yes_no_cancel(const std::string& title, const std::string& message) {
  json d = dialog("yes_no_cancel", title, message);
  d["native"] = true;
  const json a = wire_.ask(d);
  if (a.is_string()) return a.get<std::string>();
  if (a.is_boolean()) return a.get<bool>() ? "yes" : "no";
  return "cancel";
}

platform::Paths RelayDialogs::paths(const char* kind, const platform::FileDialog& f) {
  json d = dialog(kind, f.title, "");
  d["directory"] = f.directory;
  d["name"] = f.name;
  d["filters"] = f.filters;
  d["multiple"] = f.multiple;
  const json a = wire_.ask(d);
  if (a.is_string()) return std::vector<std::string>{a.get<std::string>()};
  // Null means no choice, while an empty array gives an empty list.
  if (!a.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const json& p : a)
    if (p.is_string()) out.push_back(p.get<std::string>());
  return out;
}

platform::Paths RelayDialogs::open_files(const platform::FileDialog& d) { return paths("open", d); }
platform::Paths RelayDialogs::save_file(const platform::FileDialog& d) { return paths("save", d); }
platform::Paths RelayDialogs::pick_folder(const platform::FileDialog& d) { return paths("folder", d); }

void RelayDialogs::show_message(bool error, const std::string& title, const std::string& message) {
  // Waits until the message is acknowledged; the answer's content is ignored unless it is a
  // "fail".
  wire_.ask(dialog(error ? "error" : "info", title, message));
}

}  // namespace pennoak::tools
