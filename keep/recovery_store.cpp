/*
 * Keeps one file per owner and tab, and lets a later process find, take over or delete those whose
 * owner has stopped running. put() writes a JSON header line and then the text; orphan() and
 * parse_recovery() read it back through parse_header(), which wants the recorded length to match
 * what follows the line. The file name from file_for() carries the ownership: drop_all() matches
 * its prefix, orphan() reads the owner from it, and take() changes the owner by renaming. Listing,
 * taking, discarding and pruning all go through orphan(), which turns away copies of this window
 * and of running ones.
 */
#include "keep/recovery_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/failure.h"
#include "common/files.h"
#include "instance/instance.h"
#include "platform/process_facts.h"

namespace pennoak::keep {
namespace {

using json = nlohmann::json;

constexpr std::string_view SUFFIX = ".rec";
constexpr std::size_t HEADER_LIMIT = 64 * 1024;
// Two readings of one process's start time differ by the clocks' rounding; a new process
// that was given the same pid started later than this.
constexpr double SAME_START_MS = 2000;

// Turns a tab into a file name part of 1 to 40 characters without slashes or dots, so "a/b.c"
// becomes "a_b_c" and the file stays inside the folder.
std::string safe_tab(std::string_view tab) {
  std::string out;
  for (char c : tab.substr(0, 40))
    out += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return out.empty() ? "_" : out;
}

std::string header_of(const RecoveryEntry& e) {
  const json j = {{"pennoak_recovery", 1}, {"pid", e.owner.pid},   {"start_ms", e.owner.start_ms},
                  {"tab", e.tab},          {"path", e.path},       {"name", e.name},
                  {"encoding", e.encoding}, {"time", e.time},      {"bytes", e.bytes}};
  // A path may hold bytes that are not UTF-8, on which dump() throws by default; here they become
  // U+FFFD and the copy is still written. Newlines inside strings are escaped, so the header stays
  // one line.
  return j.dump(-1, ' ', false, json::error_handler_t::replace);
}

template <class T>
T field(const json& j, const char* key, T fallback) {
  // A missing key and a value of the wrong type both give the fallback, so a damaged minor field
  // does not cost the user the text.
  const auto it = j.find(key);
  if (it == j.end()) return fallback;
  try {
    return it->get<T>();
  } catch (const json::exception&) {
    return fallback;
  }
}

// The entry a header line describes, when the text after it is `body` bytes long as it says.
std::optional<RecoveryEntry> parse_header(std::string_view line, std::uint64_t body) {
  // With exceptions off, bad JSON gives a discarded value, which is_object() turns down.
  const json j = json::parse(line, nullptr, false);
  if (!j.is_object() || field<int>(j, "pennoak_recovery", 0) != 1) return std::nullopt;
  RecoveryEntry e;
  e.owner = {field<std::int64_t>(j, "pid", 0), field<std::int64_t>(j, "start_ms", 0)};
  e.tab = field<std::string>(j, "tab", "");
  e.path = field<std::string>(j, "path", "");
  e.name = field<std::string>(j, "name", "");
  e.encoding = field<std::string>(j, "encoding", "utf-8");
  e.time = field<double>(j, "time", 0);
  // The fallback is a length no body has, so a header without "bytes" is rejected by the
  // comparison below.
  e.bytes = field<std::uint64_t>(j, "bytes", UINT64_MAX);
  if (e.bytes != body) return std::nullopt;
  return e;
}

std::string home() {
  if (const char* h = std::getenv("HOME"); h && *h == '/') return h;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "";
}

}  // namespace

Owner this_window() {
  const double start = platform::facts::process_start_ms(0).value_or(0);
  return {static_cast<std::int64_t>(::getpid()), static_cast<std::int64_t>(std::llround(start))};
}

bool owner_running(const Owner& owner) {
  if (owner.pid <= 0 || !instance::process_alive(owner.pid)) return false;
  const auto start = platform::facts::process_start_ms(static_cast<int>(owner.pid));
  // An unknown start time counts as running, which leaves the copy alone. With a recorded start of
  // 100000, a reading of 101500 is the same process and 103000 is a new one under a reused pid.
  return !start || std::fabs(*start - static_cast<double>(owner.start_ms)) <= SAME_START_MS;
}

std::optional<std::string> recovery_dir(std::string* why) {
  const auto refuse = [&](std::string reason) -> std::optional<std::string> {
    if (why) *why = std::move(reason);
    return std::nullopt;
  };
  std::string base;
  if (const char* s = std::getenv("XDG_STATE_HOME"); s && *s == '/') base = s;
  else if (const std::string h = home(); !h.empty()) base = h + "/.local/state";
  else return refuse("ホームフォルダがわかりません");
  const std::string dir = base + "/pennoak/recovery";
  if (instance::private_folder(dir)) return dir;
  struct stat st {};
  // lstat looks at the last path component itself; stat would follow a link and hide it from the
  // next test.
  if (::lstat(dir.c_str(), &st) != 0) return refuse(fmt::format("フォルダを作れません: {}", std::strerror(errno)));
  if (S_ISLNK(st.st_mode)) return refuse("フォルダの場所がリンクになっています");
  if (!S_ISDIR(st.st_mode)) return refuse("フォルダの場所にフォルダでないもの（ファイルなど）があります");
  if (st.st_uid != ::getuid()) return refuse("ほかの人のフォルダになっています");
  // The user's own folder that others may enter (made by hand, or under a loose umask): closed
  // to them, on the folder opened without following a link.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  bool closed = false;
  if (fd >= 0) {
    struct stat now {};
    // The path may point elsewhere since the lstat, so type and owner are tested again on the
    // descriptor, and fchmod acts on that same folder.
    closed = ::fstat(fd, &now) == 0 && S_ISDIR(now.st_mode) && now.st_uid == ::getuid() && ::fchmod(fd, 0700) == 0;
    ::close(fd);
  }
  if (closed && instance::is_private_folder(dir)) return dir;
  return refuse("ほかの人も入れるフォルダになっていて、閉じられません");
}

std::optional<std::pair<RecoveryEntry, std::string>> parse_recovery(std::string_view bytes) {
  // The newline must lie within the first HEADER_LIMIT bytes, the same bound orphan() reads to, so
  // both agree on what is a copy.
  const auto nl = bytes.substr(0, HEADER_LIMIT).find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  // In 120 bytes with the newline at index 99, the body is 120 - 99 - 1 = 20 bytes, and the header
  // must say 20.
  auto e = parse_header(bytes.substr(0, nl), bytes.size() - nl - 1);
  if (!e) return std::nullopt;
  return std::pair{std::move(*e), std::string(bytes.substr(nl + 1))};
}

RecoveryStore::RecoveryStore(std::string dir, Owner self, std::function<bool(const Owner&)> running)
    : dir_(std::move(dir)), self_(self), running_(std::move(running)) {}

std::string RecoveryStore::file_for(const Owner& owner, std::string_view tab) const {
  return files::join(dir_, fmt::format("{}-{}-{}{}", owner.pid, owner.start_ms, safe_tab(tab), SUFFIX));
}

void RecoveryStore::put(std::string_view tab, const RecoveryEntry& meta, std::string_view text, double time) {
  // Refused before anything is written, so an earlier copy of the tab stays in place.
  if (text.size() > RECOVERY_TEXT_LIMIT)
    throw Refusal(fmt::format("{} は大きすぎるため（{:.0f} MB）、復元用の控えを取りません", meta.name,
                              static_cast<double>(text.size()) / 1e6));
  RecoveryEntry e = meta;
  // Owner, tab, time and length are set here whatever `meta` holds; only path, name and encoding
  // are taken from it.
  e.owner = self_;
  e.tab = std::string(tab);
  e.time = time;
  e.bytes = text.size();
  const std::string header = header_of(e) + "\n";
  // Inside the lambda `put` is the sink, not this method. Header and text go into one atomic
  // write, so a length never appears beside another version's text.
  files::write_file_atomic(file_for(self_, tab), [&](const files::Sink& put) {
    put(header);
    put(text);
  });
}

void RecoveryStore::drop(std::string_view tab) { ::unlink(file_for(self_, tab).c_str()); }

void RecoveryStore::drop_all() {
  std::vector<std::string> names;
  try {
    names = files::list_dir(dir_);
  } catch (const FsError&) {
    return;
  }
  // The closing dash matters: "12-500-" does not match "12-5001-a.rec", a copy of another process.
  const std::string mine = fmt::format("{}-{}-", self_.pid, self_.start_ms);
  for (const std::string& n : names)
    if (n.starts_with(mine) && n.ends_with(SUFFIX)) ::unlink(files::join(dir_, n).c_str());
}

void drop_window_copies() {
  if (const auto dir = recovery_dir()) RecoveryStore(*dir, this_window()).drop_all();
}

std::optional<RecoveryEntry> RecoveryStore::orphan(const std::string& id) const {
  // The id becomes part of a path that may be renamed or unlinked, so a slash or a leading dot is
  // refused to keep it a plain name in dir_.
  if (!id.ends_with(SUFFIX) || id.find('/') != std::string::npos || id.starts_with('.')) return std::nullopt;
  const std::string path = files::join(dir_, id);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
  std::string head;
  try {
    // Only the head is read; the body's length comes from st_size, so listing copies does not load
    // their texts.
    head = files::read_head(path, HEADER_LIMIT);
  } catch (const FsError&) {
    return std::nullopt;
  }
  const auto nl = head.find('\n');
  if (nl == std::string::npos) return std::nullopt;
  auto e = parse_header(std::string_view(head).substr(0, nl), static_cast<std::uint64_t>(st.st_size) - nl - 1);
  if (!e) return std::nullopt;
  e->id = id;
  // The name says whose copy it is: taking one renames it, its header stays as written.
  if (std::sscanf(id.c_str(), "%" SCNd64 "-%" SCNd64 "-", &e->owner.pid, &e->owner.start_ms) != 2) return std::nullopt;
  if ((e->owner.pid == self_.pid && e->owner.start_ms == self_.start_ms) || running_(e->owner)) return std::nullopt;
  return e;
}

std::vector<RecoveryEntry> RecoveryStore::orphans() const {
  std::vector<RecoveryEntry> out;
  std::vector<std::string> names;
  try {
    names = files::list_dir(dir_);
  } catch (const FsError&) {
    return out;
  }
  for (const std::string& n : names)
    if (auto e = orphan(n)) out.push_back(std::move(*e));
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.time > b.time; });
  return out;
}

