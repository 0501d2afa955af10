// pdf2md: writes a PDF's text as Markdown (UTF-8, "\n" line ends).
#include <fmt/format.h>
#include <sys/stat.h>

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
  // A PDF named like its output (x.md, or the same path twice) would be written over.
  struct stat in {}, to {};
  if (::stat(pdf.c_str(), &in) == 0 && ::stat(out.c_str(), &to) == 0 && in.st_dev == to.st_dev && in.st_ino == to.st_ino) {
    fmt::print(stderr, "出力先が PDF そのものです。別の出力先を指定してください: {}\n", out);
    return 1;
  }
  try {
    const auto* component = static_cast<const pdf2md::Component*>(pennoak_pdf2md_component());
    const std::string md = component->pdf_to_md(pdf, {}, [](int page, int limit, double seconds) {
      fmt::print(stderr, "文字認識 {}/{} ページ（{:.1f} 秒）\n", page, limit, seconds);
    });
    files::write_file_atomic(out, md);  // a full disk must not cut the previous output short
    fmt::print("書き出しました: {}（{} 文字）\n", out, text::count_code_points(md));
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
  return 0;
}
