// html2docx <input.html> <output.docx>: the Word export outside the application.
#include <cstdio>
#include <exception>

#include "common/files.h"
#include "html2docx/html2docx.h"

// The exit status is 2 when an argument is missing, 1 when reading or converting throws and 0 on
// success; failure messages go to stderr and the result to stdout.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("使い方: html2docx 入力.html 出力.docx\n", stderr);
    return 2;
  }
  try {
    const std::string html = pennoak::files::read_file(argv[1]);
    const std::string out = pennoak::html2docx::convert(html, argv[2], "");
    std::printf("書き出しました: %s\n", out.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "書き出せません: %s\n", e.what());
    return 1;
  }
}
