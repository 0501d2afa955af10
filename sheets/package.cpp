/*
 * Opens the zip archive of a workbook and hands out its parts, holding reads to a byte limit given
 * by the caller. read() and relationships() go through stream() to read_pieces(); stream_ahead()
 * first tries read_whole() and falls back to read_pieces() on a second thread. Part names become
 * archive indexes in locate(). Reads of one package share its libzip handle, and whole-part reads
 * also share one byte budget across the process. The free functions at the end work out
 * relationship paths, refuse DTDs and decode escaped characters.
 */
#include "sheets/package.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <libdeflate.h>
#include <zip.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <algorithm>
#include <pugixml.hpp>

#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"

namespace pennoak::sheets {

std::string damaged_message(const std::string& book, std::string_view detail) {
  return "ブックの中身を読めませんでした（壊れているか、途中で切れている可能性があります）。\n\n" + book +
         "\n\n" + std::string(detail);
}

// The limit is shown in whole megabytes, rounded down by the shift: 100 << 20 reads as 100 MB.
std::string too_large_message(const std::string& book, std::string_view part, std::uint64_t limit) {
  return "ブックの中身が大きすぎるため、読むのをやめました。\n\n" + book + "\n\n" + std::string(part) +
         " は展開すると " + std::to_string(limit >> 20) + " MB を超えます。";
}

namespace {

// Closes the entry on every way out of a read, exceptions included; f stays null when the open
// failed.
struct ZipFile {
  zip_file_t* f = nullptr;
  ~ZipFile() {
    if (f) zip_fclose(f);
  }
};

std::string zip_error_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  // Copied before zip_error_fini(), which may free the text behind the returned pointer.
  std::string s = zip_error_strerror(&e);
  zip_error_fini(&e);
  return s;
}

}  // namespace

Package::Package(const std::string& path) : path_(path) {
  // A path that cannot be opened is a file-system failure, not a damaged workbook; a FIFO
  // or a device (a folder search meets anything) is refused without waiting on it.
  ::close(files::open_regular(path));
  int err = 0;
  zip_ = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!zip_) {
    // No zip structure at all suggests another kind of file, so it gets its own message; other
    // codes, such as the inconsistencies ZIP_CHECKCONS looks for, are reported as damage.
    if (err == ZIP_ER_NOZIP)
      throw Refusal("Excel のブックとして読めませんでした。\n\n" + path +
                    "\n\n拡張子が .xlsx / .xlsm でも、中身が別のもの（暗号化されている、壊れている、CSV を名前だけ変えたもの等）の可能性があります。");
    throw Refusal(damaged_message(path, "zip: " + zip_error_text(err)));
  }
}

Package::~Package() {
  // Discard rather than close: the archive is opened read-only, so there is nothing to write back.
  if (zip_) zip_discard(zip_);
}

struct Package::FoldedNames {
  std::unordered_map<std::string, zip_int64_t> index;
};

namespace {
// Folds A to Z only, whatever the locale; the bytes of multi-byte UTF-8 characters pass unchanged.
// The index and the name looked up must both go through it.
std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}
}  // namespace

// Tries the exact name first and builds the lower-case index only after a miss. "XL/Workbook.xml"
// thus finds "xl/workbook.xml", while an exact match wins over an entry that differs only in case.
std::int64_t Package::locate(std::string_view part) const {
  const std::string name(part);
  const zip_int64_t exact = zip_name_locate(zip_, name.c_str(), 0);
  if (exact >= 0) return exact;
  // Built a single time even when several threads miss together. folded_ is set last, so an
  // exception on the way leaves the flag open and the next miss builds the index again.
  std::call_once(folded_once_, [this] {
    auto names = std::make_unique<FoldedNames>();
    const zip_int64_t n = zip_get_num_entries(zip_, 0);
    names->index.reserve(static_cast<std::size_t>(std::max<zip_int64_t>(n, 0)));
    for (zip_int64_t i = 0; i < n; ++i)
      if (const char* entry = zip_get_name(zip_, static_cast<zip_uint64_t>(i), 0))
        names->index.emplace(ascii_lower(entry), i);  // the first of equal names, as libzip finds it
    folded_ = std::move(names);
  });
  const auto it = folded_->index.find(ascii_lower(name));
  return it == folded_->index.end() ? -1 : it->second;
}

bool Package::has(std::string_view part) const { return locate(part) >= 0; }

