// pennoak-bridge: the host's start-up without a window, serving the bridge operations as
// JSON lines on standard input and output. Command-line files are what `startup` returns.
//
//   → {"id": 1, "op": "open_paths", "args": [["/tmp/a.md"]], "kwargs": {}}
//   ← {"id": 1, "result": ...}   or   {"id": 1, "error": {"kind": "...", "message": "..."}}
//   ← {"dialog": {"id": 7, "call": 1, "kind": "confirm", ...}}   → {"answer_to": 7, "answer": true}
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/bridge_call.h"
#include "common/call_context.h"
#include "bridge/faq_ops.h"
#include "common/calls_in_flight.h"
#include "host/startup.h"
#include "instance/instance.h"
#include "platform/linux/desktop_shell.h"
#include "platform/linux/screen_capture.h"
#include "shell/about.h"
#include "tools/pennoak-bridge/relay.h"

using pennoak::bridge::json;

namespace {

json error_of(const char* kind, const std::string& message) {
  return {{"kind", kind}, {"message", message}};
}

// The protocol gets standard input and output to itself: they move to descriptors that
// children do not inherit, and 0 and 1 become /dev/null, so no program we start and no
// library that prints can read our requests or write into our answers.
std::pair<FILE*, FILE*> take_protocol_streams() {
  std::fflush(stdout);
  int in = fcntl(0, F_DUPFD_CLOEXEC, 3);
  const int out = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (out < 0) {
    std::perror("pennoak-bridge: standard output");
    std::exit(2);
  }
  if (in < 0) in = open("/dev/null", O_RDONLY | O_CLOEXEC);  // no input: end of input at once
  const int null = open("/dev/null", O_RDWR);
  for (int fd : {0, 1})
    if (null >= 0 && null != fd) dup2(null, fd);
  if (null > 1) close(null);
  return {fdopen(in, "r"), fdopen(out, "w")};
}

}  // namespace

int main(int argc, char** argv) {
  pennoak::host::Host host = pennoak::host::start_up(argc, argv);
  pennoak::shell::set_report_host(host);  // what `about` reports
  const auto [in, out] = take_protocol_streams();

  pennoak::tools::Wire wire(out);
  pennoak::tools::RelayDialogs dialogs(wire);
  pennoak::platform::DesktopShell shell;
  pennoak::bridge::Services services;
  services.dialogs = &dialogs;
  services.shell = &shell;
  // No window here: a window capture takes the display, as one without a window would.
  pennoak::platform::ScreenCapture capture;
  services.capture = &capture;
  services.page_path = host.viewer.path;
  services.config_state = host.config.state;
  // Files handed over by later launches reach `poll` as they would in the window. There is no
  // window to keep alive, so no heartbeat is written.
  const std::string queue = pennoak::instance::queue_dir();
  services.drain_queue = [queue] { return pennoak::instance::drain_queue(queue); };
  pennoak::bridge::Api api(std::move(services), host.paths_to_open);
  // As the window does before it shows the page.
  pennoak::bridge::attach_faq(api);
  pennoak::bridge::seed_faq();

  pennoak::CallsInFlight calls;
  char* raw = nullptr;
  std::size_t capacity = 0;
  ssize_t got;
  while ((got = getline(&raw, &capacity, in)) >= 0) {
    std::string_view line(raw, static_cast<std::size_t>(got));
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.empty() || line == "\r") continue;
    std::string problem;
    json request = pennoak::app::parse_request(line, problem);
    if (request.is_discarded() || !request.is_object()) {
      wire.send({{"id", nullptr}, {"error", error_of("protocol", problem.empty() ? "JSON の記録ではありません" : problem)}});
      continue;
    }
    if (request.contains("answer_to")) {
      if (!wire.answer(request))
        wire.send({{"id", nullptr}, {"error", error_of("protocol", "その問いかけは待っていません: " + request["answer_to"].dump())}});
      continue;
    }
    const json id = request.value("id", json(nullptr));
    if (!request.contains("op") || !request["op"].is_string()) {
      wire.send({{"id", id}, {"error", error_of("protocol", "op がありません")}});
      continue;
    }
    const bool started = calls.start([&wire, &api, request = std::move(request), id] {
      pennoak::bridge::current_call = id.is_number_integer() ? id.get<long long>() : 0;
      json response = {{"id", id}};
      json answer = pennoak::app::answer_call(api, request);
      for (auto& [key, value] : answer.items()) response[key] = std::move(value);  // no copy of a big tab
      wire.send(response);
    });
    if (!started)
      wire.send({{"id", id},
                 {"error", error_of("protocol", "呼び出しが多すぎます（同時に動かせるのは " + std::to_string(calls.limit()) +
                                                    " 件までです）。先の呼び出しが終わってから送ってください")}});
  }
  std::free(raw);
  // End of input: questions can no longer be answered; finish the running calls.
  wire.close();
  calls.wait_idle();
  return 0;
}
