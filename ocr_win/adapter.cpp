// The adapter over Tesseract: tags from the installed models, one engine per model kept
// for the life of the process, every use of the engines under one lock.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/failure.h"
#include "common/text.h"
#include "ocr_win/layout.h"
#include "ocr_win/ocr_win.h"
#include "ocr_win/settings.h"
#include "ocr_win/tesseract_engine.h"
#include "platform/texts.h"

namespace pennoak::ocr_win {
namespace {

// Tesseract's largest side: it refuses images of 32,768 pixels or more.
constexpr int MAX_DIMENSION = 32767;

struct TagOfModel {
  std::string_view model;
  std::string_view tag;
};
// The tags the models stand for, in the order languages() lists them.
constexpr TagOfModel TAGS[] = {
    {"jpn", "ja"},     {"eng", "en-US"}, {"chi_sim", "zh-Hans-CN"}, {"chi_tra", "zh-Hant-TW"},
    {"kor", "ko"},     {"deu", "de-DE"}, {"fra", "fr-FR"},          {"spa", "es-ES"},
    {"ita", "it-IT"},  {"por", "pt-BR"}, {"rus", "ru"},
};

std::mutex g_engine_mutex;  // every use of a Tesseract handle
// Never destroyed: Tesseract's own caches are statics made after this map, so they would be
// gone before engines deleted at exit could hand their dictionaries back.
auto& g_engines = *new std::map<std::string, std::unique_ptr<tess::Engine>, std::less<>>;

std::mutex g_last_mutex;
Last g_last;

void set_last(const Last& l) {
  std::lock_guard lock(g_last_mutex);
  g_last = l;
}

bool starts_with_ci(std::string_view s, std::string_view prefix) {
  return text::lower_ascii(s).starts_with(prefix);
}

std::string model_of(const std::string& tag) {
  for (const auto& t : TAGS)
    if (text::lower_ascii(t.tag) == text::lower_ascii(tag)) return std::string(t.model);
  return tag;
}

// Under g_engine_mutex.
tess::Engine& engine_for(const std::string& model) {
  auto it = g_engines.find(model);
  if (it == g_engines.end()) it = g_engines.emplace(model, tess::make_engine(model)).first;
  return *it->second;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Test builds only: a slow engine, so the host's time limit can be seen.
void test_delay() {
#ifdef PENNOAK_OCR_TEST_DELAY
  if (const char* v = std::getenv("PENNOAK_TEST_OCR_DELAY"); v && *v)
    std::this_thread::sleep_for(std::chrono::duration<double>(std::strtod(v, nullptr)));
#endif
}

class TesseractAdapter final : public Adapter {
 public:
  std::vector<std::string> languages() const override {
    const tess::Loaded& l = tess::load();
    if (!l.ok) return {};
    const auto models = tess::models(l.datapath);
    std::vector<std::string> out;
    for (const auto& t : TAGS)
      if (std::find(models.begin(), models.end(), t.model) != models.end()) out.emplace_back(t.tag);
    return out;
  }

  std::optional<std::string> japanese_tag() const override {
    for (const auto& t : languages())
      if (starts_with_ci(t, "ja")) return t;
    return std::nullopt;
  }

  std::optional<std::string> english_tag() const override {
    const auto tags = languages();
    for (const auto& t : tags)
      if (starts_with_ci(t, "en-us")) return t;
    for (const auto& t : tags)
      if (starts_with_ci(t, "en")) return t;
    return std::nullopt;
  }

  bool available() const override { return tess::load().ok && japanese_tag().has_value(); }

  std::string unavailable_reason() const override {
    const tess::Loaded& l = tess::load();
    if (!l.ok)
      return fmt::format("この実行ファイルには文字認識の部品が入っていません（{}）。", l.error.empty() ? "詳細不明" : l.error);
    const auto tags = languages();
    if (tags.empty()) return std::string(texts::OCR_NO_LANGUAGES);
    if (!japanese_tag())
      return fmt::format(texts::OCR_NO_JAPANESE, join(tags, ", "));
    return "";
  }

  std::string state() const override {
    const tess::Loaded& l = tess::load();
    if (!l.ok) return "使えません: " + (l.error.empty() ? std::string("部品が入っていません") : l.error);
    const auto tags = languages();
    if (tags.empty()) return "使えません: 認識できる言語がありません";
    return fmt::format("{}（{} / {}）", japanese_tag() ? "使えます" : "使えます（日本語なし）", join(tags, ", "), l.version);
  }

  int max_dimension() const override { return MAX_DIMENSION; }

  bool english_enabled() const override { return english_from(_ini_value({"ocr_english", "OCR英語"})); }
  double image_scale() const override { return scale_from(_ini_value({"ocr_scale", "OCR拡大率"})); }

  std::string image_to_text(const std::string& path, const std::optional<std::string>& tag_in,
                            double scale) const override {
    const tess::Loaded& l = tess::load();
    if (!l.ok) throw Refusal(std::string(texts::OCR_CANNOT_CALL) + l.error);
    std::optional<std::string> tag = tag_in;
    if (!tag) tag = japanese_tag();
    if (!tag) throw Refusal("この PC には日本語の文字認識が入っていません。");
    set_last(Last{});
    test_delay();
    const tess::Picture picture = tess::read_picture(path);
    const int cap = max_dimension();
    std::optional<std::string> en_model;
    if (english_enabled() && !starts_with_ci(*tag, "en"))
      if (const auto en = english_tag()) en_model = model_of(*en);

    std::lock_guard lock(g_engine_mutex);
    tess::Engine& main = main_engine(*tag);
    // The English engine is started only when a line needs it.
    English english{en_model};
    const int w = picture.width(), h = picture.height();
    if (en_model || scale != 1.0 || std::max(w, h) > cap) return recognize_big(picture, main, cap, scale, english);
    return join(_lines_in_order(main.recognize(picture)), "\n");
  }

  Last last() const override {
    std::lock_guard lock(g_last_mutex);
    return g_last;
  }

 private:
  // The engine for the tag; else the first installed language, as a user's profile would.
  tess::Engine& main_engine(const std::string& tag) const {
    try {
      return engine_for(model_of(tag));
    } catch (const std::exception&) {
    }
    for (const auto& t : languages()) {
      try {
        return engine_for(model_of(t));
      } catch (const std::exception&) {
      }
    }
    throw Refusal("OCR の仕組みを用意できませんでした。");
  }

  // The English engine of one reading, started on first use (under g_engine_mutex).
  struct English {
    std::optional<std::string> model;
    bool tried = false;
    tess::Engine* engine = nullptr;
    tess::Engine* get() {
      if (!tried && model) {
        tried = true;
        try {
          engine = &engine_for(*model);
        } catch (const std::exception&) {
          engine = nullptr;  // read without the English engine
        }
      }
      return engine;
    }
  };

  // The Japanese items with the English engine's reading of the mostly-Latin ones: each such
  // line is read again by itself, and nothing else is.
  static std::vector<LineItem> with_english(std::vector<LineItem> items, const tess::Picture& image, English& english,
                                            Last& last) {
    const std::vector<Region> regions = _english_regions(items, image.width(), image.height());
    if (regions.empty() || !english.get()) return items;
    last.english = true;
    std::vector<LineItem> en_items;
    for (const Region& r : regions) {
      const tess::Picture line = tess::crop(image, r.left, r.top, r.width, r.height);
      for (LineItem& it : english.engine->recognize(line, true)) {
        it.top += r.top;
        it.left += r.left;
        it.right += r.left;
        en_items.push_back(std::move(it));
      }
    }
    return _merge_english(std::move(items), en_items);
  }

  static std::string recognize_big(const tess::Picture& picture, tess::Engine& main, int cap, double zoom,
                                   English& english) {
    const int w = picture.width(), h = picture.height();
    const BandPlan plan = plan_bands(w, h, cap, zoom);
    Last last;
    last.zoom = plan.zoom;
    last.bands = 0;
    set_last(last);
    tess::Picture resized;
    const tess::Picture* source = &picture;
    if (plan.width != w || plan.height != h) {
      resized = tess::scaled(picture, plan.width, plan.height);
      source = &resized;
    }
    std::vector<LineItem> kept;
    for (const Band& band : plan.bands) {
      ++last.bands;
      set_last(last);
      const tess::Picture piece = plan.bands.size() == 1 && band.height == source->height()
                                      ? tess::Picture()
                                      : tess::rows(*source, band.top, band.height);
      const tess::Picture& image = piece.pix() ? piece : *source;
      std::vector<LineItem> items = with_english(main.recognize(image), image, english, last);
      set_last(last);
      for (LineItem& it : items) {
        if (!_keep_in_band(band, it.top)) continue;
        it.top += band.top;
        kept.push_back(std::move(it));
      }
    }
    return join(_lines_in_order(std::move(kept)), "\n");
  }
};

}  // namespace
}  // namespace pennoak::ocr_win

extern "C" const void* pennoak_ocr_win_component() {
  static const pennoak::ocr_win::TesseractAdapter adapter;
  return static_cast<const pennoak::ocr_win::Adapter*>(&adapter);
}
