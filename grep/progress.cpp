// The seconds-per-file table, the estimate before a search and the progress record during it.
#include <sys/time.h>

#include <algorithm>
#include <cmath>

#include "common/files.h"
#include "common/user_folders.h"
#include "grep/grep.h"
#include "grep/progress_state.h"
#include "grep/store.h"
#include "common/app.h"

namespace pennoak::grep {
namespace {

// "" when there is no place for it (no home folder): the search then goes without.
std::string speed_path_or_default(const std::string& path) {
  if (!path.empty()) return path;
  try {
    return files::join(user_folders::made_for_program(app::folders().here, user_folders::Kind::cache), std::string(GREP_SPEED_FILE));
  } catch (const user_folders::NoHome&) {
    return "";
  }
}

double round_to(double v, double scale) { return std::round(v * scale) / scale; }

// The speed file's member that holds, per kind, the number of files its value rests on.
constexpr const char* SPEED_FILES = "files";
// The defaults count as this many files; a value rests on at most SPEED_MEMORY_FILES of the
// files before, so the table still follows a machine that changes.
constexpr double SPEED_PRIOR_FILES = 10;
constexpr double SPEED_MEMORY_FILES = 100000;

std::mutex progress_mutex;
Progress progress;
std::uint64_t last_search = 0;  // the search the record shows
std::size_t searches_running = 0;
std::atomic<std::uint64_t> cancels{0};

}  // namespace

SpeedTable grep_speed_load(const std::string& path) {
  SpeedTable t;
  for (Kind k : KINDS) t.push_back(kind_default_seconds(k));
  const json file = read_json_object(speed_path_or_default(path));
  for (Kind k : KINDS) {
    const auto it = file.find(std::string(kind_name(k)));
    if (it != file.end() && it->is_number() && it->get<double>() >= 0) t[static_cast<int>(k)] = it->get<double>();
  }
  return t;
}

void grep_speed_save(const Spent& spent, const std::string& path) {
  try {
    const std::string p = speed_path_or_default(path);
    if (p.empty()) return;
    std::lock_guard lock(store_mutex());
    SpeedTable t = grep_speed_load(p);
    // How many files each value rests on, kept beside the kinds (readers take only the kinds).
    const json file = read_json_object(p);
    const json known = file.contains(SPEED_FILES) && file[SPEED_FILES].is_object() ? file[SPEED_FILES] : json::object();
    json out = json::object();
    json counts = json::object();
    for (Kind k : KINDS) {
      const int i = static_cast<int>(k);
      const std::string name(kind_name(k));
      double behind = SPEED_PRIOR_FILES;
      if (const auto it = known.find(name); it != known.end() && it->is_number() && it->get<double>() >= 0)
        behind = it->get<double>();
      if (spent.files[i] > 0) {
        const double n = spent.files[i];
        const double weight = std::min(behind, SPEED_MEMORY_FILES);
        double learned = (t[i] * weight + spent.seconds[i]) / (weight + n);
        // A few files move the value a little: one slow file cannot make every later
        // estimate of a large folder absurd.
        const double step = 1 + n;
        learned = std::clamp(learned, t[i] / step, t[i] > 0 ? t[i] * step : learned);
        t[i] = round_to(learned, 1e6);
        behind += n;
      }
      out[name] = t[i];
      counts[name] = static_cast<std::int64_t>(behind);
    }
    out[SPEED_FILES] = std::move(counts);
    // Not flushed: waiting for the disk would cost every search more than the table is
    // worth, and a table lost to a crash only brings the defaults back.
    replace_file(p, out.dump(1) + "\n", false);
  } catch (const std::exception&) {
    // The table just does not learn from this search.
  }
}

double wall_seconds() {
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6;
}

Progress grep_progress_snapshot() {
  std::lock_guard lock(progress_mutex);
  return progress;
}

json grep_progress_record(const Progress& p, double now) {
  if (!p.started) return json{{"running", false}};
  const double elapsed = now - p.t0;
  const double left = std::max(0.0, p.est_total - p.est_done);
  const double correction = p.est_done > 0.5 ? elapsed / p.est_done : 1.0;
  return json{{"running", p.running},
              {"done", p.done},
              {"total", p.total},
              {"elapsed", round_to(elapsed, 10)},
              {"rest", round_to(left * correction, 10)}};
}

bool grep_cancel() {
  std::lock_guard lock(progress_mutex);
  if (searches_running == 0) return false;
  ++cancels;  // every search running now stops; one started later does not
  return true;
}

ProgressTicket progress_start(std::size_t total, double est_total) {
  std::lock_guard lock(progress_mutex);
  progress = Progress{true, true, 0, total, wall_seconds(), est_total, 0};
  ++searches_running;
  return {++last_search, cancels.load()};
}

void progress_set_total(const ProgressTicket& t, std::size_t total, double est_total) {
  std::lock_guard lock(progress_mutex);
  if (t.search != last_search) return;
  progress.total = total;
  progress.est_total = est_total;
}

void progress_file_done(const ProgressTicket& t, double est) {
  std::lock_guard lock(progress_mutex);
  if (t.search != last_search) return;
  ++progress.done;
  progress.est_done += est;
}

void progress_end(const ProgressTicket& t) {
  std::lock_guard lock(progress_mutex);
  --searches_running;
  if (t.search == last_search) progress.running = false;
}

bool cancel_requested(const ProgressTicket& t) { return cancels.load() != t.cancels_seen; }

json grep_estimate(const std::string& folder, bool recursive, const std::vector<std::string>& exts,
                   const std::string& cache_path, const std::string& speed_path) {
  if (folder.empty() || !files::is_dir(folder))
    return json{{"ok", false}, {"message", "フォルダが見つかりません: " + folder}};
  const std::vector<std::string> list = grep_files(files::absolute(folder), recursive, exts);
  GrepOcr ocr(cache_path);
  std::vector<std::size_t> n(5, 0);
  for (const auto& f : list) ++n[static_cast<int>(grep_kind(f, &ocr))];
  const SpeedTable t = grep_speed_load(speed_path);
  double seconds = 0;
  json kinds = json::array();
  for (Kind k : KINDS) {
    const int i = static_cast<int>(k);
    seconds += t[i] * static_cast<double>(n[i]);
    if (n[i]) kinds.push_back(json{{"kind", kind_name(k)}, {"label", kind_label(k)}, {"n", n[i]}});
  }
  return json{{"ok", true}, {"files", list.size()}, {"seconds", round_to(seconds, 10)}, {"kinds", std::move(kinds)}};
}

}  // namespace pennoak::grep