// 0 also stands for a missing part or a size the archive does not record, so it does not prove
// that a part is empty.
std::uint64_t Package::declared_size(std::string_view part) const {
  const zip_int64_t index = locate(part);
  zip_stat_t st;
  zip_stat_init(&st);
  if (index < 0 || zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    return 0;
  return st.size;
}

namespace {

// Bytes of whole members being read right now, by every package of the process.
std::atomic<std::uint64_t> whole_in_flight{0};

// Takes `n` bytes of the whole-member budget; false when they do not fit.
bool take_whole(std::uint64_t n) {
  // Test and take must be one atomic step. If another thread changes the total in between, the
  // exchange fails, reloads `held`, and the limit is tested again. With 35 MB held, 16 MB more is
  // refused, as 51 exceeds 48.
  std::uint64_t held = whole_in_flight.load();
  do {
    if (held + n > Package::WHOLE_IN_FLIGHT) return false;
  } while (!whole_in_flight.compare_exchange_weak(held, held + n));
  return true;
}

// Returns what is still held when read_whole() leaves, by return or by exception. n must match the
// bytes really taken, which is why a refused take_whole() is followed by setting it to 0.
struct WholeBudget {
  std::uint64_t n = 0;
  void give_back(std::uint64_t k) {
    whole_in_flight.fetch_sub(k);
    n -= k;
  }
  ~WholeBudget() { whole_in_flight.fetch_sub(n); }
};

// A large buffer mapped in huge pages where the system allows it: one fault per 2 MB instead
// of one per 4 KB when it is first written.
class BigBuffer {
 public:
  explicit BigBuffer(std::size_t n) {
    constexpr std::size_t HUGE = 2u << 20;
    // Rounds up to whole huge pages and adds one more: 3 MB becomes 4 MB, then 6 MB mapped.
    size_ = (n + HUGE - 1) / HUGE * HUGE + HUGE;  // room to start on a huge-page boundary
    void* p = ::mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    map_ = static_cast<char*>(p);
    const auto at = reinterpret_cast<std::uintptr_t>(map_);
    // Moves up to the next 2 MB boundary; the outer remainder keeps the step at 0 when the mapping
    // is already aligned. The skip is always under 2 MB, so the extra page covers it.
    data_ = map_ + ((HUGE - at % HUGE) % HUGE);
    ::madvise(data_, size_ - static_cast<std::size_t>(data_ - map_), MADV_HUGEPAGE);  // a hint: fine if refused
  }
  ~BigBuffer() { ::munmap(map_, size_); }
  BigBuffer(const BigBuffer&) = delete;
  BigBuffer& operator=(const BigBuffer&) = delete;
  char* get() const { return data_; }

 private:
  char* map_ = nullptr;
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

struct Decompressor {
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  ~Decompressor() {
    if (d) libdeflate_free_decompressor(d);
  }
};

}  // namespace

// Checks the directory entry, takes the budget, loads the raw data, inflates it in one call and
// compares the checksum, all before the first call of `chunk`. That order matters: stream_ahead()
// streams the part from its start after a false, so a false after some pieces would deliver them
// twice.
bool Package::read_whole(std::string_view part, std::uint64_t limit, std::uint64_t whole,
                         const std::function<bool(const char*, std::size_t)>& chunk) const {
  const std::string name(part);
  const zip_int64_t index = locate(name);
  // Whatever is wrong with the part, the streamed read finds it and says so.
  if (index < 0) return false;
  zip_stat_t st;
  zip_stat_init(&st);
  constexpr auto NEED = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;
  if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) != 0 || (st.valid & NEED) != NEED) return false;
  const bool stored = st.comp_method == ZIP_CM_STORE;
  if (st.encryption_method != ZIP_EM_NONE || !(stored || st.comp_method == ZIP_CM_DEFLATE)) return false;
  // The compressed size is bounded as well, since a buffer of that size is allocated below.
  if (st.size == 0 || st.size > limit || st.size > whole || st.comp_size > whole) return false;
  if (stored && st.comp_size != st.size) return false;
  WholeBudget budget;
  // A deflated part needs both buffers at once: 30 MB packed into 5 MB takes 35 MB. A stored part
  // is read straight into its final place and takes its size only.
  budget.n = st.size + (stored ? 0 : st.comp_size);
  if (!take_whole(budget.n)) {
    budget.n = 0;
    return false;
  }
  // Left uninitialised: every byte is written before it is read.
  BigBuffer out(st.size);
  {
    std::unique_ptr<char[]> raw(stored ? nullptr : new char[st.comp_size]);
    char* into = stored ? out.get() : raw.get();
    ZipFile f;
    // ZIP_FL_COMPRESSED gives the bytes as they lie in the archive, so libzip neither inflates
    // them nor checks their CRC; both are done here.
    f.f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), ZIP_FL_COMPRESSED);
    if (!f.f) return false;
    std::uint64_t got = 0;
    while (got < st.comp_size) {
      const zip_int64_t n = zip_fread(f.f, into + got, st.comp_size - got);
      if (n <= 0) return false;
      got += static_cast<std::uint64_t>(n);
    }
    if (!stored) {
      Decompressor d;
      if (!d.d) throw std::bad_alloc();
      std::size_t actual = 0;
      // The room is the declared size: data inflating to more (or less) is left to the
      // streamed read.
      const auto r = libdeflate_deflate_decompress(d.d, raw.get(), st.comp_size, out.get(), st.size, &actual);
      // With `actual` passed, libdeflate reports success even when the output is shorter than the
      // room, so the count has to be compared too.
      if (r != LIBDEFLATE_SUCCESS || actual != st.size) return false;
      // The compressed copy has served its purpose, so its share is returned before the callbacks,
      // which may run for long. In the 35 MB example 30 MB stay taken until the return.
      budget.give_back(st.comp_size);
    }
  }
  if (libdeflate_crc32(0, out.get(), st.size) != st.crc) return false;
  // Handed over in the pieces of the streamed read: a caller that counts or checks as the
  // pieces come sees the same at each point, and so stops at the same place.
  for (std::uint64_t at = 0; at < st.size; at += AHEAD_PIECE)
    if (!chunk(out.get() + at, static_cast<std::size_t>(std::min<std::uint64_t>(AHEAD_PIECE, st.size - at)))) break;
  return true;
}

