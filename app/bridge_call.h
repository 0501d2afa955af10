#pragma once
// One bridge request answered the way the page sees it: {"result": ...} or
// {"error": {"kind", "message"}}. Shared by the window and pennoak-bridge.
#include "bridge/api.h"

namespace pennoak::app {

// `request` holds "op" and optionally "args" (a list) and "kwargs" (a record). Never throws.
bridge::json answer_call(bridge::Api& api, const bridge::json& request);
// The same for the request's JSON text; a text that is not a request answers a protocol error.
std::string answer_call_text(bridge::Api& api, const std::string& request);

}  // namespace pennoak::app
