// PDF pages for searching: the text layer as the PDF component reads it; a scan is never
// read by OCR here.
#include <fmt/format.h>

#include "common/failure.h"
#include "common/text.h"
#include "grep/grep.h"
#include "common/components.h"
#include "pdf2md/pdf2md.h"

namespace pennoak::grep {

// Hits come in page order, at most `max` in all, with line numbers starting again at 1 on each
// page.
std::vector<PdfHit> grep_pdf(const std::string& path, Matcher& m, std::size_t max, std::string& note,
                             const std::function<bool()>& stop) {
  note.clear();
  const auto* pdf = components::import_as<pdf2md::Component>("pdf2md");
  const pdf2md::PageList list = pdf->load_pdf(path, stop);
  if (list.stopped) throw SearchStopped{};
  std::size_t chars = 0;
  for (const auto& p : list.pages) chars += text::count_code_points(p.text);
  // The count covers all pages together, so blank pages among written ones do not refuse the file.
  // FileSearch::run looks for this message's opening words to leave out its own prefix; change
  // both together.
  if (chars < static_cast<std::size_t>(pdf2md::MIN_CHARS)) throw Refusal("文字を持たない（スキャン）");
  if (list.cut) note = fmt::format("先頭 {} ページまで調べた", list.pages.size());
  std::vector<PdfHit> out;
  for (const auto& page : list.pages) {
    if (out.size() >= max) break;
    // `fixed` stays empty for valid UTF-8, so `body` then views the page's text without a copy.
    const std::string fixed = text::is_valid_utf8(page.text) ? std::string() : text::utf8_replace(page.text);
    const std::string_view body = fixed.empty() ? std::string_view(page.text) : std::string_view(fixed);
    std::size_t line_no = 0, start = 0;
    while (start <= body.size() && out.size() < max) {
      const std::size_t nl = body.find('\n', start);
      const std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
      ++line_no;
      if (!line.empty()) {
        ByteRanges ms = m.line_matches(line);
        if (!ms.empty()) out.push_back({page.number, line_no, std::string(line), std::move(ms)});
      }
      if (nl == std::string_view::npos) break;
      start = nl + 1;
    }
  }
  return out;
}

}  // namespace pennoak::grep
