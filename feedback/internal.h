#pragma once
// Shared between the feedback component's files; not part of its interface.
#include "feedback/feedback.h"

namespace pennoak::feedback {

struct Identity {
  std::string app, version, screen;
  Pairs extra;
};
Identity identity();
Hooks hooks();

std::string app_name_of(const Config& cfg);
std::string app_version_of(const Config& cfg);
std::vector<std::string> labels();
// The report's application and version part, as the subject's default template shows them.
std::string app_and_version(const json& payload);

// A payload field as text: strings with malformed UTF-8 and NUL made visible as U+FFFD,
// anything that is not a string as "".
std::string field(const json& payload, std::string_view key);
std::string rstrip(std::string_view s);
// The local time by strftime's format.
std::string local_time(const char* format);
// Creates or truncates a regular file (never through a link) and writes and syncs every
// byte; "" on success, else the system's text (a cut-short file is removed).
std::string write_all(const std::string& path, std::string_view bytes);

}  // namespace pennoak::feedback
