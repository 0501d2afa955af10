#pragma once
// libcurl, shared by the mail and Teams routes.
#include <string>
#include <vector>

namespace pennoak::feedback::net {

// curl_global_init once per process, before the first handle.
void init();
// Removes every secret from a text meant for the user (a server may echo what it was sent).
std::string scrub(std::string text, const std::vector<std::string>& secrets);

}  // namespace pennoak::feedback::net
