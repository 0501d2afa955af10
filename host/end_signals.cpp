#include "host/end_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <thread>

namespace pennoak::host {
namespace {

constexpr int SIGNALS[] = {SIGTERM, SIGHUP, SIGINT};

int g_pipe[2] = {-1, -1};
std::mutex g_mutex;
std::function<void(int)> g_last_words;

void handler(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_pipe[1], &b, 1);
  errno = saved;
}

void watch() {
  unsigned char b = 0;
  for (;;) {
    const ssize_t n = ::read(g_pipe[0], &b, 1);
    if (n == 1) break;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
  const int sig = b;
  std::function<void(int)> words;
  {
    std::lock_guard lock(g_mutex);
    words = g_last_words;
  }
  // Last words that never end (a lock held by a hung thread) must not keep the process:
  // SIGALRM's default action ends it.
  ::alarm(10);
  if (words) {
    try {
      words(sig);
    } catch (...) {
    }
  }
  // Ends as the signal would have ended the process.
  ::signal(sig, SIG_DFL);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

}  // namespace

bool on_end_signals(std::function<void(int)> last_words) {
  {
    std::lock_guard lock(g_mutex);
    g_last_words = std::move(last_words);
    if (g_pipe[0] >= 0) return true;
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return false;
  }
  try {
    std::thread(watch).detach();
  } catch (...) {
    return false;
  }
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (const int sig : SIGNALS) ::sigaction(sig, &sa, nullptr);
  return true;
}

}  // namespace pennoak::host
