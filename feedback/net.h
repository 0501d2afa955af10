#pragma once
// libcurl, shared by the mail and Teams routes.
#include <curl/curl.h>

#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <string_view>
#include <vector>

namespace pennoak::feedback::net {

// curl_global_init once per process, before the first handle.
void init();
// Removes every secret from a text meant for the user (a server may echo what it was sent).
// Longer secrets go first, so a shorter one inside a longer one leaves nothing behind.
std::string scrub(std::string text, const std::vector<std::string>& secrets);
// What of an address must never be shown: the whole address, its user info, its path and
// query (together and apart, and their longer pieces), each as written, decoded and
// percent-encoded. Only the host stays visible.
std::vector<std::string> url_secrets(std::string_view url);
// Whether a server's answer may quote any of the addresses: a run of ADDRESS_PIECE letters
// or digits from a login, path, query or fragment, compared ignoring case, punctuation and
// escapes. Such an answer is not shown (no scrubbing finds every form a server may use).
inline constexpr std::size_t ADDRESS_PIECE = 4;
bool quotes_address(std::string_view answer, const std::vector<std::string>& urls);

// Seconds without progress after which a transfer is given up: 30, or the hooks' test value.
long stall_seconds();

// Watches a transfer for progress: bytes moved by the library or leaving the system's send
// queue (a slow link drains a full queue long after the library has handed everything over).
struct Watch {
  curl_socket_t socket = CURL_SOCKET_BAD;
  long window_s = 0;
  std::chrono::steady_clock::time_point last{};
  std::array<long long, 3> seen{-1, -1, -1};
  bool stalled = false;
};
// Time limits of a transfer: the connection within the stall time, then no stretch of the
// stall time without progress. A slow link that keeps moving is never cut off. `w` must
// outlive the transfer.
void limit_waits(CURL* c, Watch& w);
// The kind and the user's text of a failed transfer: a time limit says what happened;
// anything else is the library's kind and text.
std::pair<std::string, std::string> failure(CURL* c, CURLcode rc, const char* errbuf, const Watch& w);

}  // namespace pennoak::feedback::net
