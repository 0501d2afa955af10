// The version report for the page's help screen.
#include <fmt/format.h>

#include "bridge/ops.h"
#include "common/failure.h"
#include "shell/about.h"

namespace pennoak::bridge {
namespace {
std::string_view kind_of(const std::exception& e) {
  if (dynamic_cast<const Refusal*>(&e)) return "refusal";
  if (dynamic_cast<const FsError*>(&e)) return "os";
  return "internal";
}
}  // namespace

// Never fails: whatever goes wrong comes back as an error record the page can show.
json op_about(Api&, const Args&) {
  try {
    json info = shell::about_info();
    info["text"] = shell::about_text(info);
    return info;
  } catch (const std::exception& e) {
    return {{"error", fmt::format("{}: {}", kind_of(e), e.what())}};
  } catch (...) {
    return {{"error", "internal: 不明な失敗"}};
  }
}

}  // namespace pennoak::bridge
