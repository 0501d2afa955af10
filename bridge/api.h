#pragma once
// The bridge object the page talks to. Each operation is one row of the table in api.cpp:
// name, parameters with their defaults, handler. Dispatch, the names injected into the page
// and pennoak-bridge all come from those rows. No GTK here: the window and the headless
// bridge hand in their dialogs and shell through Services.
#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture.h"
#include "platform/dialogs.h"
#include "platform/shell.h"

namespace pennoak::bridge {

using json = nlohmann::ordered_json;

// What the host gives the bridge. Every hook may be left empty.
struct Services {
  platform::Dialogs* dialogs = nullptr;
  platform::Shell* shell = nullptr;
  std::function<void()> beat;                                   // heartbeat, from the page
  std::function<std::vector<std::string>()> drain_queue;        // hand-off queue entries
  std::function<void(const std::vector<std::string>&)> report_unsaved;
  // Start-up log: a page event (answers "ok") and a host event.
  std::function<std::string(const std::string&, std::optional<double>, const std::string&)> log_from_page;
  std::function<void(const std::string&, const std::string&)> log_event;
  // Pictures of the window and the screen for reports; none without a display.
  platform::Capture* capture = nullptr;
  // The editor page in use and the state of the host's settings file, for reports.
  std::string page_path;
  std::string config_state;
};

// The arguments of one call, in parameter order, defaults filled in. The accessors check
// types and throw ArgumentError naming the parameter.
class Args {
 public:
  Args(std::string_view op, std::vector<std::string_view> names, std::vector<json> values)
      : op_(op), names_(std::move(names)), values_(std::move(values)) {}
  const json& at(std::size_t i) const { return values_.at(i); }
  bool given(std::size_t i) const { return !values_.at(i).is_null(); }
  std::string str(std::size_t i) const;                     // a string; null counts as ""
  std::vector<std::string> str_list(std::size_t i) const;   // a list of strings, or one string
  std::optional<double> number(std::size_t i) const;        // null gives nullopt
  const json& object(std::size_t i) const;                  // a record (null gives an empty one)
  [[noreturn]] void wrong(std::size_t i, std::string_view expected) const;

 private:
  std::string_view op_;
  std::vector<std::string_view> names_;
  std::vector<json> values_;
};

class Api;
using Handler = std::function<json(Api&, const Args&)>;

struct Param {
  std::string_view name;
  std::optional<json> fallback;  // nullopt: the argument must be given
};

struct Operation {
  std::string name;
  std::vector<Param> params;
  Handler handler;
  bool any_args = false;  // takes whatever it is given (placeholders)
};

// Every operation of the table, in table order.
const std::vector<Operation>& operations();

class Api {
 public:
  Api(Services services, std::vector<std::string> startup_paths);

  // Runs one operation. `args` is a list of positional values, `kwargs` a record by name
  // (either may be null). Throws ArgumentError for an unknown name or bad arguments;
  // refusals and file-system failures the operation does not turn into records pass on.
  json call(std::string_view op, const json& args, const json& kwargs = nullptr);

  // Names the page may call (no leading underscore), the FAQ's included.
  std::vector<std::string> names() const;
  // Adds an operation at start (the FAQ component attaches its own).
  void add_operation(Operation op);
  // Whether an operation of that name is there, placeholders aside.
  bool defines(std::string_view name);

  Services& services() { return services_; }
  platform::Dialogs& dialogs();
  platform::Shell& shell();
  // The command-line paths for the first startup call; empties the list.
  std::vector<std::string> take_startup_paths();
  // The same, only when `wanted` accepts the list as it stands; otherwise it stays.
  std::optional<std::vector<std::string>> take_startup_paths_if(const std::function<bool(const std::vector<std::string>&)>& wanted);
  // Puts taken paths back in front of the list, for the next take.
  void give_back_startup_paths(std::vector<std::string> paths);
  // The start-up tabs made before the page loaded: the answer of the first startup call.
  void keep_startup_tabs(json tabs);
  std::optional<json> take_startup_tabs();

 private:
  Services services_;
  std::mutex mutex_;
  std::vector<std::string> startup_paths_;
  std::optional<json> startup_tabs_;
  std::vector<Operation> extra_;
};

}  // namespace pennoak::bridge
