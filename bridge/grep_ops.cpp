// The folder search's bridge operations.
#include <chrono>

#include "bridge/intake.h"
#include "bridge/ops.h"
#include "bridge/pdf_tabs.h"
#include "common/files.h"
#include "common/text.h"
#include "common/user_folders.h"
#include "grep/grep.h"
#include "common/app.h"
#include "host/settings.h"

namespace pennoak::bridge {
namespace {

// The extension list of the settings file, read once, as the host reads its settings.
const std::vector<std::string>& grep_exts() {
  // A function-local static is initialised once, even when two threads arrive together. A changed
  // settings file is therefore noticed only after a restart.
  static const std::vector<std::string> exts = [] {
    const auto& f = app::folders();
    try {
      return host::load_config(files::join(user_folders::for_program(f.here, user_folders::Kind::config), f.base_name + ".ini")).grep_exts;
    } catch (const user_folders::NoHome&) {
      return host::Config().grep_exts;  // no settings file to read
    }
  }();
  return exts;
}

// Follows script-like truth: 0, null, "", [] and {} are off. A non-empty string is on whatever it
// says, so "false" counts as true.
bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
  return false;
}

// On unless the page passes the boolean false.
bool recursive_of(const json& opts) {
  // Not the same rule as truthy: a missing key, null or even 0 leaves the search recursive.
  const auto it = opts.find("recursive");
  return !(it != opts.end() && it->is_boolean() && !it->get<bool>());
}

// The returned function refers to `api`, so it must not be kept longer than the Api object lives.
grep::LogEvent log_for(Api& api) {
  return [&api](const std::string& name, const std::string& detail) { ocr_log(api, name, detail); };
}

}  // namespace

json op_grep(Api& api, const Args& a) {
  // Taken before the arguments are read, so the reported time covers the whole operation and not
  // just the search.
  const auto started = std::chrono::steady_clock::now();
  const std::string folder = local_path(a.str(0));
  const std::string pattern = a.str(1);
  const json& opts = a.object(2);
  json r;
  try {
    grep::GrepOptions o;
    o.match_case = truthy(opts.value("case", json(false)));
    o.regex = truthy(opts.value("regex", json(false)));
    o.recursive = recursive_of(opts);
    o.exts = grep_exts();
    o.log = log_for(api);
    r = grep::grep_folder(folder, pattern, o);
  } catch (const std::exception& e) {
    // Error texts can contain file names in bytes that are not UTF-8. They are replaced before the
    // text enters a record that goes to the page.
    return json{{"ok", false}, {"message", "検索に失敗しました: " + text::utf8_replace(e.what())}};
  }
  // Only a successful result gets a time. value() falls back to false when "ok" is missing, so
  // such a record is passed on unchanged.
  if (r.value("ok", false))
    r["ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  return r;
}

json op_grep_estimate(Api&, const Args& a) {
  const std::string folder = local_path(a.str(0));
  const json& opts = a.object(1);
  try {
    // Uses the same recursion rule and extension list as op_grep, so the estimate describes the
    // files that a search with the same options would cover.
    return grep::grep_estimate(folder, recursive_of(opts), grep_exts());
  } catch (const std::exception& e) {
    return json{{"ok", false}, {"message", text::utf8_replace(e.what())}};
  }
}

json op_grep_progress(Api&, const Args&) {
  return grep::grep_progress_record(grep::grep_progress_snapshot(), grep::wall_seconds());
}

// "ok" says that the request was taken; whether there was a search to cancel is told by "running".
json op_grep_cancel(Api&, const Args&) { return json{{"ok", true}, {"running", grep::grep_cancel()}}; }

json op_grep_ocr_open(Api& api, const Args& a) {
  std::string path;
  try {
    const std::string given = local_path(a.str(0));
    // An empty argument becomes ".", the current directory, which then fails the file test below
    // and is reported as not found.
    path = files::absolute(given.empty() ? "." : given);
    if (!files::is_file(path) || files::is_dir(path))
      return json{{"docs", json::array()}, {"errors", json::array({"ファイルが見つかりません: " + text::utf8_replace(path)})}};
    grep::GrepOcr ocr("", {}, log_for(api));
    // Success and failure have the same shape, with both "docs" and "errors" present, so the page
    // can read either list without checking first.
    return json{{"docs", grep::grep_ocr_payloads(path, ocr)}, {"errors", json::array()}};
  } catch (const std::exception& e) {
    return json{{"docs", json::array()}, {"errors", json::array({text::utf8_replace(e.what())})}};
  }
}

}  // namespace pennoak::bridge
