// The component over Poppler (poppler-cpp).
#include "pdf2md/pdf2md.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <poppler/cpp/poppler-document.h>
#include <poppler/cpp/poppler-global.h>
#include <poppler/cpp/poppler-image.h>
#include <poppler/cpp/poppler-page-renderer.h>
#include <poppler/cpp/poppler-page.h>
#include <poppler/cpp/poppler-version.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>

#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"

namespace pennoak::pdf2md {
namespace {

// Poppler reports problems through one process-wide function; each thread keeps the last
// message it caused, which becomes the open message's detail.
thread_local std::string t_last_error;

void keep_error(const std::string& message, void*) { t_last_error = message; }

// The handler is installed once for the whole process; threads arriving together wait until it is
// in place.
void route_poppler_errors() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(keep_error, nullptr); });
}

[[noreturn]] void cannot_open(const std::string& detail) {
  throw Refusal("PDF として開けませんでした。\n\n" + detail +
                "\n\nパスワードが掛かっているか、ファイルが壊れている可能性があります。");
}

// Returns a document that is unlocked and has at least one page, so callers need not check again.
// The kept message is cleared first, or a failure here could be explained with the text of an
// earlier one.
std::unique_ptr<poppler::document> open_document(const std::string& path) {
  route_poppler_errors();
  t_last_error.clear();
  if (!files::is_file(path)) cannot_open("ファイルが見つかりません: " + path);
  std::unique_ptr<poppler::document> doc(poppler::document::load_from_file(path));
  if (!doc) cannot_open(t_last_error.empty() ? "PDF の構造を読めませんでした" : t_last_error);
  // Asking a locked document for its pages crashes Poppler: check first.
  if (doc->is_locked()) cannot_open("パスワードが必要な文書です");
  if (doc->pages() <= 0) cannot_open(t_last_error.empty() ? "ページが 1 枚もありません" : t_last_error);
  return doc;
}

// A page that cannot be read gives empty text instead of an exception, so load_pdf still lists it
// under its own number.
std::string page_text(const poppler::document& doc, int index) {
  try {
    std::unique_ptr<poppler::page> p(doc.create_page(index));
    if (!p) return "";
    // The order the text was written in: a two-column page gives the left column, then the right.
    const poppler::byte_array bytes = p->text(poppler::rectf(), poppler::page::raw_order_layout).to_utf8();
    return clean(std::string_view(bytes.data(), bytes.size()));
  } catch (const std::exception&) {
    return "";
  }
}

// The page's size in points.
poppler::rectf page_box(const poppler::page& p) { return p.page_rect(poppler::crop_box); }

// Renders one page to BGR at `dpi` on white, annotations drawn. Poppler answers a bitmap it
// cannot allocate with a 1 × 1 image: anything smaller than asked for is a failure.
poppler::image render(const poppler::document& doc, int index, double dpi) {
  std::unique_ptr<poppler::page> p(doc.create_page(index));
  if (!p) throw Refusal("ページを開けませんでした");
  const poppler::rectf box = page_box(*p);
  // Zero is what ocr_dpi returns for an unusable size; written this way, the test also stops NaN.
  if (!(dpi > 0)) throw Refusal("ページの大きさを読めませんでした");
  poppler::page_renderer r;
  r.set_render_hint(poppler::page_renderer::antialiasing, true);
  r.set_render_hint(poppler::page_renderer::text_antialiasing, true);
  r.set_image_format(poppler::image::format_bgr24);
  t_last_error.clear();
  poppler::image img = r.render_page(p.get(), dpi, dpi);
  // A 595 × 842 point page at 144 dpi should give 1190 × 1684. Comparing short side with short and
  // long with long accepts 1684 × 1190, and 1189 × 1683 is within the allowed pixel, but 1188 ×
  // 1684 is refused.
  const double want_w = std::floor(box.width() * dpi / 72.0), want_h = std::floor(box.height() * dpi / 72.0);
  // A page turned by a quarter comes out with its sides swapped; a pixel of rounding is no loss.
  const auto short_of = [&](int w, int h) {
    return std::min<double>(w, h) + 1 < std::min(want_w, want_h) || std::max<double>(w, h) + 1 < std::max(want_w, want_h);
  };
  if (!img.is_valid() || short_of(img.width(), img.height()))
    throw Refusal(fmt::format("ページを描けませんでした（{:.0f}×{:.0f} ピクセルを頼んで {}×{} が返りました{}）", want_w,
                              want_h, img.is_valid() ? img.width() : 0, img.is_valid() ? img.height() : 0,
                              t_last_error.empty() ? "" : ": " + t_last_error));
  return img;
}

