#pragma once
// A window that is ended from outside (kill -TERM, the session's hang-up at a logout,
// Ctrl+C in a terminal) still finishes what it records: `last_words` runs on a thread of
// its own when SIGTERM, SIGHUP or SIGINT arrives, then the process ends by that signal, as
// it would have without us (or by SIGALRM when the last words take over ten seconds). The handler itself only writes to a pipe, so the watched
// process may be anywhere, even inside a lock, when the signal comes.
#include <functional>

namespace pennoak::host {

// Installs the handlers once; later calls only replace `last_words`. False when the pipe or
// the thread cannot be made (the signals then keep their default action).
bool on_end_signals(std::function<void(int signal)> last_words);

}  // namespace pennoak::host
