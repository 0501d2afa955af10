// libcurl's set-up, its time limits and its failure texts, and the scrubbing of secrets
// from every text a server or the library gives back.
#include "feedback/net.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "common/base64.h"
#include "common/text.h"
#include "feedback/feedback.h"
#include "feedback/internal.h"

namespace pennoak::feedback::net {
namespace {

std::string percent_encode(std::string_view s, bool upper) {
  const char* hex = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if ((std::isalnum(c) && c < 0x80) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A piece of a path or query this long is likely a key; shorter ones ("hook", "v1") are
// words that a message may need.
constexpr std::size_t PIECE_MIN = 6;

}  // namespace

void init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string scrub(std::string text, const std::vector<std::string>& secrets) {
  std::vector<std::string> order;
  for (const std::string& s : secrets)
    if (!s.empty()) order.push_back(s);
  std::sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& s : order)
    for (std::size_t at = text.find(s); at != std::string::npos; at = text.find(s, at + 3)) text.replace(at, s.size(), "***");
  return text;
}

std::vector<std::string> url_secrets(std::string_view url_in) {
  const std::string url = text::trim(url_in);
  if (url.empty()) return {};
  std::vector<std::string> raw = {url};
  const std::size_t scheme = url.find("://");
  const std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
  raw.push_back(rest);
  const std::size_t auth_end = std::min(rest.find_first_of("/?#"), rest.size());
  const std::string authority = rest.substr(0, auth_end);
  if (const std::size_t at = authority.rfind('@'); at != std::string::npos) {
    const std::string info = authority.substr(0, at);
    raw.push_back(info + "@");
    raw.push_back(info);
    raw.push_back(base64::encode(text::percent_decode(info)));  // as a Basic login sends it
    const std::size_t colon = info.find(':');
    raw.push_back(info.substr(0, colon));
    if (colon != std::string::npos) raw.push_back(info.substr(colon + 1));
  } else if (url_host(url).empty()) {
    // Perhaps a login whose password holds a "/" unencoded ("user:pa/ss@host"): the strict
    // reading ends the host at the "/", and the library may name that piece as the host.
    const std::size_t at_lenient = rest.rfind('@', std::min(rest.find_first_of("?#"), rest.size()));
    for (const std::string& info : {authority, at_lenient == std::string::npos ? std::string() : rest.substr(0, at_lenient)}) {
      raw.push_back(info);
      const std::size_t colon = info.find(':');
      raw.push_back(info.substr(0, colon));
      if (colon != std::string::npos) raw.push_back(info.substr(colon + 1));
    }
  }
  const std::string tail = rest.substr(auth_end);  // path, query and fragment
  if (!tail.empty() && tail != "/") {
    raw.push_back(tail);
    const std::size_t q = tail.find_first_of("?#");
    raw.push_back(tail.substr(0, q));
    if (q != std::string::npos) raw.push_back(tail.substr(q + 1));
    std::size_t start = 0;
    while (start < tail.size()) {
      std::size_t end = tail.find_first_of("/?&=#;", start);
      if (end == std::string::npos) end = tail.size();
      if (end - start >= PIECE_MIN) raw.push_back(tail.substr(start, end - start));
      start = end + 1;
    }
  }
  std::vector<std::string> out;
  const auto add = [&](const std::string& s) {
    if (!s.empty() && s != "/" && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(s);
  };
  for (const std::string& r : raw) {
    for (const std::string& form : {r, text::percent_decode(r)}) {
      add(form);
      add(percent_encode(form, true));
      add(percent_encode(form, false));
    }
  }
  return out;
}

namespace {

// Letters and digits only, lower-cased, after undoing the escapes a server may quote an
// address in: percent (twice over), HTML character references and JSON backslash-u. Bytes of
// other scripts stay as they are.
std::string comparable(std::string_view in) {
  std::string s = text::percent_decode(text::percent_decode(in));
  std::string un;
  for (std::size_t i = 0; i < s.size(); ++i) {
    std::size_t digits_at = std::string::npos, end = std::string::npos;
    int base = 16;
    if (s.compare(i, 3, "&#x") == 0 || s.compare(i, 3, "&#X") == 0) digits_at = i + 3;
    else if (s.compare(i, 2, "&#") == 0) digits_at = i + 2, base = 10;
    else if (s.compare(i, 2, "\\u") == 0) digits_at = i + 2;
    if (digits_at != std::string::npos) {
      end = digits_at;
      while (end < s.size() && end - digits_at < 8 && std::isxdigit(static_cast<unsigned char>(s[end])) &&
             (base == 16 || std::isdigit(static_cast<unsigned char>(s[end]))))
        ++end;
    }
    if (end != std::string::npos && end > digits_at) {
      const unsigned long cp = std::stoul(s.substr(digits_at, end - digits_at), nullptr, base);
      if (cp > 0 && cp < 0x110000) text::append_utf8(un, static_cast<char32_t>(cp));
      i = end < s.size() && s[end] == ';' ? end : end - 1;
      continue;
    }
    un += s[i];
  }
  std::string out;
  for (unsigned char c : un) {
    if (c >= 0x80) out += static_cast<char>(c);
    else if (std::isalnum(c)) out += static_cast<char>(std::tolower(c));
  }
  return out;
}

}  // namespace

bool quotes_address(std::string_view answer, const std::vector<std::string>& urls) {
  std::vector<std::string> pieces;
  for (const std::string& u : urls) {
    const std::string url = text::trim(u);
    const std::size_t scheme = url.find("://");
    const std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
    std::size_t host_at = std::min(rest.find_first_of("/?#"), rest.size());
    // The login, read leniently (a password may hold a "/"), and all after the host.
    const std::size_t at = rest.rfind('@', std::min(rest.find_first_of("?#"), rest.size()));
    if (at != std::string::npos && (at < host_at || url_host(url).empty())) {
      const std::string info = rest.substr(0, at);
      pieces.push_back(info);
      pieces.push_back(base64::encode(text::percent_decode(info)));  // as a Basic login sends it
      host_at = std::min(rest.find_first_of("/?#", at), rest.size());
    }
    pieces.push_back(rest.substr(host_at));
  }
  const std::string said = comparable(answer);
  for (const std::string& p : pieces) {
    const std::string c = comparable(p);
    for (std::size_t i = 0; i + ADDRESS_PIECE <= c.size(); ++i)
      if (said.find(c.substr(i, ADDRESS_PIECE)) != std::string::npos) return true;
  }
  return false;
}

long stall_seconds() {
  const long s = hooks().stall_s;
  return s > 0 ? s : NET_TIMEOUT_S;
}

namespace {

int on_progress(void* p, curl_off_t, curl_off_t dl, curl_off_t, curl_off_t ul) {
  Watch& watch = *static_cast<Watch*>(p);
  long long queued = -1;
  if (watch.socket != CURL_SOCKET_BAD) {
    int n = 0;
    if (::ioctl(watch.socket, SIOCOUTQ, &n) == 0) queued = n;
  }
  const std::array<long long, 3> now_seen{static_cast<long long>(dl), static_cast<long long>(ul), queued};
  const auto now = std::chrono::steady_clock::now();
  if (now_seen != watch.seen) {
    watch.seen = now_seen;
    watch.last = now;
    return 0;
  }
  if (now - watch.last < std::chrono::seconds(watch.window_s)) return 0;
  watch.stalled = true;
  return 1;
}

// The connection's socket, for its send queue (the library names it only after the transfer).
int on_socket(void* p, curl_socket_t fd, curlsocktype) {
  static_cast<Watch*>(p)->socket = fd;
  return CURL_SOCKOPT_OK;
}

}  // namespace

void limit_waits(CURL* c, Watch& w) {
  w.window_s = stall_seconds();
  w.last = std::chrono::steady_clock::now();
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, w.window_s);
  // The watch below decides when a transfer has stalled; the library's own wait for a mail
  // server's answer (120 s) would cut off a slow link still draining its send queue.
  curl_easy_setopt(c, CURLOPT_SERVER_RESPONSE_TIMEOUT, 24L * 3600);
  // The connection ends with the transfer, under this watch: kept for reuse, it would be
  // closed later by the library's own handle, whose QUIT waits 120 s on a stalled link.
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &w);
  curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, on_socket);
  curl_easy_setopt(c, CURLOPT_SOCKOPTDATA, &w);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
}

std::pair<std::string, std::string> failure(CURL* c, CURLcode rc, const char* errbuf, const Watch& w) {
  const std::string timeout = curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
  const std::string s = std::to_string(w.window_s);
  if (!w.stalled && rc != CURLE_OPERATION_TIMEDOUT) return {curl_easy_strerror(rc), errbuf && errbuf[0] ? errbuf : curl_easy_strerror(rc)};
  curl_off_t connect_time = 0, sent = 0, got = 0;
  curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connect_time);
  if (connect_time == 0)
    return {timeout, s + " 秒待っても相手につながりませんでした（サーバ名とポート、ネットワークを確かめてください）"};
  curl_easy_getinfo(c, CURLINFO_SIZE_UPLOAD_T, &sent);
  curl_easy_getinfo(c, CURLINFO_SIZE_DOWNLOAD_T, &got);
  return {timeout, "相手とつながったまま " + s + " 秒のあいだ何も進まなかったので打ち切りました（送った量 " + std::to_string(sent) +
                       " バイト、受け取った量 " + std::to_string(got) + " バイト）"};
}

}  // namespace pennoak::feedback::net
