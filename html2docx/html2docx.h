#pragma once
// Word export: the editor preview's HTML to a .docx file. The host loads this component on
// first use through `pennoak_html2docx_component()`, which returns a `Component`; the
// stand-alone command links it directly.
#include <string>
#include <string_view>

namespace pennoak::html2docx {

// Builds the document of `html` and writes it to `out_path`, replacing any file there in
// one step; `title` ("" for none) becomes the document's title. Returns `out_path`.
// Malformed HTML never fails. A refused save throws docx::SaveError (an FsError).
std::string convert(std::string_view html, const std::string& out_path, std::string_view title);

// The outcome of a conversion through the component interface.
struct Outcome {
  bool ok = false;
  bool permission_denied = false;  // the target may not be written (open elsewhere, read-only)
  std::string kind;                // the failure's kind ("FsError", "Refusal", ...)
  std::string text;                // the failure's text
};

// The interface the component hands out.
struct Component {
  // `convert` that never throws: failures come back in the outcome.
  Outcome (*convert)(const std::string& html, const std::string& out_path, const std::string& title);
};

}  // namespace pennoak::html2docx

extern "C" const void* pennoak_html2docx_component();
