#pragma once
// The optional components: shared libraries loaded on first use, so the window comes up
// even when one of them, or the library behind it, is missing.
//
// A component `<name>` is the file `<name>.so`; a copy in HERE wins over the built-in copy
// in BUNDLE. It exports `extern "C" const void* pennoak_<name>_component()`, which returns
// its interface (declared in the component's own header). Once loaded it stays loaded.
#include <string>
#include <string_view>
#include <vector>

namespace pennoak::components {

// The names in the order the version report lists them.
inline constexpr std::string_view NAMES[] = {"dure2re", "pdf2md", "ocr_win", "html2docx", "du2doro", "faq", "feedback"};

// The component's interface, or nullptr for the components whose absence is silent
// (ocr_win, faq). The others throw Refusal with their own message, the load failure's text
// in it.
const void* import_component(std::string_view name);

template <class T>
const T* import_as(std::string_view name) {
  return static_cast<const T*>(import_component(name));
}

// For the version report: where a replacement copy lies, and whether the component loads.
struct Status {
  std::string name;
  std::string replacement;  // path of the copy in HERE, or ""
  bool loads = false;
  std::string error;        // the load failure's text
};
Status status(std::string_view name);

// The message a component that cannot be loaded reports, with `error` in it; "" for the
// components whose absence is silent.
std::string load_message(std::string_view name, const std::string& error);

}  // namespace pennoak::components
