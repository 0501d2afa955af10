// Mail: the message bytes, the draft file opened by the desktop's mail program, and SMTP.
#include <curl/curl.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <random>

#include "common/base64.h"
#include "common/files.h"
#include "common/text.h"
#include "common/user_folders.h"
#include "feedback/feedback.h"
#include "feedback/internal.h"
#include "feedback/net.h"

namespace pennoak::feedback {
namespace {

// Builds a MIME message and delivers it by one of two routes. send_mail checks that a recipient is
// set and picks the route from the settings; both routes take their bytes from build_message. The
// draft route writes those bytes to a file and hands its path to the open_file hook, while the
// SMTP route streams them from memory through libcurl. The helpers turn settings text into header
// lines, envelope addresses and base64 bodies. Failures the routes detect come back as a JSON
// object with ok false and a message, in the same shape as a success.
constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view DRAFT_NAME = "問合せ.eml";

bool ascii(std::string_view s) {
  // The bytes are read as unsigned: where plain char is signed, a UTF-8 byte such as 0xE3 would be
  // negative and pass the test below.
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// A header value on one line: a value from the settings may hold continuation lines.
std::string one_line(std::string_view s) {
  std::string out;
  // Each CR, LF or NUL becomes one space. A line break left in would end the header early and turn
  // the rest of the value into another header line.
  for (char c : s) out += (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
  return out;
}

// RFC 2047 encoded words of at most 45 bytes of text each (whole characters).
std::string encoded_words(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t end = i;
    while (end < s.size()) {
      std::size_t next = end;
      text::next_code_point(s, next);
      // The end > i condition lets at least one character into each word, so the outer loop always
      // advances. Twenty 3-byte characters make 60 bytes: fifteen fill the first word (45 bytes,
      // 60 base64 characters, 72 with the 12 around them, under the 75 allowed), and five go into
      // a second.
      if (next - i > 45 && end > i) break;
      end = next;
    }
    // Words are joined by a folded line; a reader drops the white space between adjacent encoded
    // words, so the text joins up again without a gap.
    if (!out.empty()) out += "\r\n ";
    out += "=?utf-8?b?" + base64::encode(s.substr(i, end - i)) + "?=";
    i = end;
  }
  return out;
}

// Line breaks go before the ASCII test, so a value returned unencoded also stays on one header
// line.
std::string header_text(std::string_view v) {
  const std::string s = text::utf8_replace(one_line(v));
  return ascii(s) ? s : encoded_words(s);
}

// Address lists: only display names are encoded, the addresses stay readable.
std::string header_addresses(std::string_view v) {
  const std::string s = text::utf8_replace(one_line(v));
  if (ascii(s)) return s;
  std::string out;
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    const std::string part = text::trim(s.substr(start, comma - start));
    // From the last "<" on, the entry is copied as written and only the name before it is encoded.
    // An entry with non-ASCII text and no name before a "<" is encoded whole.
    const std::size_t lt = part.rfind('<');
    if (!out.empty()) out += ", ";
    if (ascii(part)) out += part;
    else if (lt != std::string::npos && lt > 0) out += encoded_words(text::trim(part.substr(0, lt))) + " " + part.substr(lt);
    else out += encoded_words(part);
    start = comma + 1;
  }
  return out;
}

// Splits the encoded text, not the input, into lines of 76 characters, the MIME maximum. 100 bytes
// encode to 136 characters and give lines of 76 and 60; empty input gives no line.
std::string base64_lines(std::string_view bytes) {
  const std::string b = base64::encode(bytes);
  std::string out;
  for (std::size_t i = 0; i < b.size(); i += 76) out += b.substr(i, 76) + "\r\n";
  return out;
}

std::string quote_param(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // Inside a quoted string a bare quote would end the value and a bare backslash would swallow
    // the next character, so both get a backslash in front.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// filename="..." for ASCII names, RFC 2231 filename*= otherwise.
std::string file_param(std::string_view key, const std::string& name) {
  if (ascii(name)) return std::string(key) + "=" + quote_param(one_line(name));
  std::string out = std::string(key) + "*=utf-8''";
  static const char* hex = "0123456789ABCDEF";
  // Works on bytes, not characters: the two UTF-8 bytes of "é" become %C3%A9. Letters, digits,
  // dot, hyphen and underscore stay readable.
  for (unsigned char c : name) {
    if (std::isalnum(c) && c < 0x80) out += static_cast<char>(c);
    else if (c == '.' || c == '-' || c == '_') out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The random part sets nested or forwarded messages apart. Within one message no content line can
// match a delimiter, because delimiters start with two hyphens and base64 text has none.
std::string boundary() {
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string b = "==pennoak_";
  for (int i = 0; i < 24; ++i) b += hex[rd() % 16];
  return b + "==";
}

// The addresses of a header value: the part in angle brackets, else the bare word.
std::vector<std::string> addresses(std::string_view v) {
  // Gives the bare addresses for the SMTP envelope and the Message-ID, where display names have no
  // place. Both "," and ";" separate entries, and empty entries are dropped, so a trailing
  // separator adds nothing.
  std::vector<std::string> out;
  const std::string s = one_line(v);
  std::size_t start = 0;
  while (start <= s.size()) {
    std::size_t comma = s.find_first_of(",;", start);
    if (comma == std::string::npos) comma = s.size();
    std::string part = text::trim(s.substr(start, comma - start));
    // The search for ">" starts at the "<", so a ">" earlier in the name cannot make the length gt
    // - lt - 1 wrap around.
    const std::size_t lt = part.find('<'), gt = part.find('>', lt == std::string::npos ? 0 : lt);
    if (lt != std::string::npos && gt != std::string::npos) part = text::trim(part.substr(lt + 1, gt - lt - 1));
    if (!part.empty()) out.push_back(part);
    start = comma + 1;
  }
  return out;
}

// RFC 5322 date of now, local time with its offset; English names whatever the locale.
std::string mail_date() {
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // Whole minutes east of UTC. The sign is printed separately from the absolute value, so an
  // offset under an hour keeps it: -1800 seconds give -30 and print as -0030; 32400 give 540 and
  // +0900.
  const long off = tm.tm_gmtoff / 60;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+',
                std::labs(off) / 60, std::labs(off) % 60);
  return buf;
}

// A new Message-ID: random left part, the sender's domain (or this machine's name) on the right.
std::string message_id(const std::string& from) {
  // Accepts only letters, digits, dots and hyphens, with no dot at either end, so that the domain
  // can stand in the Message-ID without quoting.
  const auto dot_atom = [](const std::string& d) {
    return !d.empty() && d.front() != '.' && d.back() != '.' &&
           d.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") == std::string::npos;
  };
  std::string domain;
  const std::vector<std::string> senders = addresses(from);
  if (!senders.empty()) {
    const std::size_t at = senders.front().rfind('@');
    if (at != std::string::npos) domain = senders.front().substr(at + 1);
  }
  // A draft is built with an empty sender and so reaches this fallback. The buffer is zeroed and
  // its last byte withheld from gethostname, which keeps even a cut-off name terminated.
  if (!dot_atom(domain)) {
    char host[256] = {};
    domain = ::gethostname(host, sizeof host - 1) == 0 ? host : "";
  }
  if (!dot_atom(domain)) domain = "localhost";
  std::random_device rd;
  static const char* hex = "0123456789abcdef";
  std::string left;
  for (int i = 0; i < 32; ++i) left += hex[rd() % 16];
  return "<" + left + "." + std::to_string(std::time(nullptr)) + "@" + domain + ">";
}

std::string text_part_headers() {
  return "Content-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n";
}

// The one shape of a failed send: ok is false and the message names the kind of failure before its
// text. Callers must pass text already scrubbed of secrets, since nothing is removed here.
json fail(const std::string& kind, const std::string& text) {
  return {{"ok", false}, {"message", "メールを送れません: " + kind + ": " + text}};
}

json send_eml(const Config& cfg, const std::string& subject, const std::string& body, const std::vector<Attachment>& files,
              const std::string& folder) {
  // A folder given by the caller wins; save_dir is asked only when it is empty, and can throw when
  // there is no home directory.
  std::string dir = folder;
  try {
    if (dir.empty()) dir = save_dir(cfg);
  } catch (const user_folders::NoHome& e) {
    return fail("下書き", e.what());
  }
  // The name is fixed, so a new draft in the same folder overwrites the previous one.
  const std::string path = files::join(dir, std::string(DRAFT_NAME));
  // The sender stays out of the draft: the mail program sends from its own account.
  const std::string bytes = build_message(subject, "", text::trim(cfg.get("mail_to")), text::trim(cfg.get("mail_cc")),
                                          body, files, true);
  std::string err;
  try {
    files::make_dirs(dir);
    err = write_all(path, bytes);
  } catch (const std::exception& e) {
    err = e.what();
  }
  if (!err.empty()) return fail("下書き", "下書きファイルを作れません: " + err);
  // hooks() returns a copy, so the callbacks below run without the settings mutex held and may
  // themselves use the settings.
  const Hooks h = hooks();
  std::string note;
  try {
    if (!h.open_file) throw std::runtime_error("ファイルを開く仕組みがありません");
    // If opening fails the file is kept, and the error message gives its path so that the user can
    // open it by hand.
    note = h.open_file(path);
  } catch (const std::exception& e) {
    return fail("下書き", std::string("下書きを開けません（") + e.what() + "）\n作った下書き: " + path);
  }
  const std::string program = h.mail_program ? h.mail_program() : "";
  return {{"ok", true},
          {"message", "メールの下書きを開きました" + (program.empty() ? "" : "（" + program + "）") +
                          (note.empty() ? "" : "／" + note) + "。内容を確かめて送信してください。／窓が出てこないときは、この下書きを直接開いてください: " + path}};
}

// The message and the position reached in it. at never exceeds data.size(), which keeps the
// subtraction in read_upload from wrapping.
struct Upload {
  std::string data;
  std::size_t at = 0;
};

std::size_t read_upload(char* buf, std::size_t size, std::size_t n, void* p) {
  auto* u = static_cast<Upload*>(p);
  // Copies what fits in libcurl's buffer or what is left, whichever is smaller. At the end this is
  // 0, which libcurl takes as the end of the message.
  const std::size_t len = std::min(size * n, u->data.size() - u->at);
  std::memcpy(buf, u->data.data() + u->at, len);
  u->at += len;
  return len;
}

json send_smtp(const Config& cfg, const std::string& subject, const std::string& body, const std::vector<Attachment>& files) {
  const std::string server = text::trim(cfg.get("smtp_server"));
  if (server.empty()) return fail("設定", "SMTP サーバが設定されていません（feedback.ini の smtp_server）");
  // The name goes into a URL: nothing in it may change what the URL says.
  if (server.find_first_of("/@?#%[] \t\\") != std::string::npos)
    return fail("設定", "SMTP サーバの名前が正しくありません（feedback.ini の smtp_server）");
  long port = 25;
  try {
    const std::string p = text::trim(cfg.get("smtp_port"));
    std::size_t used = 0;
    // The port changes only if the whole text is a number from 1 to 65535: "587" is taken, while
    // "25x", "70000" and an empty value leave 25. The default does not follow smtp_security, so an
    // SSL port must be set explicitly.
    const long v = std::stol(p, &used);
    if (used == p.size() && v > 0 && v < 65536) port = v;
  } catch (const std::exception&) {
  }
  const std::string security = text::lower(text::trim(cfg.get("smtp_security")));
  // "ssl" and "smtps" encrypt from the first byte; "starttls" and "tls" connect in clear and then
  // upgrade. Any other value means no encryption.
  const bool tls_first = security == "ssl" || security == "smtps";
  const bool starttls = security == "starttls" || security == "tls";
  const std::string user = text::trim(cfg.get("smtp_user"));
  // A login over a plain connection hands the password to anyone on the way.
  if (!user.empty() && !tls_first && !starttls && !yes_no(cfg.get("smtp_plain_login"), false))
    return fail("設定", "暗号化なしではパスワードを送りません。smtp_security を starttls か ssl にしてください（feedback.ini）");
  const std::string& password = cfg.get("smtp_password");
  const std::string to = text::trim(cfg.get("mail_to"));
  const std::string cc = text::trim(cfg.get("mail_cc"));
  std::string from = text::trim(cfg.get("mail_from"));
  // Without mail_from the login name serves as sender, and without that the recipient.
  if (from.empty()) from = user;
  if (from.empty()) from = to;
  // Besides the plain values, this holds the forms in which a login sends them: the PLAIN strings,
  // with and without a leading identity, and the separate base64 of LOGIN. A server's error may
  // quote any of these. Empty entries are skipped by scrub.
  const std::vector<std::string> secrets = {password, user, text::trim(cfg.get("mail_from")),
                                            base64::encode(std::string(1, '\0') + user + std::string(1, '\0') + password),
                                            base64::encode(user + std::string(1, '\0') + user + std::string(1, '\0') + password),
                                            base64::encode(password), base64::encode(user)};
  Upload up{build_message(subject, from, to, cc, body, files, false)};
  const auto senders = addresses(from);
  std::vector<std::string> rcpts = addresses(to);
  // Delivery follows the envelope, not the headers, so Cc addresses must be listed as recipients
  // too.
  for (auto& a : addresses(cc)) rcpts.push_back(a);

  net::init();
  CURL* c = curl_easy_init();
  if (!c) return fail("SMTP", "通信の準備ができません");
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_slist* list = nullptr;
  for (const auto& r : rcpts) list = curl_slist_append(list, ("<" + r + ">").c_str());
  const std::string url = std::string(tls_first ? "smtps://" : "smtp://") + server + ":" + std::to_string(port);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // libcurl keeps pointers to watch, errbuf, up and list, so all of them must live until the
  // transfer is over.
  net::Watch watch;
  net::limit_waits(c, watch);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  // CURLUSESSL_ALL makes the transfer fail if the server offers no STARTTLS, rather than carry on
  // in clear.
  if (starttls) curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  const std::string ca = hooks().ca_file;
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  if (!user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, password.c_str());
  }
  // Only the first sender address goes into the envelope; with none it is the empty path "<>".
  const std::string mail_from = "<" + (senders.empty() ? std::string() : senders.front()) + ">";
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, mail_from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, list);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, read_upload);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  // Together with the recipient list, this makes libcurl send a mail on an smtp URL.
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  const CURLcode rc = curl_easy_perform(c);
  // Must come before the cleanup, since net::failure reads connection times and byte counts from
  // the handle.
  const auto [kind, why] = rc == CURLE_OK ? std::pair<std::string, std::string>() : net::failure(c, rc, errbuf, watch);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);  // QUIT went at the end of a finished transfer
  if (rc != CURLE_OK) return fail(kind, net::scrub(why, secrets));
  return {{"ok", true}, {"message", "メールを送信しました（" + to + "）"}};
}

}  // namespace


