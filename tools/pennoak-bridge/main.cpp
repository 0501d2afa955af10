// pennoak-bridge: the host's start-up without a window, serving the bridge operations as
// JSON lines on standard input and output. Command-line files are what `startup` returns.
//
//   → {"id": 1, "op": "open_paths", "args": [["/tmp/a.md"]], "kwargs": {}}
//   ← {"id": 1, "result": ...}   or   {"id": 1, "error": {"kind": "...", "message": "..."}}
//   ← {"dialog": {"id": 7, "call": 1, "kind": "confirm", ...}}   → {"answer_to": 7, "answer": true}
#include <atomic>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/bridge_call.h"
#include "bridge/call_context.h"
#include "host/startup.h"
#include "instance/instance.h"
#include "platform/linux/desktop_shell.h"
#include "tools/pennoak-bridge/relay.h"

using pennoak::bridge::json;

namespace {

json error_of(const char* kind, const std::string& message) {
  return {{"kind", kind}, {"message", message}};
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  pennoak::host::Host host = pennoak::host::start_up(argc, argv);

  pennoak::tools::Wire wire;
  pennoak::tools::RelayDialogs dialogs(wire);
  pennoak::platform::DesktopShell shell;
  pennoak::bridge::Services services;
  services.dialogs = &dialogs;
  services.shell = &shell;
  // Files handed over by later launches reach `poll` as they would in the window. There is no
  // window to keep alive, so no heartbeat is written.
  const std::string queue = pennoak::instance::queue_dir();
  services.drain_queue = [queue] { return pennoak::instance::drain_queue(queue); };
  pennoak::bridge::Api api(std::move(services), host.paths_to_open);

  std::mutex mutex;
  std::condition_variable cv;
  int running = 0;

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty() || line == "\r") continue;
    json request = json::parse(line, nullptr, false);
    if (request.is_discarded() || !request.is_object()) {
      wire.send({{"id", nullptr}, {"error", error_of("protocol", "JSON の行として読めません")}});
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
    {
      std::lock_guard lock(mutex);
      ++running;
    }
    std::thread([&, request = std::move(request), id] {
      pennoak::bridge::current_call = id.is_number_integer() ? id.get<long long>() : 0;
      json response = {{"id", id}};
      json answer = pennoak::app::answer_call(api, request);
      for (auto& [key, value] : answer.items()) response[key] = std::move(value);  // no copy of a big tab
      wire.send(response);
      std::lock_guard lock(mutex);
      --running;
      cv.notify_all();
    }).detach();
  }
  // End of input: questions can no longer be answered; finish the running calls.
  wire.close();
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return running == 0; });
  return 0;
}
