#include "ocr_text/ocr_fix.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "common/app.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"
#include "common/user_folders.h"

namespace pennoak::bridge {
namespace {

std::string csv_field(const std::string& f) {
  if (f.find_first_of(",\"\r\n") == std::string::npos) return f;
  std::string out = "\"";
  for (const char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// Writes a file that must not exist yet; false (and nothing left behind) when it exists
// or the copy could not be written whole.
bool write_new_file(const std::string& path, std::string_view bytes, bool& existed) {
  try {
    existed = !files::create_new_file(path, bytes);
    return !existed;
  } catch (const FsError&) {
    existed = false;
    return false;
  }
}

// Puts a whole file at `path` only if nothing is there, in one step (a hard link of a synced
// temporary file), so a dictionary written meanwhile by another call is never replaced.
// False when something is there already; throws FsError on failure.
bool place_new_file(const std::string& path, std::string_view bytes) {
  static std::atomic<unsigned> counter{0};
  std::string tmp;
  bool made = false;
  for (int attempt = 0; !made && attempt < 100; ++attempt) {
    tmp = files::join(files::parent(path), fmt::format(".{}.{}.{}", files::file_name(path), ::getpid(), ++counter));
    made = files::create_new_file(tmp, bytes);  // the usual permissions (the umask applies)
  }
  if (!made) throw FsError::from_errno(EEXIST, path);
  const int linked = ::link(tmp.c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp.c_str());
  if (linked == 0) return true;
  if (err == EEXIST) return false;
  throw FsError::from_errno(err, path);
}

}  // namespace

std::optional<std::string> ocr_fix_unreadable(const std::string& wrong, const std::string& right) {
  const std::string w = text::trim(wrong);
  if (w.starts_with("#"))
    return "「#」で始まる誤読は辞書に入れられません（その行はメモとして読み飛ばされます）";
  if (w == OCR_FIX_HEADER[0] && text::trim(right) == OCR_FIX_HEADER[1])
    return "見出しの行と同じ組は辞書に入れられません";
  return std::nullopt;
}

std::vector<std::vector<std::string>> parse_csv(std::string_view s) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, field_started = false;
  const auto end_field = [&] {
    row.push_back(std::move(field));
    field.clear();
    field_started = false;
  };
  const auto end_row = [&] {
    if (field_started || !row.empty()) end_field();
    rows.push_back(std::move(row));
    row.clear();
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted) {
      if (c == '"') {
        if (i + 1 < s.size() && s[i + 1] == '"') {
          field += '"';
          ++i;
        } else {
          quoted = false;
        }
      } else {
        field += c;
      }
    } else if (c == '"' && field.empty()) {
      quoted = true;
      field_started = true;
    } else if (c == ',') {
      field_started = true;
      end_field();
      field_started = true;
    } else if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      end_row();
    } else {
      field += c;
      field_started = true;
    }
  }
  if (field_started || !row.empty() || quoted) end_row();
  return rows;
}

std::string ocr_fix_bytes(const OcrFixRows& rows) {
  std::string out = "\xEF\xBB\xBF";
  out += csv_field(std::string(OCR_FIX_HEADER[0])) + "," + csv_field(std::string(OCR_FIX_HEADER[1])) + "\r\n";
  for (const auto& [wrong, right] : rows) out += csv_field(wrong) + "," + csv_field(right) + "\r\n";
  return out;
}

std::string ocr_fix_path() {
  return files::join(user_folders::made_for_program(app::folders().here, user_folders::Kind::data), std::string(OCR_FIX_NAME));
}

std::string ocr_fix_seed(const LogEvent& log) {
  const std::string path = ocr_fix_path();
  if (files::exists(path)) return "";  // a grown dictionary, even a folder in its place, is never touched
  const auto& f = app::folders();
  std::string seed;
  for (const std::string& folder : {f.here, f.bundle}) {
    const std::string candidate = files::join(folder, std::string(OCR_SEED_NAME));
    if (files::is_file(candidate)) {
      seed = candidate;
      break;
    }
  }
  if (seed.empty()) return "";
  try {
    if (!place_new_file(path, files::read_file(seed, 64u << 20))) return "";  // another call was first
  } catch (const std::exception& e) {
    if (log) log("初期の誤読辞書を置けませんでした", e.what());
    return "";
  }
  if (log) log("初期の誤読辞書を置きました", path);
  return path;
}

