// The OCR text of images kept between searches, valid while an image keeps its size and
// whole-second modification time. The raw text is kept; the dictionary is applied on use.
#include <sys/stat.h>

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "common/ocr_thread.h"
#include "ocr_text/image_tab.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"
#include "common/user_folders.h"
#include "grep/grep.h"
#include "grep/store.h"
#include "common/app.h"
#include "common/components.h"

namespace pennoak::grep {
namespace {

struct Seen {
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

// Throws rather than returning an empty result, so raw_text() fails for that image while
// has_cache() turns the same failure into false. stat() follows symbolic links, so a link is
// judged by its target.
Seen examine(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw FsError::from_errno(errno, path);
  if (!S_ISREG(st.st_mode)) throw Refusal("通常のファイルではない");
  return {static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

// Compares as JSON numbers, by value: an mtime stored as signed may parse back as unsigned and
// still match. The text itself isn't checked here.
bool valid_entry(const json& cache, const std::string& key, const Seen& seen) {
  const auto it = cache.find(key);
  if (it == cache.end() || !it->is_object()) return false;
  const auto s = it->find("size"), m = it->find("mtime");
  return s != it->end() && m != it->end() && s->is_number() && m->is_number() && *s == json(seen.size) &&
         *m == json(seen.mtime);
}

// A failed import becomes null, which raw_text() treats like an adapter that is not available.
const ocr_win::Adapter* import_component() {
  try {
    return components::import_as<ocr_win::Adapter>("ocr_win");
  } catch (const std::exception&) {
    return nullptr;
  }
}

}  // namespace

std::string ocr_cache_key(const std::string& path) { return files::absolute(path); }

namespace {

// "" when there is no place for it (no home folder): images are then read every time.
std::string default_cache_path() {
  try {
    return files::join(user_folders::made_for_program(app::folders().here, user_folders::Kind::cache), std::string(GREP_OCR_CACHE));
  } catch (const user_folders::NoHome&) {
    return "";
  }
}

}  // namespace

// path_ can still be empty after the fallback; save() then writes nothing and results last only as
// long as this object.
GrepOcr::GrepOcr(std::string cache_path, OcrImport import, LogEvent log)
    : path_(cache_path.empty() ? default_cache_path() : std::move(cache_path)),
      import_(std::move(import)),
      log_(std::move(log)) {}

// The file is read once per object, so entries saved later by another search stay unseen here.
json& GrepOcr::load() {
  if (!cache_) cache_ = read_json_object(path_);
  return *cache_;
}

void GrepOcr::save() {
  if (!changed_ || path_.empty()) return;
  try {
    // Entries another search saved meanwhile are kept: only ours are laid over the file.
    std::lock_guard lock(store_mutex());
    // Read again because cache_ may be stale: if the file held A at load, another search added B
    // and this one read C, the result holds A, B and C.
    json merged = read_json_object(path_);
    for (const auto& key : added_) merged[key] = load()[key];
    replace_file(path_, merged.dump());
    // Reached only after the file was replaced, so a failed write leaves the keys for the next
    // save().
    changed_ = false;
    added_.clear();
  } catch (const std::exception&) {
    // Not fatal: the images are simply read again next time.
  }
}

// A failed read is remembered as an empty set of rows: the text then goes uncorrected and the read
// is not retried.
const bridge::OcrFixRows& GrepOcr::fixes() {
  if (!fixes_) {
    try {
      fixes_ = bridge::ocr_fix_read(log_);
    } catch (const std::exception&) {
      fixes_ = bridge::OcrFixRows{};
    }
  }
  return *fixes_;
}

bool GrepOcr::has_cache(const std::string& path) {
  try {
    return valid_entry(load(), ocr_cache_key(path), examine(path));
  } catch (const std::exception&) {
    return false;
  }
}

std::string GrepOcr::raw_text(const std::string& path) {
  // Taken before recognition: if the image changes meanwhile, the entry carries the old size and
  // time and won't match next time.
  const Seen seen = examine(path);
  const std::string key = ocr_cache_key(path);
  json& cache = load();
  if (valid_entry(cache, key, seen)) {
    // A matching entry without a string text counts as a hit with empty text and starts no
    // recognition.
    const json& t = cache[key].contains("text") ? cache[key]["text"] : json();
    return t.is_string() ? t.get<std::string>() : std::string();
  }
  // Unset means not asked yet, null means asked and unusable. Either answer, even one from a
  // timeout, holds for this object's life.
  if (!ocr_) {
    const ocr_win::Adapter* a = import_ ? import_() : import_component();
    bool usable = false;
    if (a) {
      try {
        usable = bridge::ocr_thread([a] { return a->available(); }, OCR_AVAILABLE_TIMEOUT, "OCRが使えるかの確認");
      } catch (const std::exception&) {
        usable = false;
      }
    }
    ocr_ = usable ? a : nullptr;
  }
  const ocr_win::Adapter* a = *ocr_;
  if (!a) throw Refusal("この PC では文字認識が使えない");
  // A worker left behind by a stop or timeout may still be running; the zero wait only polls it,
  // so a second recognition never starts beside it.
  if (busy_.valid() && busy_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
    throw Refusal("前の画像の文字認識がまだ終わっていない");
  busy_ = {};
  const auto started = std::chrono::steady_clock::now();
  // The reading may outlive its limit: the worker holds copies only.
  auto task = std::make_shared<std::packaged_task<std::string()>>(
      [a, key] {
        // Asked inside the worker, so a slow answer counts against the time limit too.
        double zoom = 1.0;
        try {
          zoom = a->image_scale();
        } catch (const std::exception&) {
          zoom = 1.0;
        }
        return zoom != 1.0 ? a->image_to_text(key, std::nullopt, zoom) : a->image_to_text(key);
      });
  // Shared so that busy_ can keep a copy when this call gives up. A packaged_task's future does
  // not block on destruction, so leaving early is possible.
  std::shared_future<std::string> result = task->get_future().share();
  std::thread([task, call = bridge::current_call] {
    bridge::current_call = call;
    (*task)();
  }).detach();
  const auto deadline = started + std::chrono::duration<double>(GREP_OCR_TIMEOUT);
  // Waits in 100 ms slices so that a stop is noticed soon, not only at the deadline.
  while (result.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
    if (stop_ && stop_()) {
      busy_ = result;
      throw SearchStopped{};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      busy_ = result;
      throw Refusal(fmt::format("文字認識が終わりませんでした（{:g} 秒待ちました）。", GREP_OCR_TIMEOUT));
    }
  }
  // get() rethrows what the worker threw, so a failed recognition is never cached. Invalid bytes
  // are replaced because dump() in save() would throw on them.
  std::string read = text::trim(text::utf8_replace(result.get()));
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (log_) {
    try {
      log_("Grep の文字認識", fmt::format("{}（{} 文字／{:.1f} 秒）", text::utf8_replace(files::file_name(path)),
                                         text::count_code_points(read), secs));
    } catch (...) {
    }
  }
  // A name that is not UTF-8 cannot be a key of the file: read again next time.
  if (text::is_valid_utf8(key)) {
    cache[key] = json{{"size", seen.size}, {"mtime", seen.mtime}, {"text", read}};
    added_.insert(key);
    changed_ = true;
  }
  // Counts finished recognitions, including those whose key could not be stored.
  ++new_;
  return read;
}

std::string GrepOcr::text(const std::string& path) { return bridge::ocr_fix_text(raw_text(path), fixes()); }

json grep_ocr_payloads(const std::string& path, GrepOcr& ocr) {
  std::string kind = bridge::image_kind(path);
  // Falls back to the file's extension without its dot, in capitals: ".webp" gives "WEBP".
  if (kind.empty()) {
    kind = files::extension(path);
    if (!kind.empty()) kind.erase(0, 1);
    for (char& c : kind) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const std::string t = ocr.text(path);
  // Does nothing after a cache hit, since only a new recognition sets changed_.
  ocr.save();
  return bridge::image_page(path, kind, t, "", std::string(GREP_OCR_NOTE));
}

}  // namespace pennoak::grep
