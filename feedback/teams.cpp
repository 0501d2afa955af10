// The Teams post (MessageCard, Adaptive Card or bare text) and `send`, which checks the
// form, keeps the local copy and delivers to each wanted route.
#include <curl/curl.h>

#include <chrono>
#include <optional>

#include "common/text.h"
#include "common/user_folders.h"
#include "feedback/feedback.h"
#include "feedback/internal.h"
#include "feedback/net.h"

namespace pennoak::feedback {
namespace {

// Hosts of the connector webhooks, which take MessageCards.
constexpr std::string_view CONNECTOR_HOSTS[] = {"webhook.office.com", "outlook.office.com"};
constexpr std::size_t ECHO_BYTES = 400;
// The answer is read this far, so a secret it quotes is scrubbed whole before the cut.
constexpr std::size_t READ_BYTES = 64 * 1024;

std::string html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#x27;"; break;
      default: out += c;
    }
  }
  return out;
}

struct Reply {
  CURL* curl = nullptr;
  long window_s = 0;
  std::string body;
  std::optional<std::chrono::steady_clock::time_point> first;
  bool enough = false;  // reading stopped here: what the answer says is known
};

// Reads no more of the answer than is needed: nothing of an acceptance, and of a refusal its
// first READ_BYTES, given one stall window from its first byte. A server that keeps sending
// (an endless or trickling body) cannot hold the send.
std::size_t keep_head(char* data, std::size_t size, std::size_t n, void* p) {
  auto* r = static_cast<Reply*>(p);
  const std::size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(r->curl, CURLINFO_RESPONSE_CODE, &status);
  const auto now = std::chrono::steady_clock::now();
  if (!r->first) r->first = now;
  if (status < 200 || status > 299) r->body.append(data, std::min(len, READ_BYTES - r->body.size()));
  if ((status >= 200 && status <= 299) || r->body.size() >= READ_BYTES || now - *r->first >= std::chrono::seconds(r->window_s)) {
    r->enough = true;
    return 0;
  }
  return len;
}

std::string head_utf8(std::string s) {
  // Cut at 400 bytes, then replace what the cut (or the server) left malformed.
  return text::utf8_replace(s.substr(0, ECHO_BYTES));
}

}  // namespace

std::string teams_shape(const Config& cfg) {
  const std::string f = text::lower(text::trim(cfg.get("teams_format")));
  for (std::string_view v : {"カード", "card", "messagecard", "コネクタ"})
    if (f == v) return "card";
  for (std::string_view v : {"アダプティブ", "adaptive", "workflows", "ワークフロー"})
    if (f == v) return "adaptive";
  for (std::string_view v : {"文字だけ", "text", "テキスト"})
    if (f == v) return "text";
  const std::string host = text::lower_ascii(url_host(cfg.get("teams_url")));
  for (std::string_view h : CONNECTOR_HOSTS)
    if (host.find(h) != std::string::npos) return "card";
  return "adaptive";
}

