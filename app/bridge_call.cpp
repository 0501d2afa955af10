#include "app/bridge_call.h"

#include "common/failure.h"
#include "common/json_out.h"
#include "platform/dialogs.h"

namespace pennoak::app {
namespace {
bridge::json error_of(const char* kind, const std::string& message) {
  return {{"error", {{"kind", kind}, {"message", message}}}};
}
}  // namespace

bridge::json answer_call(bridge::Api& api, const bridge::json& request) {
  if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) return error_of("protocol", "op がありません");
  try {
    bridge::json answer = bridge::json::object();
    // Moved, not copied: a result can carry a tab of hundreds of megabytes.
    answer["result"] = api.call(request["op"].get<std::string>(), request.value("args", bridge::json(nullptr)),
                                request.value("kwargs", bridge::json(nullptr)));
    return answer;
  } catch (const Refusal& e) {
    return error_of("refusal", e.what());
  } catch (const FsError& e) {
    return error_of("os", e.what());
  } catch (const platform::DialogUnavailable& e) {
    return error_of("dialog", e.what());
  } catch (const ArgumentError& e) {
    return error_of("argument", e.what());
  } catch (const std::exception& e) {
    return error_of("internal", e.what());
  }
}

std::string answer_call_text(bridge::Api& api, const std::string& request) {
  const bridge::json r = bridge::json::parse(request, nullptr, false);
  const bridge::json answer = r.is_discarded() ? error_of("protocol", "JSON として読めません") : answer_call(api, r);
  return json_out::dump(answer);
}

}  // namespace pennoak::app
