// feedback.ini: where it is, its dialect (sections, aliases, percent references), and the
// form's record built from it.
#include <algorithm>
#include <mutex>

#include "common/files.h"
#include "common/ini.h"
#include "common/text.h"
#include "common/user_folders.h"
#include "feedback/feedback.h"
#include "feedback/internal.h"

namespace pennoak::feedback {
namespace {

struct Key {
  std::string_view name, fallback;
  std::vector<std::string_view> aliases;
};

const std::vector<Key>& keys() {
  static const std::vector<Key> k = {
      {"app_name", "", {"アプリ名"}},
      {"app_version", "", {"バージョン", "版"}},
      {"mail_method", "下書き", {"メールの送り方", "送り方"}},
      {"mail_to", "", {"宛先", "メール宛先"}},
      {"mail_cc", "", {"CC", "写し"}},
      {"mail_from", "", {"差出人"}},
      {"mail_subject", "[{種別}] {アプリ}{版} {標題}", {"件名"}},
      {"smtp_server", "", {"SMTPサーバ", "サーバ"}},
      {"smtp_port", "25", {"SMTPポート", "ポート"}},
      {"smtp_security", "なし", {"SMTP暗号化", "暗号化"}},
      {"smtp_user", "", {"SMTPユーザー"}},
      {"smtp_password", "", {"SMTPパスワード"}},
      {"teams_url", "", {"TeamsのURL", "Webhook", "WebhookURL"}},
      {"teams_format", "自動", {"Teamsの形"}},
      {"send_mail", "はい", {"メールに送る"}},
      {"send_teams", "はい", {"Teamsに送る"}},
      {"save_dir", "", {"控えの置き場所", "控え"}},
      {"proxy", "", {"プロキシ"}},
      // Lets the SMTP login go over a connection without TLS (a trusted relay on this
      // machine or network only); without it such a login is refused.
      {"smtp_plain_login", "", {"暗号化なしのログイン"}},
  };
  return k;
}

const std::vector<std::string_view> SECTIONS = {"settings", "設定", "Settings", "SETTINGS", "feedback", "問合せ"};

constexpr std::size_t VALUE_LIMIT = 1u << 20;

std::mutex g_mutex;
Identity g_identity;
Hooks g_hooks;
std::shared_ptr<const Config> g_config;

// Keys whose values are secrets: a failure names the key only, never a part of its value
// (a name in "%(name)s" included).
bool secret_key(std::string_view key) {
  for (std::string_view k : {"smtp_user", "smtp_password", "mail_from", "teams_url", "proxy"})
    if (key == k) return true;
  return false;
}

// "%%" and "%(name)s" from the same section. The failure names the key, never the value:
// it may be a password or a webhook address. `secret_of` is the secret key being read
// (its references are parts of its value), or nullptr.
std::string interpolate(const ini::Section& sec, const std::string& key, const std::string& value, int depth,
                        const std::string* secret_of) {
  const std::string& named = secret_of ? *secret_of : key;
  if (depth > 10) throw std::runtime_error("値の参照が深すぎます: [" + sec.name + "] " + named);
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out += value[i];
      continue;
    }
    if (i + 1 < value.size() && value[i + 1] == '%') {
      out += '%';
      ++i;
      continue;
    }
    if (i + 1 < value.size() && value[i + 1] == '(') {
      const std::size_t close = value.find(')', i + 2);
      if (close != std::string::npos && close + 1 < value.size() && value[close + 1] == 's') {
        const std::string name = value.substr(i + 2, close - i - 2);
        const std::string* ref = sec.find(name);
        if (!ref) {
          if (secret_of) throw std::runtime_error("[" + sec.name + "] " + named + " の値の %(…)s が参照する名前がありません");
          throw std::runtime_error("[" + sec.name + "] " + key + " が参照する " + name + " がありません");
        }
        out += interpolate(sec, name, *ref, depth + 1, secret_of);
        // References that repeat references grow by a power of the depth.
        if (out.size() > VALUE_LIMIT) throw std::runtime_error("[" + sec.name + "] " + named + " の値が長すぎます");
        i = close + 1;
        continue;
      }
    }
    throw std::runtime_error("[" + sec.name + "] " + named + " の値の % は %% か %(名前)s と書いてください");
  }
  return out;
}

std::string strip_quotes(std::string v) {
  v = text::trim(v);
  for (char q : {'"', '\''}) {
    std::size_t b = 0, e = v.size();
    while (b < e && v[b] == q) ++b;
    while (e > b && v[e - 1] == q) --e;
    v = v.substr(b, e - b);
  }
  return v;
}