// A private folder for the page image, removed with everything in it at the end.
class TempFolder {
 public:
  TempFolder() : path_(files::make_temp_dir("pennoak_ocr_")) {}
  // Also runs when an exception leaves ocr_pages, so page images do not pile up.
  ~TempFolder() { files::remove_all_quietly(path_); }
  const std::string& path() const { return path_; }
 private:
  std::string path_;
};

// Holds no state: each operation opens its own document, and one shared instance serves all
// callers. pdf_to_md tries the embedded text through load_pdf first and turns to ocr_pages only
// when there is too little of it.
class PopplerComponent final : public Component {
 public:
  std::string import_pdfium() const override { return "Poppler " + poppler::version_string(); }

  PageList load_pdf(const std::string& path, const StopCheck& stop) const override {
    import_pdfium();
    const auto doc = open_document(path);
    PageList out;
    out.total = doc->pages();
    const int limit = std::min(out.total, MAX_PAGES);
    for (int i = 0; i < limit; ++i) {
      // Asked before each page, so a stop keeps the pages already read; an empty callback is
      // skipped.
      if (stop && stop()) {
        out.stopped = true;
        break;
      }
      out.pages.push_back({i + 1, page_text(*doc, i)});
    }
    out.cut = out.total > MAX_PAGES;
    return out;
  }

  std::string pdf_to_md(const std::string& path, const OcrImport& import, const OcrProgress& progress) const override {
    const PageList list = load_pdf(path, {});
    // Counts code points, not bytes: a Japanese character usually takes three bytes in UTF-8 and
    // would pass the threshold too early.
    std::size_t chars = 0;
    for (const Page& p : list.pages) chars += text::count_code_points(p.text);
    if (chars >= static_cast<std::size_t>(MIN_CHARS)) return to_markdown(path, list.pages, list.total, list.cut);
    const ocr_win::Adapter* ocr = nullptr;
    try {
      // A supplied import replaces the default loader. If either throws, OCR counts as absent and
      // the user gets the explanation below.
      ocr = import ? import() : import_ocr();
    } catch (const std::exception&) {
      ocr = nullptr;
    }
    if (!ocr || !ocr->available()) {
      const std::string reason = ocr ? ocr->unavailable_reason() : "文字認識の処理（ocr_win）がありません。";
      throw Refusal(fmt::format(
          "この PDF からは文字を取り出せませんでした。\n\n{}\n\n"
          "紙をスキャンしただけの PDF は、中身が画像なので文字が入っていません。\n"
          "文字にするには OCR（文字認識）が要りますが、{}\n\n"
          "次のどれかをお試しください。\n"
          "・Acrobat の「スキャンと OCR」でテキスト認識をかけてから開く\n"
          "・ブラウザや Acrobat で開いて、必要な範囲をコピーして貼り付ける",
          path, reason));
    }
    // The OCR pages replace the whole first list, including the few characters it may have held.
    const PageList read = ocr_pages(path, *ocr, progress, OCR_MAX_SECONDS);
    return to_markdown(path, read.pages, read.total, read.cut, std::string(OCR_NOTE), read.timed_out);
  }