std::optional<std::pair<RecoveryEntry, std::string>> RecoveryStore::take(const std::string& id, std::string_view tab) {
  // Tested again because the id may come from an older listing and its state may have changed.
  if (!orphan(id)) return std::nullopt;
  const std::string mine = file_for(self_, tab);
  // Replaces any copy this window already had for the tab. From here the file is this window's,
  // even if reading it fails below and nullopt is returned.
  if (::rename(files::join(dir_, id).c_str(), mine.c_str()) != 0) return std::nullopt;
  std::string bytes;
  try {
    bytes = files::read_file(mine);
  } catch (const FsError&) {
    return std::nullopt;
  }
  auto got = parse_recovery(bytes);
  // The owner and tab in the entry are still those of the header; the next put() for this tab
  // writes new ones.
  if (got) got->first.id = files::file_name(mine);
  return got;
}

bool RecoveryStore::discard(const std::string& id) {
  return orphan(id) && ::unlink(files::join(dir_, id).c_str()) == 0;
}

std::vector<RecoveryEntry> RecoveryStore::prune(double now, double max_age) {
  std::vector<RecoveryEntry> gone;
  for (RecoveryEntry& e : orphans())
    if (now - e.time > max_age && ::unlink(files::join(dir_, e.id).c_str()) == 0) gone.push_back(std::move(e));
  return gone;
}

}  // namespace pennoak::keep
