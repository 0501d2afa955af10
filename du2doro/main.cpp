/*
 * Runs the console code on the arguments, prints its output, flushed ahead of the errors, and
 * returns its code.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "du2doro/console.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string out, err;
  const int code = pennoak::du2doro::run_console(args, out, err);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(err.data(), 1, err.size(), stderr);
  return code;
}
