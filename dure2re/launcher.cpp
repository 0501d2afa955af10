// Who started the program. On Windows the question was "did Explorer open a console for
// this process alone"; here the same case is a file manager, or a terminal emulator that
// runs the program directly (no shell in between), either of which closes the window when
// the process ends.
#include <unistd.h>

#include <array>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

#include "common/text.h"
#include "dure2re/console.h"

namespace pennoak::dure2re {
namespace {

struct ProcInfo {
  std::string name;
  long parent = 0;
};

// Name and parent from /proc/<pid>/stat ("pid (comm) state ppid ...").
std::optional<ProcInfo> proc_info(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/stat");
  std::string line;
  if (!f || !std::getline(f, line)) return std::nullopt;
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcInfo p;
  p.name = text::lower(line.substr(open + 1, close - open - 1));
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  rest >> state >> p.parent;
  return p;
}

constexpr std::array OWN_WINDOW_LAUNCHERS = {
    "nautilus", "nemo", "caja", "thunar", "dolphin", "pcmanfm", "pcmanfm-qt", "konqueror", "spacefm",
    "gnome-terminal-", "xterm", "uxterm", "konsole", "xfce4-terminal", "mate-terminal", "lxterminal",
    "qterminal", "tilix", "terminator", "kitty", "alacritty", "foot", "wezterm-gui", "urxvt", "st",
    "x-terminal-emul", "explorer.exe",
};

}  // namespace

// The launcher's name; "" when it cannot be determined; nullopt when the lookup itself fails.
std::optional<std::string> launcher_name() {
  auto self = proc_info("self");
  if (!self) return std::nullopt;
  long parent = self->parent;
  for (int step = 0; step < 5; ++step) {
    if (parent <= 0) return "";
    auto p = proc_info(std::to_string(parent));
    if (!p) return "";
    // A wrapper of the same name (a bootstrap parent) is stepped over.
    if (p->name != self->name) return p->name;
    parent = p->parent;
  }
  return "";
}

bool opened_own_console() {
  const auto name = launcher_name();
  if (!name) return false;
  if (name->empty()) return true;
  for (std::string_view l : OWN_WINDOW_LAUNCHERS)
    if (*name == l) return true;
  return false;
}

void pause_if_needed(std::ostream& out) {
  if (!opened_own_console()) return;
  out << "\n終了するには Enter を押してください..." << std::flush;
  std::string line;
  std::getline(std::cin, line);
}

}  // namespace pennoak::dure2re
