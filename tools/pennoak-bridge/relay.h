#pragma once
// The headless bridge's wire: JSON lines on standard input and output, with questions
// relayed to whoever drives the process.
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include "bridge/api.h"
#include "platform/dialogs.h"

namespace pennoak::tools {

using json = bridge::json;

class Wire {
 public:
  explicit Wire(FILE* out) : out_(out) {}
  // Writes one JSON line (invalid UTF-8 replaced) and flushes.
  void send(const json& message);
  // Sends a dialog and waits for its answer; throws DialogUnavailable once input ended or
  // when the answer is {"fail": text}.
  json ask(json dialog);
  // Routes {"answer_to": id, "answer": ...}; false when no question waits for that id.
  bool answer(const json& message);
  // Input ended: every waiting and later question fails.
  void close();

 private:
  FILE* out_;
  std::mutex mutex_;
  std::condition_variable cv_;
  long long next_dialog_ = 1;
  bool closed_ = false;
  std::map<long long, std::optional<json>> waiting_;
};

// Dialogs asked over the wire.
class RelayDialogs final : public platform::Dialogs {
 public:
  explicit RelayDialogs(Wire& wire) : wire_(wire) {}
  bool confirm(const std::string& title, const std::string& message) override;
  bool native_yes_no(const std::string& title, const std::string& message) override;
  std::string native_yes_no_cancel(const std::string& title, const std::string& message) override;
  platform::Paths open_files(const platform::FileDialog& d) override;
  platform::Paths save_file(const platform::FileDialog& d) override;
  platform::Paths pick_folder(const platform::FileDialog& d) override;
  void show_message(bool error, const std::string& title, const std::string& message) override;

 private:
  platform::Paths paths(const char* kind, const platform::FileDialog& d);
  Wire& wire_;
};

}  // namespace pennoak::tools
