// feedback: the inquiry settings of this installation, or a test capture.
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "common/files.h"
#include "feedback/console.h"

// Passes the arguments and the running executable's directory, or "." if /proc cannot be read, to
// run, whose result is the exit status; an escaping std::exception is printed to stderr and gives
// 1.
int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  const std::string here = ec ? "." : exe.parent_path().string();
  try {
    return pennoak::feedback::run(args, std::cout, here);
  } catch (const std::exception& e) {
    std::cerr << "feedback: 予期しないエラーで終了しました: " << e.what() << std::endl;
    return 1;
  }
}
