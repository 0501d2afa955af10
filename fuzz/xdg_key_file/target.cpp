// mimeapps.list, mimeinfo.cache and desktop entries as other programs and users leave them.
#include <cstdint>
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "shell/key_file.h"

namespace kf = pennoak::shell::key_file;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(pennoak::fuzz::text_of(data, size));
  (void)kf::list(text, "Default Applications", "text/markdown");
  (void)kf::list(text, "MIME Cache", "text/markdown");
  const auto exec = kf::value(text, "Desktop Entry", "Exec");
  if (exec) (void)kf::exec_args(kf::unescape(*exec));

  // Our entry put first, then taken out again: it is gone and nothing else went with it.
  const std::string id = "Pennoaker.app.desktop";
  const auto before = kf::list(text, "Default Applications", "text/markdown");
  const std::string added = kf::edit_list(text, "Default Applications", "text/markdown", [&](std::vector<std::string>& l) {
    std::erase(l, id);
    l.insert(l.begin(), id);
  });
  const auto with = kf::list(added, "Default Applications", "text/markdown");
  if (with.empty() || with.front() != id) std::abort();
  const std::string removed =
      kf::edit_list(added, "Default Applications", "text/markdown", [&](std::vector<std::string>& l) { std::erase(l, id); });
  auto expect = before;
  std::erase(expect, id);
  if (kf::list(removed, "Default Applications", "text/markdown") != expect) std::abort();

  // Any path we quote reads back as itself.
  if (const auto q = kf::exec_quote(text)) {
    const auto args = kf::exec_args(kf::unescape(*q));
    if (args.size() != 1 || args.front() != text) std::abort();
  }
  return 0;
}
