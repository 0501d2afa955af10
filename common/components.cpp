/*
 * Loads components as shared libraries by name and caches each interface pointer for the rest of
 * the run. A request goes through the cache to the loader; a failure comes back as text, which is
 * wrapped in the message for the user or, for a component without a message, turned into a null
 * pointer. The status report takes the same path, so asking for it really loads the component.
 */
#include "common/components.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

#include "common/failure.h"
#include "common/files.h"
#include "common/app.h"

namespace pennoak::components {
namespace {

struct Loaded {
  const void* api = nullptr;
  std::string error;
};

std::mutex g_mutex;
std::map<std::string, Loaded, std::less<>> g_loaded;

Loaded load(std::string_view name) {
  const auto& f = app::folders();
  const std::string file = std::string(name) + ".so";
  const std::string beside = files::join(f.here, file);
  const std::string built_in = files::join(f.bundle, file);
  // The choice rests on the file's presence alone: a copy beside the program that fails to load is
  // not followed by a try of the built-in one.
  const std::string path = files::is_file(beside) ? beside : built_in;
  Loaded r;
  // RTLD_NOW resolves functions here, so a missing one shows as a load error instead of ending the
  // program at a later call.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* e = ::dlerror();
    r.error = e ? e : path + ": cannot open shared object file";
    return r;
  }
  const std::string symbol = "pennoak_" + std::string(name) + "_component";
  auto entry = reinterpret_cast<const void* (*)()>(::dlsym(handle, symbol.c_str()));
  if (!entry) {
    const char* e = ::dlerror();
    r.error = e ? e : path + ": " + symbol + " is missing";
    return r;
  }
  try {
    r.api = entry();
    if (!r.api) r.error = path + ": " + symbol + " returned nothing";
  } catch (const std::exception& e) {
    r.error = e.what();
  }
  return r;
}

Loaded load_once(std::string_view name) {
  // Held through the whole load, so two threads cannot load one component twice. An entry function
  // must therefore not ask for a component itself.
  std::lock_guard lock(g_mutex);
  auto it = g_loaded.find(name);
  if (it == g_loaded.end() || !it->second.api) {
    // A failed load is tried again on the next use: the user may drop the file in meanwhile.
    it = g_loaded.insert_or_assign(std::string(name), load(name)).first;
  }
  // Returned as a copy, since another thread may replace a failed entry once the lock is gone.
  return it->second;
}

}  // namespace

std::string load_message(std::string_view name, const std::string& error) {
  if (name == "dure2re")
    return "変換処理（dure2re）を読み込めません。\n\n" + error +
           "\n\ndure2re をこのアプリと同じフォルダに置くか、\nビルド時に同じフォルダへ入れて作り直してください。";
  if (name == "pdf2md")
    return "PDF の読み込み処理を読み込めません。\n\n" + error +
           "\n\nPDF ライブラリ（Poppler）が入っていない可能性があります。次のコマンドで入れられます。\n"
           "sudo apt-get install libpoppler-cpp0v5\n\n"
           "ソースから動かしているときは、pdf2md.so をこのアプリと同じフォルダに置いてください。";
  if (name == "html2docx")
    return "Word 書き出しの処理を読み込めません。\n\n" + error +
           "\n\nWord 文書を作るライブラリ（libzip・pugixml）が入っていない可能性があります。次のコマンドで入れられます。\n"
           "sudo apt-get install libzip4 libpugixml1v5\n\n"
           "html2docx.so をこのアプリと同じフォルダに置いても使えます。";
  if (name == "du2doro")
    return "Excel 書き出しの処理を読み込めません。\n\n" + error +
           "\n\nブックを扱うライブラリ（libzip・pugixml）が入っていない可能性があります。次のコマンドで入れられます。\n"
           "sudo apt-get install libzip4 libpugixml1v5\n\n"
           "du2doro.so をこのアプリと同じフォルダに置いても使えます。";
  if (name == "feedback")
    return "問合せの処理（feedback）を読み込めません。\n\n" + error +
           "\n\nfeedback と feedback.ini を、このアプリと\n同じフォルダに置いてください。";
  return "";
}

const void* import_component(std::string_view name) {
  const Loaded l = load_once(name);
  if (l.api) return l.api;
  const std::string message = load_message(name, l.error);
  // An empty message marks a component whose absence is silent.
  if (message.empty()) return nullptr;
  throw Refusal(message);
}

Status status(std::string_view name) {
  Status s;
  s.name = std::string(name);
  const std::string beside = files::join(app::folders().here, s.name + ".so");
  if (files::is_file(beside)) s.replacement = beside;
  const Loaded l = load_once(name);
  s.loads = l.api != nullptr;
  s.error = l.error;
  return s;
}

}  // namespace pennoak::components