  // A page that fails becomes a page whose text states the error, so the rest are still read.
  // Failing to open the document or create the folder does throw.
  PageList ocr_pages(const std::string& path, const ocr_win::Adapter& ocr, const OcrProgress& progress,
                     double max_seconds) const override {
    const auto doc = open_document(path);
    PageList out;
    out.total = doc->pages();
    const int limit = std::min(out.total, OCR_MAX_PAGES);
    const int cap = ocr.max_dimension();
    // Each run has its own page image, so two conversions at once never read each other's pages.
    const TempFolder folder;
    const std::string image = files::join(folder.path(), "pennoak_ocr.bmp");
    const auto began = std::chrono::steady_clock::now();
    const auto seconds_since = [](std::chrono::steady_clock::time_point t) {
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
    };
    for (int i = 0; i < limit; ++i) {
      // The first page is tried even with a limit of 0. Time is checked only between pages, so a
      // slow page can overrun the limit.
      if (i > 0 && seconds_since(began) >= max_seconds) {
        out.timed_out = true;
        break;
      }
      const auto started = std::chrono::steady_clock::now();
      std::string text, note;
      try {
        double dpi = 0;
        {
          std::unique_ptr<poppler::page> p(doc->create_page(i));
          if (p) {
            const poppler::rectf box = page_box(*p);
            dpi = ocr_dpi(box.width(), box.height(), cap);
          }
        }
        // The half-dot margin keeps a negligible reduction from being reported. The figure is
        // rounded down: 85.5 is shown as 85.
        if (dpi > 0 && dpi < OCR_DPI - 0.5)
          note = fmt::format("（このページは大きいため、{:.0f} dpi に下げて読み取りました）", std::floor(dpi));
        const poppler::image img = render(*doc, i, dpi);
        // The bitmap only borrows the pixels of img, which must stay alive through this call.
        // Every page overwrites the same file, so it has to be read before the next turn of the
        // loop.
        save_bmp({img.width(), img.height(), img.bytes_per_row(), "BGR",
                  reinterpret_cast<const unsigned char*>(img.const_data())},
                 image);
        text = ocr.image_to_text(image);
      } catch (const std::exception& e) {
        text = fmt::format("（このページは読み取れませんでした: {}）", e.what());
        note.clear();
      }
      text = clean(text);
      // With no text recognised the note stands alone, and to_markdown then does not report the
      // page as empty.
      if (!note.empty()) text = text.empty() ? note : note + "\n\n" + text;
      out.pages.push_back({i + 1, std::move(text)});
      // Reports the seconds this page took, not the running total.
      if (progress) progress(i + 1, limit, seconds_since(started));
    }
    out.cut = out.timed_out || out.total > OCR_MAX_PAGES;
    return out;
  }

  // The index starts at 0, unlike the page numbers in a PageList.
  std::pair<int, int> render_size(const std::string& path, int index, double dpi) const override {
    const auto doc = open_document(path);
    if (index < 0 || index >= doc->pages()) throw Refusal("ページがありません");
    const poppler::image img = render(*doc, index, dpi);
    return {img.width(), img.height()};
  }
};

}  // namespace

// The result is settled on the first call and kept, null included: a failed load is not tried
// again in this process.
const ocr_win::Adapter* import_ocr() {
  static const ocr_win::Adapter* const adapter = []() -> const ocr_win::Adapter* {
    Dl_info info{};
    // Looks up the file holding this very function, so ocr_win.so is sought beside it, whatever
    // the working directory.
    if (!::dladdr(reinterpret_cast<void*>(&pennoak_pdf2md_component), &info) || !info.dli_fname) return nullptr;
    const std::string path = files::join(files::parent(files::absolute(info.dli_fname)), "ocr_win.so");
    // RTLD_NOW makes unresolved symbols fail here instead of in the middle of a page. The handle
    // is not closed after success, because the adapter's code lives in that library.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    auto entry = reinterpret_cast<const void* (*)()>(::dlsym(handle, "pennoak_ocr_win_component"));
    try {
      return entry ? static_cast<const ocr_win::Adapter*>(entry()) : nullptr;
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return adapter;
}

}  // namespace pennoak::pdf2md

// The C name lets dlsym find it. The cast to Component before the pointer loses its type matters:
// callers cast the void pointer back to exactly that type. The instance is static, so callers must
// not delete it.
extern "C" const void* pennoak_pdf2md_component() {
  static const pennoak::pdf2md::PopplerComponent component;
  return static_cast<const pennoak::pdf2md::Component*>(&component);
}
