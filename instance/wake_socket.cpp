/*
 * Passes one-line requests between processes over a Unix stream socket named after the receiver's
 * pid. The serving side runs open(), calls handle_ready() when fd() turns readable, and ends with
 * close(); handle_ready() hands the line to answer_line(), sends the reply and only then runs the
 * callback. The asking side, send_request(), builds the same path from the pid and compares the
 * reply with its own copy of the expected text, so the wording in answer_line() and send_request()
 * has to change together.
 */
#include "instance/wake_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "instance/instance.h"

namespace pennoak::instance {
namespace {

bool fill_address(const std::string& path, sockaddr_un& addr) {
  // An empty path is how socket_path() reports that there is no folder. The size test keeps one
  // byte for the closing NUL left by the memset: with Linux's 108-byte sun_path, 107 characters
  // fit and 108 do not.
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Waits for `events` on fd until the deadline; false on time-out or error.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out anew on each pass, so a signal that interrupts poll does not restart the full
    // wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    // A hang-up or error alone also wakes poll but gives false; a hang-up with data still waiting
    // gives true.
    if (n > 0) return (p.revents & events) != 0;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Reads one line (without its "\n") until the deadline; nullopt on time-out, EOF first or
// a line longer than anything our protocol sends.
std::optional<std::string> read_line(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  char buf[64];
  while (line.size() < 64) {
    if (!wait_for(fd, POLLIN, deadline)) return std::nullopt;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // EAGAIN means the readiness was false on a non-blocking socket; going round again keeps the
    // deadline in force.
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<std::size_t>(n));
    if (const auto nl = line.find('\n'); nl != std::string::npos) return line.substr(0, nl);
  }
  return std::nullopt;
}

void write_all(int fd, std::string_view s) {
  while (!s.empty()) {
    // MSG_NOSIGNAL makes a vanished peer an error here instead of a SIGPIPE, which by default ends
    // the process.
    const ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string socket_path(std::int64_t pid) {
  const auto dir = runtime_dir();
  if (!dir) return "";
  return *dir + "/pennoak-" + std::to_string(pid) + ".sock";
}

std::optional<std::string> answer_line(std::string_view line, std::int64_t pid, Request* which) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line == "ping") {
    if (which) *which = Request::ping;
    return "pong " + std::to_string(pid) + "\n";
  }
  if (line == "raise") {
    if (which) *which = Request::raise;
    return "ok " + std::to_string(pid) + "\n";
  }
  return std::nullopt;
}

WakeServer::~WakeServer() { close(); }

bool WakeServer::open(std::function<void()> on_raise) {
  // Has to come before path_ is overwritten, because close() unlinks the file path_ names.
  close();
  path_ = socket_path(::getpid());
  sockaddr_un addr{};
  if (!fill_address(path_, addr)) return false;
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  // A file left by an earlier process with our pid refuses connections and blocks bind.
  ::unlink(path_.c_str());
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  on_raise_ = std::move(on_raise);
  return true;
}

void WakeServer::handle_ready() {
  if (fd_ < 0) return;
  const int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (c < 0) return;
  // The caller sends its line at once; a peer that dawdles must not stall the window.
  const auto line = read_line(c, std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  Request which{};
  const auto answer = line ? answer_line(*line, ::getpid(), &which) : std::nullopt;
  if (answer) write_all(c, *answer);
  ::close(c);
  // Runs last, so a slow callback cannot hold back the reply.
  if (answer && which == Request::raise && on_raise_) on_raise_();
}

void WakeServer::close() {
  // A second call, or one after a failed open(), does nothing and unlinks nothing.
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
  }
}

bool send_request(std::int64_t pid, Request request, int timeout_ms) {
  sockaddr_un addr{};
  if (!fill_address(socket_path(pid), addr)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  bool ok = false;
  // A connect succeeds even while the window's loop is blocked: only the answer counts.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    write_all(fd, request == Request::ping ? "ping\n" : "raise\n");
    const auto line = read_line(fd, deadline);
    // For pid 4242 a ping must bring back exactly "pong 4242"; another pid's answer counts as
    // failure.
    const std::string expected = (request == Request::ping ? "pong " : "ok ") + std::to_string(pid);
    ok = line && *line == expected;
  }
  ::close(fd);
  return ok;
}

}  // namespace pennoak::instance