// The parser quotes the offending line; that line may hold a secret.
std::string without_line(const std::string& what) {
  for (std::string_view kind : {"File contains no section headers", "Source contains parsing errors"}) {
    const std::size_t at = what.find(kind);
    if (at != std::string::npos) return what.substr(0, at + kind.size());
  }
  return what;
}

}  // namespace

Identity identity() {
  std::lock_guard lock(g_mutex);
  return g_identity;
}

Hooks hooks() {
  std::lock_guard lock(g_mutex);
  return g_hooks;
}

json setup(const std::string& app, const std::string& version, const std::string& screen, const Pairs& extra) {
  {
    std::lock_guard lock(g_mutex);
    if (!app.empty()) g_identity.app = app;
    if (!version.empty()) g_identity.version = version;
    if (!screen.empty()) g_identity.screen = screen;
    if (!extra.empty()) g_identity.extra = extra;
  }
  return info();
}

void set_hooks(Hooks h) {
  std::lock_guard lock(g_mutex);
  g_hooks = std::move(h);
}

void reset() {
  std::lock_guard lock(g_mutex);
  g_identity = {};
  g_hooks = {};
  g_config.reset();
}

const std::string& Config::get(std::string_view key) const {
  static const std::string none;
  for (const auto& [k, v] : values)
    if (k == key) return v;
  return none;
}

std::string config_path() {
  const Hooks h = hooks();
  std::string beside;
  try {
    beside = files::join(user_folders::for_program(h.here, user_folders::Kind::config), "feedback.ini");
  } catch (const user_folders::NoHome&) {
    // no settings of the user's: the built-in ones, if any
  }
  if (!beside.empty() && files::exists(beside)) return beside;
  if (!h.bundle.empty()) {
    const std::string built_in = files::join(h.bundle, "feedback.ini");
    if (files::exists(built_in)) return built_in;
  }
  return beside;
}

namespace {
std::shared_ptr<Config> defaults(const std::string& path) {
  auto c = std::make_shared<Config>();
  for (const Key& k : keys()) c->values.emplace_back(std::string(k.name), std::string(k.fallback));
  c->path = path;
  c->state = "見つかりません（既定値で動作）: " + path;
  return c;
}
}  // namespace

std::shared_ptr<const Config> read_config(const std::string& path) {
  if (!files::exists(path)) return defaults(path);
  std::string raw;
  try {
    raw = files::read_file(path, 16u << 20);
  } catch (const std::exception&) {
    auto c = defaults(path);
    c->state = "読めませんでした: " + path;
    return c;
  }
  return parse_config(raw, path);
}

std::shared_ptr<const Config> parse_config(std::string_view bytes, const std::string& path) {
  auto c = defaults(path);
  std::string raw(bytes);
  std::optional<std::string> content;
  if (raw.starts_with("\xEF\xBB\xBF")) raw.erase(0, 3);
  if (text::is_valid_utf8(raw)) content = std::move(raw);
  else content = text::cp932_decode_strict(raw);
  if (!content) {
    c->state = "読めませんでした: " + path;
    return c;
  }
  ini::Document doc;
  try {
    doc = ini::parse(*content, path);
  } catch (const ini::ParseError& e) {
    c->state = "読み込みに失敗しました（既定値で動作）: " + without_line(e.what());
    return c;
  }
  try {
    for (std::size_t i = 0; i < keys().size(); ++i) {
      const Key& k = keys()[i];
      std::vector<std::string_view> names = {k.name};
      names.insert(names.end(), k.aliases.begin(), k.aliases.end());
      bool found = false;
      for (std::string_view s : SECTIONS) {
        const ini::Section* sec = doc.find(s);
        if (!sec) continue;
        for (std::string_view n : names) {
          if (const std::string* v = sec->find(n)) {
            const std::string written(n);
            c->values[i].second =
                strip_quotes(interpolate(*sec, written, *v, 0, secret_key(k.name) ? &written : nullptr));
            found = true;
            break;
          }
        }
        if (found) break;
      }
    }
  } catch (const std::exception& e) {
    c->state = std::string("読み込みに失敗しました（既定値で動作）: ") + e.what();
    return c;
  }
  c->state = "読み込みました: " + path;
  return c;
}

std::shared_ptr<const Config> load_config(bool force) {
  {
    std::lock_guard lock(g_mutex);
    if (!force && g_config) return g_config;
  }
  auto fresh = read_config(config_path());
  std::lock_guard lock(g_mutex);
  g_config = fresh;
  return fresh;
}

std::shared_ptr<const Config> reload_config() { return load_config(true); }

bool yes_no(std::string_view value, bool fallback) {
  const std::string v = text::lower(text::trim(value));
  for (std::string_view y : {"はい", "する", "yes", "y", "true", "on", "1"})
    if (v == y) return true;
  for (std::string_view n : {"いいえ", "しない", "no", "n", "false", "off", "0"})
    if (v == n) return false;
  return fallback;
}