json teams_json(const std::string& shape, const std::string& subject, const Pairs& facts, const std::string& post) {
  if (shape == "text") return {{"text", subject + "\n\n" + post}};
  if (shape == "card") {
    json f = json::array();
    for (const auto& [n, v] : facts) f.push_back({{"name", n}, {"value", v}});
    std::string html;
    std::size_t start = 0;
    while (true) {
      const std::size_t nl = post.find('\n', start);
      html += html_escape(post.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
      if (nl == std::string::npos) break;
      html += "<br>";
      start = nl + 1;
    }
    return {{"@type", "MessageCard"},
            {"@context", "https://schema.org/extensions"},
            {"themeColor", "1A3A63"},
            {"summary", subject},
            {"title", subject},
            {"sections", json::array({{{"facts", f}, {"text", html}}})}};
  }
  json f = json::array();
  for (const auto& [n, v] : facts) f.push_back({{"title", n}, {"value", v}});
  std::string doubled;
  for (char c : post) doubled += c == '\n' ? std::string("\n\n") : std::string(1, c);
  json content = {{"$schema", "http://adaptivecards.io/schemas/adaptive-card.json"},
                  {"type", "AdaptiveCard"},
                  {"version", "1.4"},
                  {"body", json::array({
                               {{"type", "TextBlock"}, {"size", "Medium"}, {"weight", "Bolder"}, {"text", subject}, {"wrap", true}},
                               {{"type", "FactSet"}, {"facts", f}},
                               {{"type", "TextBlock"}, {"wrap", true}, {"text", doubled}},
                           })}};
  return {{"type", "message"},
          {"attachments", json::array({{{"contentType", "application/vnd.microsoft.card.adaptive"},
                                        {"contentUrl", nullptr},
                                        {"content", content}}})}};
}

json send_teams(const Config& cfg, const json& payload, const std::string& subject, std::size_t image_count) {
  const std::string url = text::trim(cfg.get("teams_url"));
  if (url.empty()) return {{"ok", false}, {"message", "Teams の URL が設定されていません（feedback.ini の teams_url）"}};
  const std::string host = url_host(url);
  const std::string proxy = text::trim(cfg.get("proxy"));
  // The address carries the webhook's key (and the proxy address perhaps a login): of
  // either only the host may be shown, whatever form a server or the library quotes it in.
  std::vector<std::string> secrets = net::url_secrets(url);
  for (std::string& p : net::url_secrets(proxy)) secrets.push_back(std::move(p));
  const auto fail = [&](const std::string& kind, const std::string& text) {
    return json{{"ok", false}, {"message", "Teams へ送れません: " + kind + ": " + net::scrub(text, secrets)}};
  };
  std::string kind = text::trim(field(payload, "kind"));
  if (kind.empty()) kind = KINDS[0];
  const std::string feature = text::trim(field(payload, "feature"));
  Pairs facts = {{"種別", kind}, {"アプリ", app_and_version(payload)}, {"対象機能", feature.empty() ? "（未記入）" : feature}};
  for (const json& e : env_lines()) {
    const std::string n = e.value("name", "");
    if (n == "PC名" || n == "ユーザー名" || n == "日時") facts.emplace_back(n, e.value("value", ""));
  }
  // The env lines come in a fixed order already: PC名, ユーザー名, then 日時 last.
  std::string post = rstrip(field(payload, "body"));
  if (image_count > 0) post += "\n\n（画像 " + std::to_string(image_count) + " 枚はメールに添付しています）";
  const std::string shape = teams_shape(cfg);
  const std::string body = teams_json(shape, subject, facts, post).dump(-1, ' ', true);

  if (url.find_first_of(" \t\r\n") != std::string::npos) return fail("設定", "Teams の URL に空白が入っています（" + host + "）");
  net::init();
  CURL* c = curl_easy_init();
  if (!c) return fail("Teams", "通信の準備ができません");
  char errbuf[CURL_ERROR_SIZE] = {};
  Reply reply;
  reply.curl = c;
  reply.window_s = net::stall_seconds();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  const std::string agent = "Pennoak-Feedback/" + std::string(MODULE_VERSION);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  net::Watch watch;
  net::limit_waits(c, watch);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep_head);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
  // A redirect is answered as a failure: the post is not sent on to another address.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  if (!proxy.empty()) curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());
  const std::string ca = hooks().ca_file;
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_WRITE_ERROR && reply.enough) rc = CURLE_OK;
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  const auto [why_kind, why] = rc == CURLE_OK ? std::pair<std::string, std::string>() : net::failure(c, rc, errbuf, watch);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) return fail(why_kind, why);
  if (status >= 200 && status <= 299) return {{"ok", true}, {"message", "Teams へ投稿しました（" + shape + "）"}};
  // An answer that may quote the address in any form is not shown at all.
  const bool quoted = net::quotes_address(reply.body, {url, proxy});
  return {{"ok", false},
          {"message", "Teams へ送れません（HTTP " + std::to_string(status) + "）" +
                          (quoted ? std::string("（応答の内容は Web フックのアドレスを含むおそれがあるため表示しません）")
                                  : head_utf8(net::scrub(reply.body, secrets)))}};
}

json send(const json& payload_in) {
  const json payload = payload_in.is_object() ? payload_in : json::object();
  const auto cfg = load_config(true);
  const json targets = payload.contains("targets") && payload["targets"].is_object() ? payload["targets"] : json::object();
  const auto wanted = [&](const char* key, const char* setting) {
    if (targets.contains(key) && !targets[key].is_null()) return targets[key].is_boolean() ? targets[key].get<bool>() : false;
    return yes_no(cfg->get(setting), true);
  };
  const bool want_mail = wanted("mail", "send_mail");
  const bool want_teams = wanted("teams", "send_teams");
  const auto refuse = [](const char* m) { return json{{"ok", false}, {"message", m}}; };
  if (!want_mail && !want_teams) return refuse("送り先が選ばれていません");
  if (text::trim(field(payload, "title")).empty()) return refuse("標題を入れてください");
  if (text::trim(field(payload, "body")).empty()) return refuse("本文を入れてください");

  const std::string subject = build_subject(payload);
  const std::string body = build_body(payload);
  const Stored st = store(*cfg, payload, subject, body);
  json r = {{"ok", false}, {"subject", subject}, {"folder", st.folder}, {"images", st.files.size()}, {"notes", st.notes}};
  bool any_ok = false, any_failed = false;
  std::vector<std::string> lines;
  if (want_mail) {
    r["mail"] = send_mail(*cfg, subject, body, st.files, st.folder);
    (r["mail"]["ok"].get<bool>() ? any_ok : any_failed) = true;
    lines.push_back(r["mail"]["message"]);
  }
  if (want_teams) {
    r["teams"] = send_teams(*cfg, payload, subject, st.files.size());
    (r["teams"]["ok"].get<bool>() ? any_ok : any_failed) = true;
    lines.push_back(r["teams"]["message"]);
  }
  r["ok"] = any_ok && !any_failed;
  // Only now that every route has read the copy may older copies go, never this one.
  try {
    prune(save_dir(*cfg), KEEP_COPIES, st.folder);
  } catch (const user_folders::NoHome&) {
    // no copies' folder, nothing to prune
  }
  if (!st.folder.empty()) lines.push_back("控え: " + st.folder);
  for (const auto& n : st.notes) lines.push_back(n);
  std::string message;
  for (const auto& l : lines) {
    if (l.empty()) continue;
    if (!message.empty()) message += "\n";
    message += l;
  }
  r["message"] = message;
  return r;
}

}  // namespace pennoak::feedback
