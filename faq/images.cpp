// Images in answers: paths from file URLs, images as data URIs, and rewriting the image
// references of an answer outside its code.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>

#include "common/base64.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/image_file.h"
#include "common/text.h"
#include "faq/internal.h"

namespace pennoak::faq {
namespace {

const std::pair<std::string_view, std::string_view> IMAGE_TYPES[] = {
    {".png", "image/png"}, {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".gif", "image/gif"},
    {".webp", "image/webp"}, {".bmp", "image/bmp"}, {".svg", "image/svg+xml"}, {".ico", "image/x-icon"},
};

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && text::lower_ascii(s.substr(0, prefix.size())) == prefix;
}

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_word(char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '_' || static_cast<unsigned char>(c) >= 0x80; }
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool is_remote(std::string_view src) {
  for (std::string_view p : {"data:", "http:", "https:", "mailto:"})
    if (starts_with_ci(src, p)) return true;
  return false;
}

bool is_absolute_source(std::string_view src) {
  if (starts_with_ci(src, "file:")) return true;
  if (src.size() >= 3 && is_alpha(src[0]) && src[1] == ':' && (src[2] == '\\' || src[2] == '/')) return true;
  return src.starts_with("\\\\") || src.starts_with("/");
}

// Folds repeated separators, "." and ".." without touching the disk. A leading "//" (a
// network path) stays.
std::string normalise(std::string_view path) {
  if (path.empty()) return "";
  const bool network = path.starts_with("//") && !path.starts_with("///");
  const bool rooted = path.starts_with("/");
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    i = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
        continue;
      }
      if (rooted) continue;
    }
    parts.push_back(part);
  }
  std::string out = network ? "//" : (rooted ? "/" : "");
  for (std::size_t k = 0; k < parts.size(); ++k) out += (k ? "/" : "") + std::string(parts[k]);
  return out.empty() ? "." : out;
}

std::string mime_for(const std::string& ext) {
  for (const auto& [e, m] : IMAGE_TYPES)
    if (e == ext) return std::string(m);
  return "";
}

