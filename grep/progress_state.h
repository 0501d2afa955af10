#pragma once
// The search's side of the progress record (only the search writes it).
#include <cstddef>

namespace pennoak::grep {

void progress_start(std::size_t total, double est_total);
void progress_file_done(double est);
void progress_end();
// Set by grep_cancel while a search runs; cleared when a search starts or ends.
bool cancel_requested();

}  // namespace pennoak::grep
