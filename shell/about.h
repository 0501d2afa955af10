#pragma once
// The version and diagnostics report: which copy of the program runs, which editor page it
// shows, which components load, which program the desktop starts for a .md file, and the
// folders and settings in force. `about_info` gives the record, `about_text` the text that
// `--version` prints and shows and the page's help screen shows. Each part is worked out on
// its own, so one that fails (a component that does not load, an unreadable association)
// shows as such and the rest of the report still comes.
#include <nlohmann/json.hpp>

#include <functional>
#include <string>

#include "host/startup.h"
#include "host/message_boxes.h"

namespace pennoak::shell {

// What the start-up steps fixed, handed over once by the program that ran them. Without it
// the report works the steps out again from the running executable.
void set_report_host(const host::Host& h);
// The start-up log's file ("" when there is none), asked each time the report is made.
void set_log_path_source(std::function<std::string()> source);

// The version record, fields in the documented order.
nlohmann::ordered_json about_info();
// The report text of a version record (lines joined by "\n", no final line end).
std::string about_text(const nlohmann::ordered_json& info);
std::string about_text();

// `--version`: the report on standard output (UTF-8, LF, one final LF) and in the copy
// window until it is closed; when the window cannot be shown and nothing could be written,
// in the information box. 0.
int version_info(host::MessageBoxes& boxes, const std::function<bool(const std::string&)>& show_copyable);
// Writes the text and a final line feed to standard output; whether all of it was written.
bool write_std(const std::string& text);

}  // namespace pennoak::shell
