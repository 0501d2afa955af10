// pdf2md: writes a PDF's text as Markdown (UTF-8, "\n" line ends).
#include <fmt/format.h>

#include <cstdio>
#include <exception>
#include <string>

#include "common/files.h"
#include "common/text.h"
#include "pdf2md/pdf2md.h"

int main(int argc, char** argv) {
  using namespace pennoak;
  if (argc < 2) {
    fmt::print("使い方: pdf2md <PDF ファイル> [出力先 .md（省略時は PDF と同じ名前の .md）]\n");
    return 1;
  }
  const std::string pdf = argv[1];
  std::string out = argc > 2 ? argv[2] : "";
  if (out.empty()) {
    const std::string ext = files::extension(pdf);
    out = pdf.substr(0, pdf.size() - ext.size()) + ".md";
  }
  try {
    const auto* component = static_cast<const pdf2md::Component*>(pennoak_pdf2md_component());
    const std::string md = component->pdf_to_md(pdf, {}, [](int page, int limit, double seconds) {
      fmt::print(stderr, "文字認識 {}/{} ページ（{:.1f} 秒）\n", page, limit, seconds);
    });
    files::write_file(out, md);
    fmt::print("書き出しました: {}（{} 文字）\n", out, text::count_code_points(md));
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
  return 0;
}
