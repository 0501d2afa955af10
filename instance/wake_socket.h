#pragma once
// The wake-up socket of a window process: a Unix socket "pennoak-<pid>.sock" in
// runtime_dir(), served by the window's main loop, so an answer proves the loop runs.
// One request line per connection, nothing else is understood:
//   "ping\n"  → "pong <pid>\n"
//   "raise\n" → "ok <pid>\n", and the window presents itself
// No GTK here: the window hooks fd() into its main loop and calls handle_ready().
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pennoak::instance {

// "" when there is no private runtime folder.
std::string socket_path(std::int64_t pid);

enum class Request { ping, raise };
// The answer line for one request line of the process `pid`; nullopt for anything that is
// not our protocol.
std::optional<std::string> answer_line(std::string_view line, std::int64_t pid, Request* which = nullptr);

class WakeServer {
 public:
  WakeServer() = default;
  ~WakeServer();
  WakeServer(const WakeServer&) = delete;
  WakeServer& operator=(const WakeServer&) = delete;

  // Binds the socket of this process (a stale file of the same name is replaced). False
  // when it cannot: the launch then finds the window unresponsive and opens its own.
  bool open(std::function<void()> on_raise);
  int fd() const { return fd_; }
  // Accepts one waiting connection, answers it, closes it. Never blocks for long.
  void handle_ready();
  void close();

 private:
  int fd_ = -1;
  std::string path_;
  std::function<void()> on_raise_;
};

// Sends one request to the process `pid`; true when it answered naming itself within
// `timeout_ms`.
bool send_request(std::int64_t pid, Request request, int timeout_ms);

}  // namespace pennoak::instance
