#include "common/failure.h"

#include <cstring>

namespace pennoak {

// Out-of-line destructors anchor the type information in one place, so a failure thrown
// inside a loaded component is caught by its type in the host.
Refusal::~Refusal() = default;
FsError::~FsError() = default;
ArgumentError::~ArgumentError() = default;

FsError FsError::from_errno(int err, const std::string& path) {
  char buf[256];
  const char* text = strerror_r(err, buf, sizeof buf);
  return FsError(std::string(text) + ": '" + path + "'");
}

}  // namespace pennoak