// Headers come first, then either a single text part or, if at least one attachment could be read,
// a multipart body with the text ahead of the files. An empty from leaves out the From line, and
// draft adds X-Unsent, which asks mail programs that know it to open the message for editing.
std::string build_message(const std::string& subject, const std::string& from, const std::string& to,
                          const std::string& cc, const std::string& body, const std::vector<Attachment>& files,
                          bool draft) {
  std::string m = "Subject: " + header_text(subject) + "\r\n";
  if (!from.empty()) m += "From: " + header_addresses(from) + "\r\n";
  m += "To: " + header_addresses(to) + "\r\n";
  if (!cc.empty()) m += "Cc: " + header_addresses(cc) + "\r\n";
  m += "Date: " + mail_date() + "\r\n";
  m += "Message-ID: " + message_id(from) + "\r\n";
  if (draft) m += "X-Unsent: 1\r\n";
  m += "MIME-Version: 1.0\r\n";
  std::string crlf_body;
  // Line ends must be CRLF before encoding, since base64 hides them from the transport: "a\nb" is
  // encoded as a, CR, LF, b.
  for (char c : text::utf8_replace(body)) {
    if (c == '\n') crlf_body += '\r';
    crlf_body += c;
  }
  // The pointers refer to elements of files, which the caller keeps alive throughout. Reading
  // everything first settles whether the message is multipart before any body header is written.
  std::vector<std::pair<const Attachment*, std::string>> parts;
  for (const Attachment& a : files) {
    try {
      parts.emplace_back(&a, files::read_file(a.path, IMAGE_LIMIT));
    } catch (const std::exception&) {
      // A stored image that cannot be read any more is left out.
    }
  }
  if (parts.empty()) return m + text_part_headers() + std::string(CRLF) + base64_lines(crlf_body);
  const std::string b = boundary();
  m += "Content-Type: multipart/mixed; boundary=\"" + b + "\"\r\n\r\n";
  m += "--" + b + "\r\n" + text_part_headers() + "\r\n" + base64_lines(crlf_body);
  for (const auto& [a, bytes] : parts) {
    std::string main = "application", sub = "octet-stream";
    const std::string mime = one_line(a->mime);
    const std::size_t slash = mime.find('/');
    const std::string m1 = text::trim(mime.substr(0, slash)), m2 = slash == std::string::npos ? "" : text::trim(mime.substr(slash + 1));
    const auto token = [](const std::string& t) { return !t.empty() && t.find_first_of(" ;\"=()<>@,:\\/[]?") == std::string::npos && ascii(t); };
    // Each half of the type is checked on its own, and a half that is empty or holds separators
    // keeps its default. "image/png" passes whole; an empty type gives application/octet-stream.
    if (token(m1)) main = m1;
    if (token(m2)) sub = m2;
    m += "--" + b + "\r\n";
    m += "Content-Type: " + main + "/" + sub + "; " + file_param("name", a->name) + "\r\n";
    m += "Content-Transfer-Encoding: base64\r\n";
    m += "Content-Disposition: attachment; " + file_param("filename", a->name) + "\r\n\r\n";
    m += base64_lines(bytes);
  }
  // The closing delimiter has two extra hyphens; without them a reader would expect another part.
  return m + "--" + b + "--\r\n";
}

json send_mail(const Config& cfg, const std::string& subject, const std::string& body,
               const std::vector<Attachment>& files, const std::string& folder) {
  // Checked for both routes, before any file is written or connection made.
  if (text::trim(cfg.get("mail_to")).empty()) return {{"ok", false}, {"message", "宛先が設定されていません（feedback.ini の mail_to）"}};
  // No mail program automation here: the draft route takes the draft file.
  if (mail_method(cfg.get("mail_method")) == "smtp") return send_smtp(cfg, subject, body, files);
  // Both "draft" and "eml" from mail_method end here; folder matters only on this route.
  return send_eml(cfg, subject, body, files, folder);
}

}  // namespace pennoak::feedback
