#pragma once
// One bridge request answered the way the page sees it: {"result": ...} or
// {"error": {"kind", "message"}}. Shared by the window and pennoak-bridge.
#include <string>
#include <string_view>

#include "bridge/api.h"

namespace pennoak::app {

// Far deeper than any request the page makes; deep enough nesting would overflow the stack
// of the recursive copies and dumps a request goes through.
inline constexpr int MAX_REQUEST_DEPTH = 100;

// True when no array or object in the JSON text nests deeper than `max_depth`. Looks at
// brackets outside strings only, so it is safe on any bytes.
bool nesting_within(std::string_view text, int max_depth = MAX_REQUEST_DEPTH);
// The JSON text parsed; on failure a discarded value and `problem` set to the protocol
// error's message (not JSON, or nested too deep).
bridge::json parse_request(std::string_view text, std::string& problem);

// `request` holds "op" and optionally "args" (a list) and "kwargs" (a record). Never throws.
bridge::json answer_call(bridge::Api& api, const bridge::json& request);
// The same for the request's JSON text; a text that is not a request answers a protocol error.
std::string answer_call_text(bridge::Api& api, const std::string& request);

}  // namespace pennoak::app