void Package::stream(std::string_view part, std::uint64_t limit,
                     const std::function<bool(const char*, std::size_t)>& chunk) const {
  // One 64 KB buffer serves all the pieces, so `chunk` must copy whatever it wants to keep.
  std::vector<char> buf(1 << 16);
  read_pieces(part, limit, buf.size(), [&] { return buf.data(); }, chunk);
}

// Fills a buffer, counts it against the limit, then passes it on, until the part ends or `chunk`
// returns false. `buffer` must give room for `size` bytes each time; it is asked again for every
// piece because stream_ahead() moves the last one away inside `chunk`.
void Package::read_pieces(std::string_view part, std::uint64_t limit, std::size_t size,
                          const std::function<char*()>& buffer,
                          const std::function<bool(const char*, std::size_t)>& chunk) const {
  const std::string name(part);
  const zip_int64_t index = locate(name);
  if (index < 0) throw Refusal(damaged_message(path_, name + " がありません。"));
  zip_stat_t st;
  zip_stat_init(&st);
  // Refuses before inflating anything when the declared size is already too large. The running
  // total below covers an absent or understated size.
  if (zip_stat_index(zip_, static_cast<zip_uint64_t>(index), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
      st.size > limit)
    throw Refusal(too_large_message(path_, name, limit));
  ZipFile f;
  f.f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(index), 0);
  if (!f.f) throw Refusal(damaged_message(path_, name + ": " + zip_strerror(zip_)));
  std::uint64_t total = 0;
  while (true) {
    // Whole pieces: a short read is not yet the end.
    char* buf = buffer();
    std::size_t got = 0;
    while (got < size) {
      const zip_int64_t n = zip_fread(f.f, buf + got, size - got);
      if (n < 0) throw Refusal(damaged_message(path_, name + ": " + zip_file_strerror(f.f)));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got == 0) break;
    total += got;
    // Tested before the call, so the piece that crosses the limit is not handed over. A part of
    // exactly `limit` bytes passes.
    if (total > limit) throw Refusal(too_large_message(path_, name, limit));
    // A short piece is the last one. A part of 512 KB read in 256 KB pieces has no short piece and
    // ends on a third pass that gets 0 bytes.
    if (!chunk(buf, got) || got < size) break;
  }
}

