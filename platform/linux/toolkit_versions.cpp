#include "platform/toolkit_versions.h"

#include <dlfcn.h>

namespace pennoak::platform {
namespace {

// Asks the library for its own run-time version: the one loaded in this process when there
// is one, else the one the loader would pick. Version queries need no initialised toolkit.
std::string library_version(const char* label, const char* soname, const char* prefix) {
  void* h = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL | RTLD_NOLOAD);
  if (!h) h = ::dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (!h) return std::string(label) + " 未検出";
  std::string out = label;
  const char* parts[] = {"major", "minor", "micro"};
  for (int i = 0; i < 3; ++i) {
    const std::string name = std::string(prefix) + parts[i] + "_version";
    auto fn = reinterpret_cast<unsigned (*)()>(::dlsym(h, name.c_str()));
    if (!fn) return std::string(label) + " 不明";
    out += (i ? "." : " ") + std::to_string(fn());
  }
  // Left loaded: unloading GTK is not supported.
  return out;
}

}  // namespace

std::string toolkit_versions() {
  return library_version("GTK", "libgtk-3.so.0", "gtk_get_") + ", " +
         library_version("WebKitGTK", "libwebkit2gtk-4.1.so.0", "webkit_get_");
}

}  // namespace pennoak::platform