std::string real(const std::string& path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

// The local file a source names as written.
std::string local_file_as_written(const std::string& src, const std::string& base) {
  if (is_absolute_source(src)) return path_from_url(src);
  std::string rel = src;
  for (char& c : rel)
    if (c == '\\') c = '/';
  if (rel.starts_with("./")) rel.erase(0, 2);
  if (rel.find('%') != std::string::npos) rel = expand_path(rel);
  if (rel.starts_with("/")) return normalise(rel);
  return normalise(files::join(base, rel));
}

// The local file an image source names, or "" for a web address or data URI.
std::string local_file(const std::string& src, const std::string& base) {
  if (is_remote(src)) return "";
  const std::string as_written = local_file_as_written(src, base);
  // A URL's percent escapes ("%20" for a space) name the file when the name as written does
  // not (a file: URL is decoded already).
  if (src.find('%') == std::string::npos || starts_with_ci(src, "file:") || is_regular(as_written)) return as_written;
  const std::string decoded = local_file_as_written(text::percent_decode(src), base);
  return is_regular(decoded) ? decoded : as_written;
}

// The position of the next character of `set` at or after `from` (npos when none),
// remembered, so that a text of many openers without a closer is still read once.
struct NextOf {
  std::string_view s;
  std::string_view set;
  std::size_t at = 0, found = std::string_view::npos;
  bool valid = false;
  std::size_t operator()(std::size_t from) {
    if (!valid || from < at || (found != std::string_view::npos && from > found)) {
      at = from;
      found = s.find_first_of(set, from);
      valid = true;
    }
    return found;
  }
};

using Fn = std::function<std::string(const std::string&)>;

void replace_source(std::string& out, std::string_view match, std::size_t src_at, std::size_t src_len, const Fn& fn) {
  const std::string src(match.substr(src_at, src_len));
  const std::string to = fn(src);
  if (to.empty() || to == src) {
    out += match;
  } else {
    out += match.substr(0, src_at);
    out += to;
    out += match.substr(src_at + src_len);
  }
}

// "![alt](src)" and "![alt](src =size)".
std::string rewrite_markdown(std::string_view s, const Fn& fn) {
  std::string out;
  NextOf close_bracket{s, "]"}, close_paren{s, ")"}, source_end{s, ") \t\n\r\f\v"};
  std::size_t copied = 0, i = 0;
  while ((i = s.find("![", i)) != std::string_view::npos) {
    const std::size_t rb = close_bracket(i + 2);
    if (rb == std::string_view::npos) break;  // no later reference can close either
    std::size_t j = rb + 1;
    if (j >= s.size() || s[j] != '(') {
      i += 1;
      continue;
    }
    ++j;
    while (j < s.size() && is_ws(s[j])) ++j;
    const std::size_t src_at = j;
    j = std::min(source_end(j), s.size());
    const std::size_t src_len = j - src_at;
    std::size_t k = j;
    while (k < s.size() && is_ws(s[k])) ++k;
    std::size_t end = std::string_view::npos;
    if (src_len && k < s.size() && s[k] == ')') {
      end = k + 1;
    } else if (src_len && k > j && k < s.size() && s[k] == '=') {
      const std::size_t rp = close_paren(k);
      if (rp != std::string_view::npos) end = rp + 1;
    }
    if (end == std::string_view::npos) {
      i += 1;
      continue;
    }
    out += s.substr(copied, i - copied);
    replace_source(out, s.substr(i, end - i), src_at - i, src_len, fn);
    copied = i = end;
  }
  out += s.substr(copied);
  return out;
}

struct Source {
  std::size_t at, len, end;  // the source, and the end of the match (after a closing quote)
};

bool ci_equal(std::string_view s, std::size_t k, std::string_view lower) {
  if (k + lower.size() > s.size()) return false;
  for (std::size_t i = 0; i < lower.size(); ++i) {
    char c = s[k + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// `src = "x"` at `k`, within [k, limit).
std::optional<Source> src_attribute(std::string_view s, std::size_t k, std::size_t limit) {
  if (k + 3 > limit || !ci_equal(s, k, "src") || (k > 0 && is_word(s[k - 1]))) return std::nullopt;
  std::size_t j = k + 3;
  while (j < limit && is_ws(s[j])) ++j;
  if (j >= limit || s[j] != '=') return std::nullopt;
  ++j;
  while (j < limit && is_ws(s[j])) ++j;
  const char quote = (j < limit && (s[j] == '"' || s[j] == '\'')) ? s[j] : 0;
  if (quote) ++j;
  const std::size_t at = j;
  while (j < limit && s[j] != '"' && s[j] != '\'' && !is_ws(s[j])) ++j;
  if (j == at) return std::nullopt;
  if (quote && (j >= limit || s[j] != quote)) return std::nullopt;
  return Source{at, j - at, quote ? j + 1 : j};
}

// <img ... src="x" ...>, any letter case, single, double or no quotes.
std::string rewrite_html(std::string_view s, const Fn& fn) {
  std::string out;
  NextOf close_angle{s, ">"};
  std::size_t copied = 0, i = 0;
  std::size_t searched_to = std::string_view::npos, searched_from = 0;  // a range already known to hold no src
  while (i + 4 <= s.size()) {
    const std::size_t lt = s.find('<', i);
    if (lt == std::string_view::npos || lt + 4 > s.size()) break;
    if (!ci_equal(s, lt + 1, "img") || (lt + 4 < s.size() && is_word(s[lt + 4]))) {
      i = lt + 1;
      continue;
    }
    std::size_t limit = close_angle(lt + 4);
    if (limit == std::string_view::npos) limit = s.size();
    std::optional<Source> found;
    const bool known_empty = searched_to == limit && lt + 4 >= searched_from;
    for (std::size_t k = lt + 4; !known_empty && k < limit && !found; ++k) found = src_attribute(s, k, limit);
    if (!found) {
      searched_to = limit;
      searched_from = lt + 4;
      i = lt + 1;
      continue;
    }
    out += s.substr(copied, lt - copied);
    replace_source(out, s.substr(lt, found->end - lt), found->at - lt, found->len, fn);
    copied = i = found->end;
  }
  out += s.substr(copied);
  return out;
}

std::string rewrite_stretch(std::string_view s, const Fn& fn) { return rewrite_html(rewrite_markdown(s, fn), fn); }

// Cuts out inline code spans (`x`, ``x``) and rewrites what lies between them.
std::string rewrite_block(std::string_view s, const Fn& fn) {
  std::string out;
  NextOf tick{s, "`"}, lf{s, "\n"};
  std::size_t copied = 0, i = 0, run_end = 0;
  while ((i = s.find('`', i)) != std::string_view::npos) {
    // Inside a run already measured, the run is what is left of it.
    if (i >= run_end) {
      run_end = i;
      while (run_end < s.size() && s[run_end] == '`') ++run_end;
    }
    const std::size_t run = run_end - i;
    const std::size_t content = run_end;
    const std::size_t close = tick(content);
    const std::size_t line_end = lf(content);
    bool span = false;
    std::size_t end = 0;
    if (close != std::string_view::npos && close > content && (line_end == std::string_view::npos || close < line_end)) {
      std::size_t closing = 0;
      while (close + closing < s.size() && s[close + closing] == '`' && closing < run) ++closing;
      if (closing == run) {
        span = true;
        end = close + run;
      }
    }
    if (!span) {
      i += 1;  // a shorter opening run inside this one may still match
      continue;
    }
    out += rewrite_stretch(s.substr(copied, i - copied), fn);
    out += s.substr(i, end - i);
    copied = i = end;
  }
  out += rewrite_stretch(s.substr(copied), fn);
  return out;
}

bool fence_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  const std::string_view rest = line.substr(i);
  return rest.starts_with("```") || rest.starts_with("~~~");
}

json failed(const std::string& message) { return {{"ok", false}, {"message", message}}; }

}  // namespace

std::string expand_path(std::string_view text_in) {
  std::string s(text_in);
  if (s == "~" || s.starts_with("~/")) {
    if (const char* home = std::getenv("HOME"); home && *home) s = std::string(home) + s.substr(1);
  }
  return files::expand_env(s);
}

std::string path_from_url(std::string_view text_in) {
  const std::string t = text::trim(text_in);
  if (t.empty()) return "";
  if (!starts_with_ci(t, "file:")) return normalise(expand_path(t));
  std::string_view rest = std::string_view(t).substr(5);
  rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
  std::string host;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const std::size_t slash = rest.find('/');
    host = std::string(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::string path = text::percent_decode(rest);
  // file://localhost/x is the local /x.
  if (!host.empty() && text::lower_ascii(host) != "localhost") return normalise("//" + host + path);
  if (path.size() >= 3 && path[0] == '/' && is_alpha(path[1]) && path[2] == ':') path.erase(0, 1);
  return normalise(path);
}

json image_data(const std::string& url_or_path) {
  const std::string path = path_from_url(url_or_path);
  if (path.empty() || !is_regular(path))
    return failed("画像が見つかりません: " + text::utf8_replace(path.empty() ? url_or_path : path));
  const std::string ext = text::lower_ascii(files::extension(path));
  const std::string mime = mime_for(ext);
  if (mime.empty()) return failed("画像として扱えない拡張子です: " + text::utf8_replace(ext));
  const auto size = files::file_size(path).value_or(0);
  if (size > IMAGE_LIMIT)
    return failed(fmt::format("画像が大きすぎます（{:.1f}MB）: {}", static_cast<double>(size) / 1048576.0, text::utf8_replace(path)));
  // The name says image; the bytes must too, so that an answer naming a key file or a text
  // renamed to .png never carries it into the page or an export.
  // A file that cannot be opened says why (permission, for one), not that it is no image.
  if (const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); fd < 0) {
    const int err = errno;
    char buf[256];
    return failed("画像を読めません: " + text::utf8_replace(::strerror_r(err, buf, sizeof buf)));
  } else {
    ::close(fd);
  }
  std::optional<std::string> bytes = images::read_image(path, IMAGE_LIMIT);
  if (!bytes) return failed(fmt::format("画像を読めません: 画像のファイルではありません（{}）", text::utf8_replace(path)));
  return {{"ok", true}, {"path", text::utf8_replace(path)}, {"data", "data:" + mime + ";base64," + base64::encode(*bytes)}};
}

std::string map_images(std::string_view text, const Fn& fn) {
  std::string out;
  out.reserve(text.size());
  std::size_t block_start = 0, pos = 0;
  bool in_fence = false;
  const auto flush = [&](std::size_t end) {
    if (end > block_start) out += rewrite_block(text.substr(block_start, end - block_start), fn);
  };
  while (pos <= text.size()) {
    const std::size_t nl = text.find('\n', pos);
    const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    const std::string_view line = text.substr(pos, end - pos);
    const std::size_t next = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (fence_line(line)) {
      if (!in_fence) flush(pos);
      out += text.substr(pos, std::min(next, text.size()) - pos);
      in_fence = !in_fence;
      block_start = std::min(next, text.size());
    } else if (in_fence) {
      out += text.substr(pos, std::min(next, text.size()) - pos);
      block_start = std::min(next, text.size());
    }
    pos = next;
  }
  if (!in_fence) flush(text.size());
  return out;
}

std::string embed_images(std::string_view text, const std::string& base_in) {
  const std::string base = base_in.empty() ? image_base() : base_in;
  return map_images(text, [&](const std::string& src) -> std::string {
    const std::string file = local_file(src, base);
    if (file.empty() || !is_regular(file)) return "";
    const json d = image_data(file);
    return d["ok"].get<bool>() ? d["data"].get<std::string>() : "";
  });
}

std::string adopt_images(std::string_view text, const std::string& md_dir) {
  const std::string base = image_base();
  const std::string md_real = real(md_dir);
  return map_images(text, [&](const std::string& src) -> std::string {
    if (is_remote(src) || is_absolute_source(src)) return "";
    if (is_regular(local_file(src, base))) return "";
    const std::string file = local_file(src, md_dir);
    // Only what lies inside the imported file's folder is taken in: a link such as
    // ../../home/x/secret.png in a file from elsewhere must not pull that file into the FAQ.
    const std::string file_real = real(file);
    if (md_real.empty() || file_real.empty() || !file_real.starts_with(md_real == "/" ? md_real : md_real + "/")) return "";
    const json d = image_data(file_real);
    return d["ok"].get<bool>() ? d["data"].get<std::string>() : "";
  });
}

}  // namespace pennoak::faq
