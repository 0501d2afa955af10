#pragma once
// The questions and file dialogs bridge operations show while the window exists.
// Implementations: the GTK window (platform/linux) and the scripted relay of pennoak-bridge.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pennoak::platform {

// The dialog cannot be shown (no window yet, no display, the toolkit refused).
class DialogUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct FileDialog {
  std::string title;
  std::string directory;             // start folder, "" for the toolkit's choice
  std::string name;                  // suggested file name (save)
  std::vector<std::string> filters;  // "Description (*.a;*.b)", first preselected
  bool multiple = false;             // open: several files may be chosen
};

using Paths = std::optional<std::vector<std::string>>;  // nullopt: cancelled

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // The toolkit's two-button confirmation on the application window.
  virtual bool confirm(const std::string& title, const std::string& message) = 0;
  // A plain top-most yes/no box with no owner window.
  virtual bool native_yes_no(const std::string& title, const std::string& message) = 0;
  // A plain top-most yes/no/cancel box: "yes", "no" or "cancel".
  virtual std::string native_yes_no_cancel(const std::string& title, const std::string& message) = 0;
  virtual Paths open_files(const FileDialog& d) = 0;
  virtual Paths save_file(const FileDialog& d) = 0;
  virtual Paths pick_folder(const FileDialog& d) = 0;
  // An information or error box; returns when the user closed it.
  virtual void show_message(bool error, const std::string& title, const std::string& message) = 0;
};

}  // namespace pennoak::platform