// When read_whole() declines, a producer thread fills `ready` through read_pieces() while this
// thread empties it into `chunk`. The callback must not use this Package meanwhile: the producer
// is working on the same libzip handle, which two threads may not use at once.
void Package::stream_ahead(std::string_view part, std::uint64_t limit, std::uint64_t whole,
                           const std::function<bool(const char*, std::size_t)>& chunk) const {
  if (read_whole(part, limit, whole, chunk)) return;
  constexpr std::size_t AHEAD = 4;            // pieces inflated and not yet scanned, at most
  constexpr std::size_t CHUNK = AHEAD_PIECE;
  struct Piece {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
  };
  std::mutex m;
  std::condition_variable cv;
  // Both queues are guarded by m. A piece is allocated only when `spare` is empty, so at most six
  // exist: four ready, one with the callback and one being filled, 1.5 MB in all.
  std::deque<Piece> ready, spare;  // spare pieces go back to the producer: no allocation per piece
  bool finished = false, cancelled = false;
  std::exception_ptr failure;
  std::thread producer([&] {
    try {
      Piece piece;
      piece.bytes = std::make_unique<char[]>(CHUNK);
      // Each piece is read into `piece`, handed over whole, and replaced by a spare one.
      read_pieces(part, limit, CHUNK, [&] { return piece.bytes.get(); }, [&](const char*, std::size_t n) {
        std::unique_lock lock(m);
        // Waiting for `cancelled` too is essential: with a full queue and a consumer that has
        // stopped, the producer would otherwise sleep forever and the join would never return.
        cv.wait(lock, [&] { return ready.size() < AHEAD || cancelled; });
        if (cancelled) return false;
        piece.size = n;
        ready.push_back(std::move(piece));
        if (!spare.empty()) {
          piece = std::move(spare.front());
          spare.pop_front();
        } else {
          piece.bytes = std::make_unique<char[]>(CHUNK);
        }
        cv.notify_all();
        return true;
      });
    } catch (...) {
      // An exception leaving a thread function ends the process, so it is kept here and rethrown
      // on the calling thread.
      std::lock_guard lock(m);
      failure = std::current_exception();
    }
    std::lock_guard lock(m);
    // Set after a failure as well, so that the consumer wakes up and leaves its loop.
    finished = true;
    cv.notify_all();
  });
  const auto stop_producer = [&] {
    {
      std::lock_guard lock(m);
      cancelled = true;
      cv.notify_all();
    }
    producer.join();
  };
  try {
    while (true) {
      Piece data;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return !ready.empty() || finished; });
        // Tested on the queue, not on `finished`: pieces read before the end or before a failure
        // are still delivered first.
        if (ready.empty()) break;  // finished, everything handed over
        data = std::move(ready.front());
        ready.pop_front();
        cv.notify_all();
      }
      // Called without the lock, so the producer can go on inflating while the callback works.
      const bool more = chunk(data.bytes.get(), data.size);
      {
        std::lock_guard lock(m);
        spare.push_back(std::move(data));
      }
      if (!more) break;
    }
  } catch (...) {
    // The thread uses locals of this function, and destroying a joinable std::thread calls
    // std::terminate, so it is joined before the exception goes on.
    stop_producer();
    throw;
  }
  stop_producer();
  if (failure) std::rethrow_exception(failure);
}

std::string Package::read(std::string_view part, std::uint64_t limit) const {
  std::string out;
  const std::uint64_t size = declared_size(part);
  // Only saves reallocations. A declared size over the limit reserves nothing and is refused in
  // stream().
  if (size <= limit) out.reserve(static_cast<std::size_t>(size));
  stream(part, limit, [&](const char* p, std::size_t n) {
    out.append(p, n);
    return true;
  });
  return out;
}

std::string rels_part_of(std::string_view part) {
  const auto slash = part.rfind('/');
  if (slash == std::string_view::npos) return "_rels/" + std::string(part) + ".rels";
  return std::string(part.substr(0, slash)) + "/_rels/" + std::string(part.substr(slash + 1)) + ".rels";
}

