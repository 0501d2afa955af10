#pragma once
// The du2doro console program: options first become a plain record, then run.
#include <optional>
#include <string>
#include <vector>

namespace pennoak::du2doro {

struct Options {
  bool help = false;
  bool version = false;
  std::string mode = "add";
  std::optional<std::string> book, sheet, output;
  bool with_diff = false;
  std::optional<std::string> markdown;  // the first existing file among the plain arguments
};

Options parse_options(const std::vector<std::string>& args);
// Runs the program; returns the exit code. Output goes to `out`, failures to `err`.
int run_console(const std::vector<std::string>& args, std::string& out, std::string& err);

}  // namespace pennoak::du2doro
