// What another process left for us: alive.txt and the hand-off queue's items.
#include <cstdint>
#include <filesystem>

#include "common/files.h"
#include "fuzz/fuzz_input.h"
#include "instance/instance.h"

namespace in = pennoak::instance;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = pennoak::fuzz::text_of(data, size);
  (void)in::parse_alive(text);
  (void)in::is_queue_item(text);
  // One queue folder for the whole run: items are written, drained and gone each time.
  static const std::string queue = pennoak::files::make_temp_dir("pennoak-fuzz-queue-");
  try {
    pennoak::files::write_file(queue + "/1700000000000_0123abcd.txt", text);
    pennoak::files::write_file(queue + "/alive.txt", text);
    (void)in::drain_queue(queue);
    in::ReceiverChecks checks;  // no real processes or sockets behind the numbers read
    checks.now = [] { return 1700000000.0; };
    checks.alive = [](std::int64_t) { return true; };
    checks.responsive = [](std::int64_t, std::uint64_t) { return true; };
    (void)in::receiver(queue + "/alive.txt", checks);
  } catch (const std::exception&) {
  }
  return 0;
}
