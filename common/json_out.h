#pragma once
// A fast JSON writer for the bridge's answers: a tab can carry hundreds of megabytes of
// text, and the general serializer escapes character by character. Invalid UTF-8 in
// strings becomes U+FFFD.
#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>

namespace pennoak::json_out {

// Receives the text in pieces of about a megabyte, so a huge answer never sits in memory
// twice.
using Sink = std::function<void(std::string_view)>;

void write(const nlohmann::ordered_json& value, const Sink& sink);
std::string dump(const nlohmann::ordered_json& value);

}  // namespace pennoak::json_out
