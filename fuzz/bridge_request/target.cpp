// Request lines from the page or a driver, any bytes: parsing, dispatch and argument checks.
// Only operations that neither write files, start programs nor ask the user are run.
#include <cstdint>
#include <set>
#include <stdexcept>

#include "app/bridge_call.h"
#include "fuzz/fuzz_input.h"

namespace b = pennoak::bridge;
namespace p = pennoak::platform;

namespace {

// Feeds one input line through the bridge's dispatcher and traps if the answer is not valid JSON.
// The line is parsed once here so that harmless() can read its operation name, then passed on
// unparsed to answer_call_text. One Api serves the whole run, so state it holds carries over
// between inputs. Its dialogs either throw DialogUnavailable or return no path, so nothing waits
// for a user.
struct NoDialogs final : p::Dialogs {
  bool confirm(const std::string&, const std::string&) override { throw p::DialogUnavailable("fuzz"); }
  bool native_yes_no(const std::string&, const std::string&) override { throw p::DialogUnavailable("fuzz"); }
  std::string native_yes_no_cancel(const std::string&, const std::string&) override { throw p::DialogUnavailable("fuzz"); }
  p::Paths open_files(const p::FileDialog&) override { return std::nullopt; }
  p::Paths save_file(const p::FileDialog&) override { return std::nullopt; }
  p::Paths pick_folder(const p::FileDialog&) override { return std::nullopt; }
  void show_message(bool, const std::string&, const std::string&) override {}
};

// The dialogs object is static because Services keeps only its address; constructed before the
// Api, it is also destroyed after it.
b::Api& api() {
  static NoDialogs dialogs;
  static b::Api instance = [] {
    b::Services s;
    s.dialogs = &dialogs;
    s.drain_queue = [] { return std::vector<std::string>{}; };
    return b::Api(std::move(s), {});
  }();
  return instance;
}

bool harmless(const b::json& request) {
  static const std::set<std::string> safe = {"log", "exists", "image_data_uri", "poll", "open_bytes", "grep_progress"};
  // Requests without a usable operation name pass, so the dispatcher's own argument checks are
  // exercised.
  if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) return true;
  const std::string op = request["op"].get<std::string>();
  if (safe.count(op)) return true;
  // A registered operation missing from the safe set is held back, so a new one is not run until
  // it is listed there.
  for (const auto& o : b::operations())
    if (o.name == op) return false;
  return true;  // unknown names only fail
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string line(pennoak::fuzz::text_of(data, size));
  std::string problem;
  const b::json request = pennoak::app::parse_request(line, problem);
  if (!request.is_discarded() && !harmless(request)) return 0;
  const std::string answer = pennoak::app::answer_call_text(api(), line);
  if (!b::json::accept(answer)) __builtin_trap();  // every answer is one JSON record
  return 0;
}