std::string mail_method(std::string_view value) {
  const std::string v = text::lower(text::trim(value));
  for (std::string_view s : {"smtp", "直接", "直接送信", "送信"})
    if (v == s) return "smtp";
  for (std::string_view s : {"eml", "ファイル", "下書きファイル"})
    if (v == s) return "eml";
  return "draft";
}

std::string url_host(std::string_view url) {
  const std::string u = text::trim(url);
  const std::string low = text::lower_ascii(u);
  std::size_t start;
  if (low.starts_with("http://")) start = 7;
  else if (low.starts_with("https://")) start = 8;
  else return "";
  const std::size_t end = std::min(u.find_first_of("/?#\\", start), u.size());
  std::string authority = u.substr(start, end - start);
  // User info ("user:key@host") is a secret of the address like its path.
  const std::size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  // What is left must be a host name or address with at most a port of digits; anything
  // else may be the start of a login whose password holds a "/", "?" or "#" unencoded
  // ("user:Pa/ss@host"), and is never shown.
  std::string_view host = authority, port;
  if (host.starts_with('[')) {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) return "";
    port = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (host.empty() || host.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return "";
  } else {
    const std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) port = host.substr(colon), host = host.substr(0, colon);
    if (host.empty() || host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_~") !=
                            std::string_view::npos)
      return "";
  }
  if (!port.empty() && (port[0] != ':' || port.size() > 6 || port.find_first_not_of("0123456789", 1) != std::string_view::npos))
    return "";
  // Without user info before the first "/", an "@" further on is a path's (a connector's
  // key has one) unless a login with a "/" in its password came first: a name without a dot,
  // or one with a port, could be such a login's user and password.
  if (at == std::string::npos && u.find('@', end) < u.find_first_of("?#", end) &&
      (!port.empty() || host.find('.') == std::string_view::npos))
    return "";
  return authority;
}

std::string app_name_of(const Config& cfg) {
  if (!cfg.get("app_name").empty()) return cfg.get("app_name");
  const Identity id = identity();
  if (!id.app.empty()) return id.app;
  const Hooks h = hooks();
  if (!h.program.empty()) return h.program;
  return "アプリ";
}

std::string app_version_of(const Config& cfg) {
  if (!cfg.get("app_version").empty()) return cfg.get("app_version");
  return identity().version;
}

// The copies' folder as the settings show it, or why there is none.
std::string save_dir_or_why(const Config& cfg) {
  try {
    return save_dir(cfg);
  } catch (const user_folders::NoHome& e) {
    return std::string("（") + e.what() + "）";
  }
}

std::string app_name() { return app_name_of(*load_config(false)); }
std::string app_version() { return app_version_of(*load_config(false)); }

json info() {
  const auto cfg = load_config(true);
  const std::string to = text::trim(cfg->get("mail_to"));
  const std::string url = text::trim(cfg->get("teams_url"));
  const std::string method = mail_method(cfg->get("mail_method"));
  std::string reason;
  if (to.empty()) reason = "宛先（mail_to）が未設定です";
  else if (method == "smtp" && text::trim(cfg->get("smtp_server")).empty()) reason = "SMTP サーバ（smtp_server）が未設定です";
  const bool mail_ready = reason.empty();
  const bool teams_ready = !url.empty();
  json templates = json::object();
  for (const char* k : KINDS) templates[k] = template_for(k);
  json env = json::array();
  for (const auto& e : env_lines()) env.push_back(e);
  return {
      {"module", MODULE_VERSION},
      {"app", app_name_of(*cfg)},
      {"version", app_version_of(*cfg)},
      {"screen", identity().screen},
      {"kinds", json(std::vector<std::string>(std::begin(KINDS), std::end(KINDS)))},
      {"templates", templates},
      {"labels", json(labels())},
      {"mail_ready", mail_ready},
      {"mail_reason", reason},
      {"mail_to", to},
      {"mail_cc", text::trim(cfg->get("mail_cc"))},
      {"mail_method", method},
      {"mail_method_label", method == "smtp" ? "SMTP で直接送信" : method == "eml" ? "下書きファイルを開く" : "下書きを開く"},
      {"teams_ready", teams_ready},
      {"teams_host", url_host(url)},
      {"send_mail", yes_no(cfg->get("send_mail"), true) && mail_ready},
      {"send_teams", yes_no(cfg->get("send_teams"), true) && teams_ready},
      {"config", cfg->path},
      {"config_state", cfg->state},
      {"save_dir", save_dir_or_why(*cfg)},
      {"env", env},
  };
}

}  // namespace pennoak::feedback
