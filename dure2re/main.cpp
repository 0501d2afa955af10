// dure2re: workbooks to one Markdown file per sheet.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "dure2re/console.h"

int main(int argc, char** argv) {
  using namespace pennoak::dure2re;
  // argv[0], the program's own name, is left out, so run sees only the user's arguments.
  std::vector<std::string> args(argv + 1, argv + argc);
  int code = 1;
  try {
    code = run(args, std::cout);
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "dure2re: 予期しないエラーで終了しました: " << e.what() << std::endl;
    code = 1;
  }
  // Reached after a caught exception too, so the message can be read.
  pause_if_needed(std::cout);
  return code;
}
