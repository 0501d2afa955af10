/*
 * Turns one request into one answer record, with failures folded into an error record instead of
 * passed on. Text goes through a depth check and then the parser. A parsed request is checked for
 * its "op" and handed to Api::call, and what that throws is sorted into error kinds by type.
 * answer_call_text chains these steps and dumps the answer back to text.
 */
#include "app/bridge_call.h"

#include <fmt/format.h>

#include "common/failure.h"
#include "common/json_out.h"
#include "platform/dialogs.h"

namespace pennoak::app {
namespace {
bridge::json error_of(const char* kind, const std::string& message) {
  return {{"error", {{"kind", kind}, {"message", message}}}};
}
}  // namespace

bool nesting_within(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  // After a backslash the next byte is skipped, so the quote in "a\"[" does not end the string and
  // its bracket is not counted.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

bridge::json parse_request(std::string_view text, std::string& problem) {
  // The depth is checked on the raw text, before a nested value exists that would have to be
  // copied or destroyed.
  if (!nesting_within(text)) {
    problem = fmt::format("入れ子が深すぎます（{} 段まで）", MAX_REQUEST_DEPTH);
    return bridge::json(bridge::json::value_t::discarded);
  }
  bridge::json r = bridge::json::parse(text, nullptr, false);
  if (r.is_discarded()) problem = "JSON として読めません";
  return r;
}

bridge::json answer_call(bridge::Api& api, const bridge::json& request) {
  if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) return error_of("protocol", "op がありません");
  // Specific types are caught before std::exception, which would otherwise take them and report
  // "internal".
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
  std::string problem;
  const bridge::json r = parse_request(request, problem);
  const bridge::json answer = r.is_discarded() ? error_of("protocol", problem) : answer_call(api, r);
  return json_out::dump(answer);
}

}  // namespace pennoak::app
