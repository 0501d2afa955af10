#pragma once
// The search's side of the progress record (only the search writes it).
#include <cstddef>
#include <cstdint>

namespace pennoak::grep {

// Searches may overlap (two windows' pages, a test): the record shows the latest one, and
// each search's own calls touch it only while it is that one.
struct ProgressTicket {
  std::uint64_t search = 0;        // which search the record belongs to
  std::uint64_t cancels_seen = 0;  // grep_cancel calls before this search started
};
ProgressTicket progress_start(std::size_t total, double est_total);
// The files found once the list is made (the search runs, and can be stopped, while it is).
void progress_set_total(const ProgressTicket& t, std::size_t total, double est_total);
void progress_file_done(const ProgressTicket& t, double est);
void progress_end(const ProgressTicket& t);
// True once grep_cancel was called while this search ran.
bool cancel_requested(const ProgressTicket& t);

}  // namespace pennoak::grep
