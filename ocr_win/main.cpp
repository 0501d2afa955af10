// ocr_win: prints the state of text recognition; given an image (and a scale), its text and
// how it was read.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "ocr_win/ocr_win.h"

int main(int argc, char** argv) {
  using pennoak::ocr_win::Adapter;
  const auto* ocr = static_cast<const Adapter*>(pennoak_ocr_win_component());
  fmt::print("状態: {}\n", ocr->state());
  if (argc < 2) return 0;
  double scale = ocr->image_scale();
  if (argc > 2) {
    char* end = nullptr;
    scale = std::strtod(argv[2], &end);
    if (end == argv[2] || *end || !(scale > 0)) {
      fmt::print(stderr, "拡大率は正の数で指定してください: {}\n", argv[2]);
      return 1;
    }
  }
  try {
    const std::string text = ocr->image_to_text(argv[1], std::nullopt, scale);
    const auto last = ocr->last();
    fmt::print("{}\n", text);
    fmt::print("使った読み方: 拡大 {:g} 倍・{} 本に切り分け・英語エンジン{}\n", last.zoom, last.bands,
               last.english ? "併用" : "なし");
  } catch (const std::exception& e) {
    fmt::print(stderr, "{}\n", e.what());
    return 1;
  }
  return 0;
}