std::string ocr_fix_backup() {
  const std::string path = ocr_fix_path();
  if (!files::is_file(path)) return "";
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &local);
  std::string bytes;
  try {
    bytes = files::read_file(path, 256u << 20);
  } catch (const std::exception&) {
    return "";
  }
  // Two merges within one second: the later backup takes a suffix, the earlier one stays.
  const std::string base = path + ".bak_" + stamp;
  for (int n = 1; n < 1000; ++n) {
    const std::string backup = n == 1 ? base : fmt::format("{}_{}", base, n);
    bool existed = false;
    if (write_new_file(backup, bytes, existed)) return backup;
    if (!existed) return "";
  }
  return "";
}

OcrFixRows ocr_fix_read_file(const std::string& path) {
  // A folder in the dictionary's place is no dictionary; a pipe or a device would hold the
  // call until someone writes into it, so those are refused.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  if (!S_ISREG(st.st_mode))
    throw FsError(fmt::format("普通のファイルではありません（{}）", path));
  std::string_view data;
  const std::string bytes = files::read_file(path, 256u << 20);
  data = bytes;
  std::optional<std::string> decoded;
  const std::string_view unmarked = data.starts_with("\xEF\xBB\xBF") ? data.substr(3) : data;
  if (text::is_valid_utf8(unmarked)) decoded = std::string(unmarked);
  else decoded = text::cp932_decode_strict(data);
  if (!decoded) throw FsError(fmt::format("文字コードを判別できませんでした（{}）", path));
  OcrFixRows rows;
  for (const auto& row : parse_csv(*decoded)) {
    if (row.empty()) continue;
    std::string wrong = text::unify_line_ends(row[0]);
    std::string right = row.size() > 1 ? text::unify_line_ends(row[1]) : "";
    if (wrong.empty() || ocr_fix_unreadable(wrong, right)) continue;
    rows.emplace_back(std::move(wrong), std::move(right));
  }
  return rows;
}

OcrFixRows ocr_fix_read(const LogEvent& log) {
  ocr_fix_seed(log);
  return ocr_fix_read_file(ocr_fix_path());
}

void ocr_fix_write(const OcrFixRows& rows) {
  // A temporary file of its own, synced, then one rename: no two writers share a name.
  files::write_file_atomic(ocr_fix_path(), ocr_fix_bytes(rows));
}

std::string ocr_fix_text(std::string s, const OcrFixRows& rows) {
  std::vector<const OcrFixPair*> order;
  for (const auto& r : rows) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(), [](const OcrFixPair* a, const OcrFixPair* b) {
    return text::count_code_points(a->first) > text::count_code_points(b->first);
  });
  // Each pair works on the previous result, so pairs that lengthen the text multiply: a
  // dictionary of a few dozen such pairs would grow a page into gigabytes. A pair that would
  // take the text past the limit is left out; the page applies the same rule.
  const std::size_t limit = s.size() * 8 + (1u << 20);
  for (const OcrFixPair* p : order) {
    const std::string& wrong = p->first;
    if (wrong.empty()) continue;
    std::size_t hits = 0;
    for (std::size_t k = s.find(wrong); k != std::string::npos; k = s.find(wrong, k + wrong.size())) ++hits;
    if (hits == 0) continue;
    if (p->second.size() > wrong.size() &&
        (p->second.size() - wrong.size()) > (limit - std::min(limit, s.size())) / hits)
      continue;
    std::string out;
    out.reserve(s.size() - hits * wrong.size() + hits * p->second.size());
    std::size_t at = 0;
    for (std::size_t k; (k = s.find(wrong, at)) != std::string::npos; at = k + wrong.size()) {
      out.append(s, at, k - at);
      out += p->second;
    }
    out.append(s, at);
    s = std::move(out);
  }
  return s;
}

}  // namespace pennoak::bridge
