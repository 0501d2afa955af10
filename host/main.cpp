// pennoak: the editor window. Start-up steps, then the command line: a maintenance switch,
// a hand-over to the window that already runs, or the window itself.
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge_call.h"
#include "bridge/api.h"
#include "bridge/faq_ops.h"
#include "bridge/intake.h"
#include "common/files.h"
#include "common/app.h"
#include "host/close_guard.h"
#include "host/end_signals.h"
#include "host/message_boxes.h"
#include "host/startup.h"
#include "host/startup_events.h"
#include "host/window_geometry.h"
#include "instance/instance.h"
#include "instance/wake_socket.h"
#include "keep/recovery_store.h"
#include "platform/copy_window.h"
#include "platform/linux/web_window.h"
#include "platform/linux/window_capture.h"
#include "shell/about.h"
#include "shell/association.h"
#include "shell/install.h"
#include "startup_log/startup_log.h"
#include "platform/texts.h"

namespace {

using namespace pennoak;

// Message boxes before the window exists: GTK when a display can be opened, else stdout.
host::MessageBoxes& message_boxes() {
  static platform::GtkDialogs native;
  static host::MessageBoxes boxes = [] {
    try {
      platform::toolkit::load();
      return host::MessageBoxes(&native);
    } catch (...) {
      return host::MessageBoxes(nullptr);
    }
  }();
  return boxes;
}

// The maintenance switches, in the order they are tested; the first present decides.
// -1 when there is none.
int maintenance(const std::vector<std::string>& args) {
  auto has = [&](std::string_view s) { return std::find(args.begin(), args.end(), s) != args.end(); };
  if (has("--version") || has("-v"))
    return shell::version_info(message_boxes(), [](const std::string& text) {
      return platform::show_copyable(fmt::format("{} — バージョン情報", app::APP_NAME), text);
    });
  if (has("--register")) return shell::register_exe(message_boxes());
  if (has("--unregister")) return shell::unregister(message_boxes());
  if (const auto at = std::find(args.begin(), args.end(), "--install"); at != args.end()) {
    // The folder is the first argument after the switch that is not another switch.
    const auto folder = std::find_if(at + 1, args.end(), [](const std::string& a) { return !a.starts_with("-"); });
    return shell::install(message_boxes(), folder == args.end() ? "" : *folder);
  }
  return -1;
}

std::string file_names_joined(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& p : paths) out += (out.empty() ? "" : "、") + files::file_name(p);
  return out;
}

// The heartbeat starts before the window exists; every way out takes it down again, so no
// later launch hands its files to a process that is gone or going.
instance::Heartbeat* g_heartbeat = nullptr;

// What a window ended from outside still does: no more heartbeats, the log's last block
// and the CSV row (unless written already).
void last_words(const std::string& why) {
  if (g_heartbeat) g_heartbeat->stop_beating();
  auto& events = host::startup_events();
  events.event("終了", why);
  events.at_exit();
}

// Files handed to this window while it closed: a window of their own opens them.
void hand_on(const std::vector<std::string>& items, const std::string& program) {
  if (items.empty()) return;
  std::vector<std::string> paths;
  for (const auto& p : items)
    if (p.starts_with('/')) paths.push_back(p);  // as enqueued; nothing else may pass for a switch
  if (!instance::start_detached(program, paths))
    std::fprintf(stderr, "%s: 閉じる間に渡されたファイルを開く画面を起動できません: %s\n", program.c_str(), file_names_joined(paths).c_str());
}

