#pragma once
// Runs a call on a fresh worker thread and stops waiting after a time limit. The worker is
// not stopped: it finishes in the background and its result is dropped.
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/call_context.h"
#include "common/failure.h"

namespace pennoak::bridge {

// Runs `func` on a new thread; waits at most `timeout_s` seconds (no limit when nullopt).
// A failure of `func` is raised again here; a time-out is a Refusal:
// "{label}が終わりませんでした（{limit} 秒待ちました）。"
template <class F>
auto ocr_thread(F func, std::optional<double> timeout_s, const std::string& label = "") -> decltype(func()) {
  using R = decltype(func());
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(func));
  std::future<R> result = task->get_future();
  std::thread([task, call = current_call] {
    current_call = call;
    (*task)();
  }).detach();
  if (timeout_s) {
    const auto limit = std::chrono::duration<double>(*timeout_s);
    if (result.wait_for(limit) != std::future_status::ready)
      throw Refusal(fmt::format("{}が終わりませんでした（{:g} 秒待ちました）。", label.empty() ? "処理" : label, *timeout_s));
  }
  return result.get();
}

}  // namespace pennoak::bridge