// A leading "/" means the package root; otherwise the target is relative to the folder of
// `source`. From "xl/workbook.xml", "../docProps/app.xml" joins to "xl/../docProps/app.xml" and
// folds to "docProps/app.xml".
std::string resolve_target(std::string_view source, std::string_view target) {
  std::string joined;
  if (target.starts_with('/')) {
    joined = std::string(target.substr(1));
  } else {
    const auto slash = source.rfind('/');
    joined = (slash == std::string_view::npos ? std::string() : std::string(source.substr(0, slash + 1))) +
             std::string(target);
  }
  // Fold "." and ".." segments.
  std::vector<std::string> segs;
  std::size_t start = 0;
  while (start <= joined.size()) {
    auto k = joined.find('/', start);
    if (k == std::string::npos) k = joined.size();
    std::string seg = joined.substr(start, k - start);
    if (seg == "..") {
      // A ".." above the root is dropped, so the result never climbs out of the package.
      if (!segs.empty()) segs.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segs.push_back(seg);
    }
    start = k + 1;
  }
  std::string out;
  for (const auto& s : segs) {
    if (!out.empty()) out += '/';
    out += s;
  }
  return out;
}

// A plain text search made before parsing, so the same characters inside a comment or a CDATA
// section refuse the part too.
void refuse_doctype(std::string_view xml, const std::string& book, std::string_view part) {
  if (xml.find("<!DOCTYPE") != std::string_view::npos || xml.find("<!ENTITY") != std::string_view::npos)
    throw Refusal("ブックの中身に文書型宣言（DTD）があるため、読むのをやめました。\n\n" + book + "\n\n" +
                  std::string(part) + "\n\n通常の Excel ブックには含まれないものです。Excel で開いて保存し直してください。");
}

std::string_view local_name(std::string_view q) {
  const auto colon = q.rfind(':');
  return colon == std::string_view::npos ? q : q.substr(colon + 1);
}

// Reads the .rels part that belongs to `part`, in file order. Element names are compared without
// their prefix, and an absent attribute gives an empty string.
std::vector<Relationship> Package::relationships(std::string_view part, std::uint64_t limit) const {
  const std::string rels = rels_part_of(part);
  std::vector<Relationship> out;
  if (!has(rels)) return out;
  const std::string xml = read(rels, limit);
  refuse_doctype(xml, path_, rels);
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size(), pugi::parse_default))
    throw Refusal(damaged_message(path_, rels + " の XML が正しくありません。"));
  for (pugi::xml_node root = doc.first_child(); root; root = root.next_sibling()) {
    if (root.type() != pugi::node_element) continue;
    for (pugi::xml_node r : root.children()) {
      if (local_name(r.name()) != "Relationship") continue;
      Relationship rel;
      rel.id = r.attribute("Id").value();
      rel.type = r.attribute("Type").value();
      // External targets are addresses outside the package, so they are not resolved and `target`
      // stays empty.
      if (std::string_view(r.attribute("TargetMode").value()) != "External")
        rel.target = resolve_target(part, r.attribute("Target").value());
      out.push_back(std::move(rel));
    }
  }
  return out;
}

// Scans once from left to right and never looks at its own output again. "_x005F_x0041_" therefore
// becomes the literal "_x0041_": the first escape gives "_", and the rest no longer starts with
// one.
void decode_escapes(std::string& s) {
  if (s.find("_x") == std::string::npos) return;
  const auto hex4 = [&](std::size_t i) -> int {
    // An escape is exactly seven characters, "_x", four hex digits and "_"; the length test also
    // covers a call at the very end of the string.
    if (i + 7 > s.size() || s[i] != '_' || s[i + 1] != 'x' || s[i + 6] != '_') return -1;
    int v = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      const char c = s[k];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    return v;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    int v = hex4(i);
    if (v < 0) {
      out.push_back(s[i++]);
      continue;
    }
    i += 7;
    char32_t cp = static_cast<char32_t>(v);
    // Two escapes can form one character beyond U+FFFF: _xD83D__xDE00_ gives 0x10000 + (0x3D <<
    // 10) + 0x200 = U+1F600. A high half without its partner becomes U+FFFD, and the escape after
    // it is decoded on its own.
    if (v >= 0xD800 && v <= 0xDBFF) {
      const int low = hex4(i);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        cp = 0x10000 + ((static_cast<char32_t>(v) - 0xD800) << 10) + (static_cast<char32_t>(low) - 0xDC00);
        i += 7;
      } else {
        cp = 0xFFFD;
      }
    } else if (v >= 0xDC00 && v <= 0xDFFF) {
      cp = 0xFFFD;
    }
    text::append_utf8(out, cp);
  }
  s = std::move(out);
}

}  // namespace pennoak::sheets
