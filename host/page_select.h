#pragma once
// Which editor page the window shows: the highest version beside the executable or built
// in, the copy beside winning a tie.
#include <cstdint>
#include <string>
#include <vector>

namespace pennoak::host {

struct PageFile {
  std::uint64_t major = 0, minor = 0;
  std::string path;
  std::string name;
};

struct Viewer {
  std::string path;                 // VIEWER
  std::string note;                 // VIEWER_NOTE
  std::vector<std::string> unused;  // VIEWER_UNUSED: names beside that lost
};

// "pennoak_page_v<major>[(.|_)<minor>].html", any letter case; nullopt-like false otherwise.
bool parse_page_name(const std::string& name, PageFile& out);
// The matching files of one folder, highest version first (stable for equal versions);
// empty for a missing or unreadable folder.
std::vector<PageFile> viewer_list(const std::string& folder);
Viewer choose_viewer(const std::string& here, const std::string& bundle);
// "画面 v{major}.{minor}" of the chosen page, "" when its name does not match.
std::string viewer_label(const std::string& viewer_path);

}  // namespace pennoak::host
