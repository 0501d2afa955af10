/*
 * Gathers the facts of the version report into one ordered JSON record and turns that record into
 * text for standard output or a window. about_info takes its start-up facts from a host handed
 * over earlier, or works them out itself, and adds probes of components, folders and the desktop
 * association. about_text reads nothing but the record, so the same record gives the same text.
 * The handed-over host and log source are shared under one mutex, so set them before the first
 * report that should show them.
 */
#include "shell/about.h"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "common/app.h"
#include "common/components.h"
#include "common/files.h"
#include "common/text.h"
#include "common/user_folders.h"
#include "host/startup_events.h"
#include "instance/instance.h"
#include "ocr_win/ocr_win.h"
#include "pdf2md/pdf2md.h"
#include "platform/process_facts.h"
#include "platform/toolkit_versions.h"
#include "shell/association.h"
#include "shell/install.h"
#include "platform/texts.h"

namespace pennoak::shell {
namespace {

using json = nlohmann::ordered_json;

// Guards the two values below. It is not recursive, so nothing called while it is held may come
// back to a setter on the same thread.
std::mutex g_mutex;
std::optional<host::Host> g_host;
std::function<std::string()> g_log_path;

// Returns a copy, so the caller reads it after the lock is released. The fallback result is not
// stored: each report without a handed-over host runs the start-up steps again, with the mutex
// held throughout.
host::Host report_host() {
  std::lock_guard lock(g_mutex);
  if (g_host) return *g_host;
  // No start-up handed over: the same steps again, with no files to open.
  std::string exe = app::folders().executable;
  char* argv[] = {exe.data(), nullptr};
  return host::start_up(1, argv);
}

// The source is copied under the lock and called after it is released, so a slow source holds up
// no setter and may even call one. An empty source falls back to the start-up events, and an
// exception from either gives "", the value for no log file.
std::string log_path() {
  std::function<std::string()> source;
  {
    std::lock_guard lock(g_mutex);
    source = g_log_path;
  }
  try {
    return source ? source() : host::startup_events().log_path();
  } catch (...) {
    return "";
  }
}

// Whether the log could be written into `folder`: it is a folder we may write, or it is
// missing and the nearest folder that exists above it is one (the log makes it).
bool log_folder_writable(const std::string& folder) {
  std::string at = folder;
  while (!at.empty()) {
    // Only the nearest existing ancestor is tested. For /a/b/c where just /a exists, the loop
    // climbs twice and checks /a. Making an entry in a folder takes both write and search
    // permission, hence both bits.
    if (files::exists(at)) return files::is_dir(at) && ::access(at.c_str(), W_OK | X_OK) == 0;
    const std::string up = files::parent(at);
    // A path that is its own parent would keep the loop going forever.
    if (up == at) break;
    at = up;
  }
  return false;
}

std::string first_line(std::string_view s) {
  const std::size_t nl = s.find('\n');
  // Without a line feed, nl is npos and substr takes the whole text.
  return std::string(s.substr(0, nl));
}

// Where a replacement copy of the component lies: beside the executable, else in BUNDLE.
std::string component_file(const app::Folders& f, std::string_view name) {
  const std::string file = std::string(name) + ".so";
  for (const auto& folder : {f.here, f.bundle}) {
    const std::string p = files::join(folder, file);
    if (files::is_file(p)) return p;
  }
  return "（内蔵/未配置）";
}

std::string usable(const components::Status& s) {
  return fmt::format("使えます（{}）", s.replacement.empty() ? "内蔵" : s.replacement);
}

std::string unusable(std::string_view name, const std::string& error) {
  // An empty load message falls back to the raw error, so the reason is not lost.
  std::string message = components::load_message(name, error);
  return "使えません: " + first_line(message.empty() ? error : message);
}

// A component that loads is usable; one that does not shows its message's first line.
std::string component_state(std::string_view name) {
  try {
    const auto s = components::status(name);
    return s.loads ? usable(s) : unusable(name, s.error);
  } catch (const std::exception& e) {
    return "使えません: " + first_line(e.what());
  }
}

// The PDF reader needs its component and the PDF library behind it.
std::string pdf_state() {
  try {
    const auto s = components::status("pdf2md");
    if (!s.loads) return unusable("pdf2md", s.error);
    // A component can load while the library behind it does not, so that is tried too; what it
    // throws becomes the unusable text below. The check above comes first because this pointer is
    // used without a test.
    components::import_as<pdf2md::Component>("pdf2md")->import_pdfium();
    return usable(s);
  } catch (const std::exception& e) {
    return "使えません: " + first_line(e.what());
  }
}

std::string ocr_state() {
  try {
    if (const auto* ocr = components::import_as<ocr_win::Adapter>("ocr_win")) return ocr->state();
    return unusable("ocr_win", components::status("ocr_win").error);
  } catch (const std::exception& e) {
    return "使えません: " + first_line(e.what());
  }
}

// The kernel ends each argument with a NUL. For "a\0b\0" the pieces start at 0 and 2, and i = 4
// ends the loop; an empty argument stays as "". If the file cannot be read or is empty, the
// executable's path stands in, so the array always has an entry.
json command_line(const std::string& exe) {
  json out = json::array();
  try {
    const std::string raw = files::read_file("/proc/self/cmdline", 1 << 20);
    std::size_t i = 0;
    while (i < raw.size()) {
      std::size_t z = raw.find('\0', i);
      if (z == std::string::npos) z = raw.size();
      // Arguments may be any bytes, but dumping a JSON string that is not valid UTF-8 throws.
      out.push_back(text::utf8_replace(raw.substr(i, z - i)));
      i = z + 1;
    }
  } catch (const std::exception&) {
  }
  if (out.empty()) out.push_back(exe);
  return out;
}

std::string current_dir() {
  std::string buf(4096, '\0');
  // The 4096 bytes include the terminating NUL; a longer path makes getcwd fail and gives "".
  if (!::getcwd(buf.data(), buf.size())) return "";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// A field of a record, null when it is missing (a record from elsewhere may lack any).
const json& field(const json& r, const char* key) {
  // Static because a reference to it is returned and must outlive the call.
  static const json none;
  if (!r.is_object()) return none;
  const auto it = r.find(key);
  return it == r.end() ? none : *it;
}

std::string str(const json& v) { return v.is_string() ? v.get<std::string>() : ""; }

}  // namespace

void set_report_host(const host::Host& h) {
  std::lock_guard lock(g_mutex);
  g_host = h;
}

void set_log_path_source(std::function<std::string()> source) {
  std::lock_guard lock(g_mutex);
  g_log_path = std::move(source);
}

json about_info() {
  const host::Host h = report_host();
  const app::Folders& f = h.folders;
  const bool single = single_file_build(f.here, f.bundle);
  const bool viewer_found = files::is_file(h.viewer.path);
  json r;
  r["app"] = app::APP_NAME;
  r["version"] = app::APP_VERSION;
  const bool packaged = user_folders::packaged(f.here);
  // The package test wins over the single-file one.
  r["kind"] = packaged ? "システムのパッケージ（" + f.here + " に一式）"
              : single ? std::string(texts::KIND_SINGLE)
                       : "実行ファイルと _internal フォルダ一式";
  r["frozen"] = true;
  r["exe"] = f.executable;
  r["exe_dir"] = f.here;
  r["bundle"] = f.bundle;
  r["viewer"] = h.viewer.path;
  r["viewer_note"] = viewer_found ? h.viewer.note : "見つかりません";
  r["viewer_found"] = viewer_found;
  r["viewer_unused"] = h.viewer.unused;
  for (const char* name : {"dure2re", "html2docx", "du2doro", "pdf2md", "ocr_win"}) r[name] = component_file(f, name);
  r["docx_state"] = component_state("html2docx");
  r["xlsx_state"] = component_state("du2doro");
  r["pdf_state"] = pdf_state();
  r["ocr_state"] = ocr_state();
  try {
    r["queue_dir"] = instance::queue_dir();
  } catch (const std::exception& e) {
    r["queue_dir"] = std::string("（わかりません: ") + e.what() + "）";
  }
  if (packaged) {
    r["install_dir"] = "（使いません: パッケージがそのままインストールです）";
  } else {
    const std::string d = default_install_dir();
    r["install_dir"] = d.empty() ? std::string("（ホームフォルダが分からないため、ありません）") : d;
  }
  r["config"] = h.config.state;
  // Holds this key's place: the record keeps insertion order, and "log" comes before "log_path"
  // although its value depends on that path.
  r["log"] = "";
  r["log_path"] = log_path();
  if (!h.config.log_enabled)
    r["log"] = "記録しない";
  else if (const std::string p = r["log_path"].get<std::string>(); !p.empty() && !log_folder_writable(files::parent(p)))
    r["log"] = "記録する設定ですが、記録先のフォルダに書き込めません";
  else
    r["log"] = "記録する";
  r["profile"] = h.config.keep_profile && !h.profile_dir.empty() ? "使い回す: " + h.profile_dir
                                                                  : std::string(texts::PROFILE_THROWAWAY);
  // The key exists only for a package; about_text leaves the block out when it is not an array.
  if (packaged) {
    using user_folders::Kind;
    const auto where = [](Kind k) {
      const std::string d = user_folders::xdg(k);
      return d.empty() ? std::string("（ホームフォルダが分からないため、ありません）") : d;
    };
    r["user_dirs"] = json::array({"設定: " + where(Kind::config), "FAQ・誤読辞書: " + where(Kind::data),
                                  "記録: " + where(Kind::state), "キャッシュ: " + where(Kind::cache)});
  }
  r["runtime"] = platform::facts::runtime_version() + ", " + platform::toolkit_versions();
  r["pid"] = static_cast<long long>(::getpid());
  r["cwd"] = current_dir();
  r["argv"] = command_line(f.executable);
  try {
    r["assoc"] = association_info();
  } catch (const std::exception&) {
    r["assoc"] = json{{"available", false}};
  }
  return r;
}

std::string about_text(const json& i) {
  std::vector<std::string> l;
  // A missing field or one that is not a string reads as "", so a partial record still gives a
  // report.
  auto get = [&](const char* key) { return str(field(i, key)); };
  // A block: an empty line, the heading, its lines.
  auto block = [&](std::string head, std::initializer_list<std::string> body) {
    l.push_back("");
    l.push_back(std::move(head));
    l.insert(l.end(), body);
  };
  l.push_back(fmt::format("{} v{}", get("app"), get("version")));
  block(fmt::format("■ いま動いている実行体（{}）", get("kind")), {get("exe")});
  block("■ 実行体のあるフォルダ", {get("exe_dir")});
  block(fmt::format("■ 表示に使っている HTML（{}）", get("viewer_note")), {get("viewer")});
  block("■ Excel 読み込み（dure2re）", {get("dure2re")});
  block("■ Word 書き出し（html2docx）", {get("docx_state")});
  block("■ Excel 書き出し（du2doro）", {get("xlsx_state")});
  block("■ PDF 読み込み（pdf2md）", {get("pdf_state")});
  block("■ スキャンした PDF の文字認識（ocr_win）", {get("ocr_state")});
  if (const json& unused = field(i, "viewer_unused"); unused.is_array() && !unused.empty()) {
    std::string names;
    for (const auto& n : unused) names += (names.empty() ? "" : "、") + str(n);
    block(std::string(texts::UNUSED_PAGES), {names, "（版番号が小さいので使われません。紛らわしいので消して構いません）"});
  }
  if (get("bundle") != get("exe_dir")) block("■ 内蔵ファイルの展開先", {get("bundle")});
  // Compared as JSON, so a null or missing value counts as false instead of throwing.
  if (const json& a = field(i, "assoc"); field(a, "available") == true) {
    const json& command = field(a, "command");
    block("■ .md をダブルクリックしたときに起動される設定",
          {std::string(texts::ASSOC_ENTRY_LABEL) + (field(a, "progid").is_string() ? str(field(a, "progid")) : "（未設定）"),
           "コマンド: " + (command.is_string() ? str(command) : "（未登録）")});
    // Goes straight into the list to extend the block just written, so it must come before the
    // next block call.
    if (command.is_string())
      l.push_back(field(a, "matches") == true ? "→ いま動いている実行体と一致しています。" : "→ いま動いている実行体とは別のものが登録されています。");
  }
  block("■ 受け渡しフォルダ", {get("queue_dir")});
  block("■ 既定の配置先（--install）", {get("install_dir")});
  block("■ 設定ファイル", {get("config")});
  if (const json& dirs = field(i, "user_dirs"); dirs.is_array()) {
    l.push_back("");
    l.push_back("■ 利用者ごとのファイルの置き場所");
    for (const auto& d : dirs) l.push_back(str(d));
  }
  block(std::string(texts::PROFILE_HEADING), {get("profile")});
  block(fmt::format("■ 起動時間の記録（{}）", get("log")), {get("log_path")});
  l.push_back("");
  // The pid is a number, which get would turn into ""; dump prints it.
  l.push_back(fmt::format("プロセスID: {} / {}", field(i, "pid").dump(), get("runtime")));
  std::string out;
  for (std::size_t k = 0; k < l.size(); ++k) out += (k ? "\n" : "") + l[k];
  return out;
}

std::string about_text() { return about_text(about_info()); }

bool write_std(const std::string& text) {
  // A closed reader must not end the process before the window shows the report.
  ::signal(SIGPIPE, SIG_IGN);
  const std::string all = text + "\n";
  // write may take only part of the bytes: if 10 of 25 go out, the next call starts at 10 with 15
  // left.
  for (std::size_t done = 0; done < all.size();) {
    const ssize_t put = ::write(1, all.data() + done, all.size() - done);
    if (put < 0 && errno == EINTR) continue;
    // Zero also ends the loop, since it would otherwise repeat without progress.
    if (put <= 0) return false;
    done += static_cast<std::size_t>(put);
  }
  return true;
}

int version_info(host::MessageBoxes& boxes, const std::function<bool(const std::string&)>& show_copyable) {
  const std::string text = about_text();
  // Written before the window opens, so a terminal has the report while the window is still up. An
  // incomplete write counts as not written.
  const bool written = write_std(text);
  bool shown = false;
  try {
    // An empty function or one that throws counts as not shown.
    shown = show_copyable && show_copyable(text);
  } catch (...) {
  }
  if (!shown && !written) boxes.info(text);
  return 0;
}

}  // namespace pennoak::shell