[[noreturn]] void finish(int status) {
  if (g_heartbeat) g_heartbeat->stop_beating();
  host::startup_events().at_exit();
  // Worker threads of bridge calls and the heartbeat may still run: end without unwinding
  // objects they use.
  std::fflush(nullptr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  // The log's clocks start first, so that everything after is measured.
  auto* log = new startup_log::StartupLog();
  host::set_startup_events(std::unique_ptr<host::StartupEvents>(log));
  auto& events = host::startup_events();
  events.event(host::RUNTIME_READY_EVENT);
  // A window ended from outside, even while it is still starting, writes its log's last block
  // and its CSV row.
  host::on_end_signals([](int sig) { last_words(fmt::format("シグナル {} を受けて終了", sigabbrev_np(sig) ? sigabbrev_np(sig) : "?")); });
  host::Host h = host::start_up(argc, argv);
  shell::set_report_host(h);
  {
    startup_log::Settings s;
    s.app_title = std::string(app::APP_NAME);
    s.app_version = std::string(app::APP_VERSION);
    s.packaged = true;
    s.here = h.folders.here;
    s.bundle = h.folders.bundle;
    s.base_name = h.folders.base_name;
    s.enabled = h.config.log_enabled;
    s.log_dir = h.config.log_dir;
    s.keep_profile = h.config.keep_profile;
    s.profile_dir = h.profile_dir;
    s.content_path = h.viewer.path;
    s.config_state = h.config.state;
    s.self_path = h.folders.executable;
    // Names this run in the log, so that later blocks of two windows that write at once
    // can be told apart.
    s.extra.emplace_back("プロセスID", static_cast<long long>(::getpid()));
    log->configure(s);
  }
  events.note_profile_state();
  events.event("設定読込完了", h.config.state);
  const std::string queue = instance::queue_dir();
  const std::string alive = instance::alive_file(queue);

  std::vector<std::string> args(argv + 1, argv + argc);
  // "/" also starts a path here: only an argument that names nothing counts as a switch.
  for (const auto& a : args)
    if (!a.empty() && (a[0] == '-' || (a[0] == '/' && !files::exists(a)))) {
      events.suppress();
      break;
    }
  if (const int status = maintenance(args); status >= 0) finish(status);

  const std::vector<std::string>& paths = h.paths_to_open;
  static instance::Heartbeat heartbeat(alive);
  {
    // One launch at a time asks whether a window will take its files and, when none will,
    // becomes that window by writing the first heartbeat before letting the next one ask.
    instance::StartLock start_lock;
    const bool first = instance::acquire_single_instance();
    // Also asked when the lock was free: a window that started while an older one was
    // still closing runs without holding it.
    if (const auto r = instance::receiver(alive)) {
      // Items that could not be written would be lost: this launch then opens them itself.
      bool handed = true;
      if (paths.empty()) handed = instance::enqueue("", queue);
      for (const auto& p : paths)
        if (handed) handed = instance::enqueue(p, queue);
      if (handed) {
        events.suppress();
        instance::bring_to_front(*r);
        instance::signal_shell_ready();
        finish(0);
      }
    }
    if (!first) events.event("先行プロセスの画面が見つからないため単独で起動");
    // Items left by an earlier run are thrown away; while another window process still runs
    // (closing, or hung) they may be files just handed to it, which this window then opens.
    if (first) instance::clear_queue(queue);
    g_heartbeat = &heartbeat;
    heartbeat.start_beating();
  }
  try {
    platform::toolkit::load();
  } catch (const platform::ToolkitUnavailable& e) {
    finish(message_boxes().fail(fmt::format(
        "画面の部品（WebKitGTK）を読み込めませんでした。\n\n{}: {}\n\n実行ファイル: {}\n\n"
        "WebKitGTK 4.1 と GTK 3 が入っているか、画面（ディスプレイ）に接続できるかを確かめてください。\n"
        "入っている場合は、上の内容が原因を示しています。",
        e.kind(), e.what(), h.folders.executable)));
  }
  platform::toolkit::on_display_lost([] { last_words("画面（ディスプレイ）との接続が切れたため終了"); });
  events.note_toolkit_version(platform::toolkit::version());
  events.event("webview読み込み完了", platform::toolkit::version());

  if (!files::is_file(h.viewer.path))
    finish(message_boxes().fail(fmt::format(
        "ビューア本体が見つかりません。\n\n{}\n\nこのスクリプトと同じフォルダに\npennoak_page_v<数字>.html を置いてください。", h.viewer.path)));

  const std::string title = host::window_title(paths);

  std::optional<host::Extent> screen;
  if (const auto s = platform::toolkit::first_screen()) screen = host::Extent{s->first, s->second};
  const host::Extent size = host::window_size(screen);
  const auto at = host::window_position(h.config.window_x, h.config.window_y, screen, size);

  static host::CloseGuard guard;
  static std::unique_ptr<platform::WebWindow> window;
  static bridge::Api* api_ptr = nullptr;
  bridge::Services services;
  services.beat = [] { heartbeat.beat(true); };
  services.drain_queue = [queue] { return instance::drain_queue(queue); };
  services.report_unsaved = [](const std::vector<std::string>& names) {
    // Traced when the list changes, so a test of the real window can wait for its own edit.
    if (names != guard.unsaved_names()) {
      std::string list;
      for (const auto& n : names) list += (list.empty() ? "" : "\t") + n;
      host::trace_event("未保存タブ", list);
    }
    guard.report_unsaved(names);
  };
  services.log_from_page = [&events](const std::string& name, std::optional<double> ms, const std::string& detail) {
    return events.from_page(name, ms, detail);
  };
  services.log_event = [&events](const std::string& name, const std::string& detail) { events.event_written(name, detail); };
  services.page_path = h.viewer.path;
  services.config_state = h.config.state;
  static bridge::Api api(std::move(services), paths);
  api_ptr = &api;
  bridge::attach_faq(api);
  bridge::seed_faq();

  platform::WindowSpec spec;
  spec.title = title;
  spec.page_path = h.viewer.path;
  spec.width = size.width;
  spec.height = size.height;
  spec.min_width = host::WINDOW_MIN_WIDTH;
  spec.min_height = host::WINDOW_MIN_HEIGHT;
  if (at) spec.position = std::pair{at->x, at->y};
  spec.operations = api.names();
  // Small text files are read now, so the page has them before its first frame.
  spec.startup_value = bridge::quick_startup_text(api);
  const bool keep = h.config.keep_profile && !h.profile_dir.empty();
  spec.profile_dir = keep ? h.profile_dir : "";
  auto handler = [](const std::string& request) { return app::answer_call_text(*api_ptr, request); };
  std::string profile_detail = keep ? std::string(texts::PROFILE_EVENT_KEPT) + h.profile_dir : std::string(texts::PROFILE_EVENT_THROWAWAY);
  try {
    window = std::make_unique<platform::WebWindow>(spec, handler);
  } catch (const std::exception& e) {
    if (!keep) throw;
    events.note_interface("プロファイル保存を適用できません（" + std::string(e.what()) + "）");
    events.event("プロファイル保存を適用できず既定で起動", e.what());
    spec.profile_dir.clear();
    profile_detail = texts::PROFILE_EVENT_THROWAWAY;
    window = std::make_unique<platform::WebWindow>(spec, handler);
  }
  events.event("ウィンドウ生成完了", host::geometry_detail(size, at));
  api.services().dialogs = &window->dialogs();
  api.services().shell = &window->shell();
  static platform::WindowCapture capture(*window);
  api.services().capture = &capture;

  try {
    window->on_closing([] {
      auto& d = window->dialogs();
      const bool allow = guard.ask_close([&](const std::string& t, const std::string& q) { return d.confirm(t, q); },
                                         [&](const std::string& t, const std::string& q) { return d.native_yes_no(t, q); });
      if (allow) {
        heartbeat.stop_beating();
        keep::drop_window_copies();  // closing with unsaved tabs was agreed to: their copies go
      }
      return allow;
    });
    guard.watch_unsaved([](const std::string& script) { return window->evaluate(script, 3000); });
  } catch (...) {
    window->on_closing({});
  }
  heartbeat.set_window_source([] { return window->native_id(); });

  // The wake-up socket answers from the main loop: a ping proves the window is responsive.
  static instance::WakeServer wake;
  if (wake.open([] { window->present(); })) window->watch_fd(wake.fd(), [] { wake.handle_ready(); });

  events.set_target(file_names_joined(paths));
  window->on_dom_ready([&events](double origin) { events.page_loaded(origin); });
  window->on_closed([&events] { events.window_closed(); });

  events.event("GUI開始", profile_detail);
  try {
    window->run();
  } catch (const std::exception& e) {
    events.note_interface(fmt::format("GUI で例外: {}", typeid(e).name()));
    events.event("GUI で例外", fmt::format("{}: {}", typeid(e).name(), e.what()));
  }
  events.event("終了");
  events.flush(true);
  hand_on(instance::stop_receiving(heartbeat, queue), h.folders.executable);
  wake.close();
  finish(0);
}
