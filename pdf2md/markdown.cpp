/*
 * Turns page text into one Markdown document and works out the resolution for rendering a page for
 * OCR. Text goes through clean page by page before to_markdown joins the pages under a heading and
 * source notes; ocr_dpi is separate arithmetic on page sizes. No state is shared.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/files.h"
#include "common/text.h"
#include "pdf2md/pdf2md.h"

namespace pennoak::pdf2md {

std::string clean(std::string_view in) {
  std::string s;
  s.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '\r') {
      s += '\n';
      if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
    } else if (c == '\f') {
      s += '\n';
    } else {
      s += c;
    }
  }
  // Spaces and tabs before a line end go; then three or more line ends become two.
  std::string tight;
  tight.reserve(s.size());
  for (const char c : s) {
    // Trimming comes before the counting below, so a line holding only spaces counts as empty:
    // "a\n \n\nb" becomes "a\n\n\nb" here and "a\n\nb" after the next pass.
    if (c == '\n')
      while (!tight.empty() && (tight.back() == ' ' || tight.back() == '\t')) tight.pop_back();
    tight += c;
  }
  std::string out;
  out.reserve(tight.size());
  std::size_t newlines = 0;
  for (const char c : tight) {
    newlines = c == '\n' ? newlines + 1 : 0;
    if (newlines <= 2) out += c;
  }
  return text::trim(text::utf8_replace(out));
}

std::string to_markdown(const std::string& path, const std::vector<Page>& pages, int total, bool cut,
                        const std::optional<std::string>& ocr_note, bool timed_out) {
  const std::string name = files::file_name(path);
  std::string md = fmt::format("# {}\n\n> 出典: {}（{}ページ）\n", files::stem(name), name, total);
  md += ocr_note ? "> " + *ocr_note + "\n" : std::string("> PDF から取り出した本文です。表・図・書式は残りません。\n");
  // Tested before cut, because ocr_pages sets both flags when time runs out.
  if (timed_out)
    md += fmt::format("> 文字認識に時間がかかるため、{} ページまでで読み取りをやめました。\n", pages.size());
  else if (cut)
    md += fmt::format("> ページが多いため、{} ページまでを取り出しました。\n", pages.size());
  md += "\n";
  for (const Page& p : pages)
    md += fmt::format("## ページ {}\n\n{}\n\n", p.number, p.text.empty() ? "（このページには文字がありません）" : p.text);
  while (!md.empty() && (md.back() == '\n' || md.back() == ' ' || md.back() == '\t' || md.back() == '\r')) md.pop_back();
  return md + "\n";
}

// Sizes are in points, 72 to the inch. Returns 0 for a size that is not positive and finite (NaN
// included), which render refuses.
double ocr_dpi(double width, double height, int max_side) {
  if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height) || max_side < 1) return 0;
  double dpi = OCR_DPI;
  const double longer = std::max(width, height);
  // An 842-point side under a max_side of 1000 allows at most about 85.5 dpi.
  if (longer / 72.0 * dpi > max_side) dpi = max_side * 72.0 / longer;
  // Pixels grow with the square of the dpi, hence the square root in the correction.
  const double pixels = width / 72.0 * dpi * (height / 72.0 * dpi);
  // A hair below the cap, so rounding the sides up never goes over it.
  if (pixels > OCR_MAX_PIXELS) dpi *= std::sqrt(OCR_MAX_PIXELS / pixels) * 0.999;
  return dpi;
}

}  // namespace pennoak::pdf2md
