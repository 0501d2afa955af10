#pragma once
// PDF text as Markdown: the text layer page by page in the order it was written into the
// PDF, or, for a scan without text, the pages rendered and read by the OCR adapter. Only
// reads; never writes into the PDF.
//
// The component `pdf2md` exports `pennoak_pdf2md_component()`, returning `const Component*`.
// Failures meant for the user are Refusal with the message to show.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ocr_win/ocr_win.h"
#include "platform/texts.h"

namespace pennoak::pdf2md {

inline constexpr int MAX_PAGES = 500;      // most pages whose text layer is read
inline constexpr int OCR_MAX_PAGES = 100;  // most pages read by OCR
inline constexpr int MIN_CHARS = 16;       // fewer characters in all means no text layer
inline constexpr int OCR_DPI = 200;        // rendering resolution for OCR
// Most pixels of one page rendered for OCR (A1 at 200 dpi fits): a larger page is rendered
// at a lower resolution, so no page needs more than a few hundred megabytes.
inline constexpr double OCR_MAX_PIXELS = 32e6;
// Seconds of OCR for one document: pages that would start later are left out.
inline constexpr double OCR_MAX_SECONDS = 600;

inline constexpr std::string_view OCR_NOTE = texts::OCR_PDF_NOTE;

struct Page {
  int number = 0;    // counted from 1
  std::string text;  // cleaned
};

struct PageList {
  std::vector<Page> pages;
  int total = 0;     // pages in the document
  bool cut = false;  // total was above the limit that applied
  bool timed_out = false;  // OCR stopped at its time limit before the page limit
  bool stopped = false;    // the caller's stop was answered before the last page
};

// Asked between pages whether the caller wants the reading to end.
using StopCheck = std::function<bool()>;

// A rendered page: rows of `stride` bytes, top row first. Mode "BGR", "BGRA" or "BGRX".
struct Bitmap {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::string mode;
  const unsigned char* data = nullptr;
};

// The OCR adapter, or nullptr when it cannot be loaded.
using OcrImport = std::function<const ocr_win::Adapter*()>;
// Called after each page read by OCR: page number, pages to read, seconds the page took.
using OcrProgress = std::function<void(int page, int limit, double seconds)>;

class Component {
 public:
  virtual ~Component() = default;
  // The PDF library's name and version. Throws Refusal when it cannot be used.
  virtual std::string import_pdfium() const = 0;
  // Cleaned texts of pages 1 .. min(total, MAX_PAGES). Throws Refusal (the open message)
  // for a document that cannot be opened or needs a password. `stop` (may be empty) is asked
  // before each page; once it answers true, the pages read so far come back with `stopped`.
  virtual PageList load_pdf(const std::string& path, const StopCheck& stop = {}) const = 0;
  // The tab's Markdown, ending in one "\n". Without a text layer the pages are read by the
  // adapter from `import_ocr` (default: ocr_win beside this component); throws Refusal with
  // the scanned-document message when there is none or it cannot read Japanese.
  virtual std::string pdf_to_md(const std::string& path, const OcrImport& import_ocr = {},
                                const OcrProgress& progress = {}) const = 0;
  // Pages 1 .. min(total, OCR_MAX_PAGES) read by OCR, no page started after `max_seconds`;
  // a page that cannot be read carries a bracketed note as its text, a page rendered below
  // OCR_DPI to stay within OCR_MAX_PIXELS a note saying so.
  virtual PageList ocr_pages(const std::string& path, const ocr_win::Adapter& ocr, const OcrProgress& progress = {},
                             double max_seconds = OCR_MAX_SECONDS) const = 0;
  // Renders page `index` (from 0) at `dpi` and returns the bitmap's width and height.
  // Throws Refusal when the page cannot be rendered whole at that size.
  virtual std::pair<int, int> render_size(const std::string& path, int index, double dpi) const = 0;
};

// Line ends to "\n", no spaces or tabs before a line end, at most one blank line, trimmed.
std::string clean(std::string_view text);
// The Markdown of a page list (with the OCR note when given). `timed_out`: the cut line
// says the reading stopped at its time limit.
std::string to_markdown(const std::string& path, const std::vector<Page>& pages, int total, bool cut,
                        const std::optional<std::string>& ocr_note = std::nullopt, bool timed_out = false);
// The resolution a page of `width` × `height` points is rendered at for OCR: OCR_DPI, or
// less so that neither side exceeds `max_side` pixels nor the page OCR_MAX_PIXELS. 0 for a
// page without a usable size.
double ocr_dpi(double width, double height, int max_side);
// Writes a 24-bit BMP (negative height: top row first) in one piece and
// returns `path`. Throws Refusal "扱えない画像の形です: <mode>" for another mode, FsError
// when the file cannot be written.
std::string save_bmp(const Bitmap& bitmap, const std::string& path);
// The BMP file's bytes.
std::string bmp_bytes(const Bitmap& bitmap);
// ocr_win from the folder of this component; nullptr when it cannot be loaded.
const ocr_win::Adapter* import_ocr();

}  // namespace pennoak::pdf2md

extern "C" const void* pennoak_pdf2md_component();
