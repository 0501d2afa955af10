// feedback.ini as administrators leave it: any bytes, sections, aliases, percent references.
#include <cstdint>

#include "feedback/feedback.h"
#include "fuzz/fuzz_input.h"

// Parses the bytes as a configuration and hands its values to the functions that interpret them.
// Results are dropped and no exception is caught, so one that escapes ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto cfg = pennoak::feedback::parse_config(pennoak::fuzz::text_of(data, size), "fuzz.ini");
  (void)pennoak::feedback::mail_method(cfg->get("mail_method"));
  (void)pennoak::feedback::yes_no(cfg->get("send_mail"), true);
  (void)pennoak::feedback::url_host(cfg->get("teams_url"));
  (void)pennoak::feedback::teams_shape(*cfg);
  (void)pennoak::feedback::save_dir(*cfg);
  return 0;
}
