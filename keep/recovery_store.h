#pragma once
// The recovery store: the text of every tab with unsaved edits, kept in a private folder of the
// user so that a window ending without a normal close (a crash, kill -9, a logout) loses
// nothing. One file per tab and window, named after the window process and the tab; each file
// is a line of JSON (owner, original path, encoding, time, length) and the text's bytes, and is
// replaced through a temporary file and a rename, so a copy is whole or absent, never torn.
// A later window offers the copies of windows no longer running; nothing is removed before the
// user chose, except copies over RECOVERY_MAX_AGE whose windows are gone. Writes throw FsError
// (full disk, size limit) and Refusal (text over RECOVERY_TEXT_LIMIT); reads skip what they
// cannot use and never throw. Loaded by the bridge's recovery operations.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pennoak::keep {

inline constexpr std::uint64_t RECOVERY_TEXT_LIMIT = 50ull << 20;
inline constexpr double RECOVERY_MAX_AGE = 30 * 24 * 3600.0;  // seconds

// The window process that owns a copy: its pid and its start time, so that a new process
// given the same pid is not taken for the old window.
struct Owner {
  std::int64_t pid = 0;
  std::int64_t start_ms = 0;
};
Owner this_window();
// The owner's process still runs (alive, not a zombie, started when the owner says).
bool owner_running(const Owner& owner);

// $XDG_STATE_HOME/pennoak/recovery when XDG_STATE_HOME is an absolute path, else
// ~/.local/state/pennoak/recovery; created 0700, and closed to others when it is the user's own
// folder (not a link) that they may enter. nullopt, with the reason in `*why`, when it cannot be
// had private (someone else's, a link, a file in its place): the store then keeps nothing.
std::optional<std::string> recovery_dir(std::string* why = nullptr);

struct RecoveryEntry {
  std::string id;  // the file name in the folder
  Owner owner;
  std::string tab;
  std::string path;  // the original file, "" for a tab never saved
  std::string name;
  std::string encoding;
  double time = 0;  // seconds since 1970-01-01 UTC of the last write
  std::uint64_t bytes = 0;
};

class RecoveryStore {
 public:
  RecoveryStore(std::string dir, Owner self, std::function<bool(const Owner&)> running = owner_running);
  const std::string& dir() const { return dir_; }

  // Keeps (or replaces) the copy of this window's tab `tab`. `time` as in RecoveryEntry.
  void put(std::string_view tab, const RecoveryEntry& meta, std::string_view text, double time);
  // Removes this window's copy of the tab, if any.
  void drop(std::string_view tab);
  // Removes every copy of this window (it closed normally: the user saved or chose to discard).
  void drop_all();
  // Whole copies of windows no longer running, newest first.
  std::vector<RecoveryEntry> orphans() const;
  // Makes the orphan `id` this window's copy of tab `tab` (one rename: of two windows taking
  // it at once, one wins) and gives it with its text; nullopt when it is no longer an orphan.
  std::optional<std::pair<RecoveryEntry, std::string>> take(const std::string& id, std::string_view tab);
  // Removes the orphan `id`; false when it is not one (anymore).
  bool discard(const std::string& id);
  // Removes orphans last written more than `max_age` seconds before `now`; gives them.
  std::vector<RecoveryEntry> prune(double now, double max_age = RECOVERY_MAX_AGE);

 private:
  std::string file_for(const Owner& owner, std::string_view tab) const;
  std::optional<RecoveryEntry> orphan(const std::string& id) const;

  std::string dir_;
  Owner self_;
  std::function<bool(const Owner&)> running_;
};

// drop_all() on this window's store, when there is one.
void drop_window_copies();

// The entry and the text of a copy's bytes; nullopt when they are not a whole copy.
std::optional<std::pair<RecoveryEntry, std::string>> parse_recovery(std::string_view bytes);

}  // namespace pennoak::keep
