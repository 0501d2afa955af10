#pragma once
// The feedback component as a program of its own: its settings as it reads them, and a
// capture written to a file, for checking a machine's setup without the editor.
#include <ostream>
#include <string>
#include <vector>

namespace pennoak::feedback {

// `here` is the folder feedback.ini is looked for in. Returns the exit code.
int run(const std::vector<std::string>& args, std::ostream& out, const std::string& here);

}  // namespace pennoak::feedback
