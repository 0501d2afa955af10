#pragma once
// The three kinds of failure. Bridge operations turn the first two into records; anything
// else makes the page's call fail.
#include <stdexcept>
#include <string>

namespace pennoak {

// A failure meant for the user: what() is the final Japanese message.
class Refusal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~Refusal() override;
};

// A file-system failure: what() is the system's text with the path concerned.
class FsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~FsError() override;
  // From errno after a failed call on `path`: "<strerror>: '<path>'".
  static FsError from_errno(int err, const std::string& path);
};

// A caller passed an argument of the wrong type or number (page script, console).
class ArgumentError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  ~ArgumentError() override;
};

}  // namespace pennoak
