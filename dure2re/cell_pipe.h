#pragma once
// Cells read on one thread and turned into texts on a second one, a batch at a time, once a
// sheet has more than one batch of them: reading and formatting then overlap. Batches are
// formatted whole and in reading order, so the result, and the first failure, are those of
// formatting each cell as it is read.
//
// Memory stays bounded whatever the cells hold: a batch is handed over once it has BATCH
// cells or BATCH_BYTES bytes of text, and the reader waits while the batches handed over and
// not yet formatted hold more than AHEAD_BYTES (or number AHEAD). Buffers that grew past
// KEEP_CAPACITY for one cell are let go once the batch is formatted.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "sheets/workbook_reader.h"

namespace pennoak::dure2re {

// The longest number as written that is read as an integer (longer ones are reals).
constexpr std::size_t INTEGER_TEXT_MAX = 18;

// Empties what formatting a workbook cell does not read, before the cell is queued: the
// formula of a cell with a saved value (a shared formula's text is repeated at every cell
// of its range), the number as written when it is too long to be an integer.
inline void drop_unread(sheets::Cell& c) {
  const bool value_saved = c.shared == sheets::Cell::NO_SHARED && c.type != sheets::CellType::blank &&
                           !(c.type == sheets::CellType::text && c.text.empty());
  if (value_saved) c.formula.clear();
  if (c.raw.size() > INTEGER_TEXT_MAX) c.raw.clear();
}

class CellPipe {
 public:
  static constexpr std::size_t BATCH = 4096;               // cells
  static constexpr std::size_t BATCH_BYTES = 1u << 20;     // text bytes of a batch, about
  static constexpr std::size_t AHEAD = 4;                  // batches read and not yet formatted, at most
  static constexpr std::size_t AHEAD_BYTES = 4u << 20;     // their text bytes, unless one batch is larger
  static constexpr std::size_t KEEP_CAPACITY = 64;         // bytes a cell's string keeps for the next batch

  explicit CellPipe(std::function<void(sheets::Cell&)> format) : format_(std::move(format)) {}
  ~CellPipe() { join(); }
  CellPipe(const CellPipe&) = delete;
  CellPipe& operator=(const CellPipe&) = delete;

  // The reader's sink: false once formatting has failed (reading may stop).
  bool put(const sheets::Cell& c) {
    if (filling_.n == filling_.cells.size()) filling_.cells.emplace_back();
    filling_.cells[filling_.n++] = c;  // small strings keep their buffers from batch to batch
    filling_.bytes += bytes_of(c);
    return (filling_.n < BATCH && filling_.bytes < BATCH_BYTES) || hand_over();
  }
  // After the reader, whether it ended well or not: formats what is left, waits for the
  // second thread and rethrows the first failure of formatting.
  void finish() {
    if (!worker_.joinable()) {
      note_held(filling_.bytes);
      for (std::size_t k = 0; k < filling_.n; ++k) format_(filling_.cells[k]);
      filling_.n = 0;
      filling_.bytes = 0;
      return;
    }
    if (filling_.n > 0) hand_over();
    join();
    if (error_) std::rethrow_exception(error_);
  }
  // The most text bytes held by the pipe at once (read and not yet formatted), so far.
  std::size_t peak_bytes() const {
    std::lock_guard lock(m_);
    return peak_;
  }

 private:
  struct Batch {
    std::vector<sheets::Cell> cells;
    std::size_t n = 0;
    std::size_t bytes = 0;
  };

  static std::size_t bytes_of(const sheets::Cell& c) { return c.text.size() + c.raw.size() + c.formula.size(); }

  // The batches handed over only shrink between two hand-overs, while the one being filled
  // grows: what was handed over at the last one plus what is being filled bounds what is held.
  void note_held(std::size_t filling) {
    std::lock_guard lock(m_);
    peak_ = std::max(peak_, handed_ + filling);
  }

  bool hand_over() {
    if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
    std::unique_lock lock(m_);
    peak_ = std::max(peak_, handed_ + filling_.bytes);
    cv_.wait(lock, [&] {
      return failed_ || ready_.empty() || (ready_.size() < AHEAD && ready_bytes_ + filling_.bytes <= AHEAD_BYTES);
    });
    if (failed_) {
      filling_.n = 0;
      filling_.bytes = 0;
      return false;
    }
    ready_bytes_ += filling_.bytes;
    handed_ = ready_bytes_ + working_bytes_;
    ready_.push_back(std::move(filling_));
    filling_ = Batch{};
    if (!spare_.empty()) {
      filling_ = std::move(spare_.front());
      spare_.pop_front();
    }
    cv_.notify_all();
    return true;
  }

  void work() {
    for (;;) {
      Batch b;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return !ready_.empty() || done_; });
        if (ready_.empty()) return;
        b = std::move(ready_.front());
        ready_.pop_front();
        ready_bytes_ -= b.bytes;
        working_bytes_ = b.bytes;
        cv_.notify_all();
      }
      try {
        for (std::size_t k = 0; k < b.n; ++k) format_(b.cells[k]);
      } catch (...) {
        std::lock_guard lock(m_);
        working_bytes_ = 0;
        error_ = std::current_exception();
        failed_ = true;
        cv_.notify_all();
        return;
      }
      for (std::size_t k = 0; k < b.n; ++k) release_large(b.cells[k]);
      b.n = 0;
      b.bytes = 0;
      std::lock_guard lock(m_);
      working_bytes_ = 0;
      spare_.push_back(std::move(b));
    }
  }

  static void release_large(sheets::Cell& c) {
    for (std::string* s : {&c.text, &c.raw, &c.formula})
      if (s->capacity() > KEEP_CAPACITY) std::string().swap(*s);
  }

  void join() {
    if (!worker_.joinable()) return;
    {
      std::lock_guard lock(m_);
      done_ = true;
      cv_.notify_all();
    }
    worker_.join();
  }

  std::function<void(sheets::Cell&)> format_;
  Batch filling_;
  std::thread worker_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Batch> ready_, spare_;
  std::size_t ready_bytes_ = 0, working_bytes_ = 0;
  std::size_t handed_ = 0;  // ready_bytes_ + working_bytes_ at the last hand-over
  std::size_t peak_ = 0;
  bool done_ = false, failed_ = false;
  std::exception_ptr error_;
};

}  // namespace pennoak::dure2re
