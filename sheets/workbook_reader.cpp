/*
 * Reads an .xlsx workbook from its zip package and hands the cells of a sheet one by one to a
 * callback. The constructor loads the workbook, relationship and style parts whole; sheets and
 * shared strings are streamed by read_part into a grammar, which gets the same start, end and text
 * events from the in-house scanner or from expat. Shared strings load once, on their own thread:
 * read_sheet waits for them, while read_sheet_deferred passes on indexes for shared_text to
 * resolve. Inflated bytes and cell text add up over the reader's life, so reading a sheet twice
 * counts twice.
 */
#include "sheets/workbook_reader.h"

#include <expat.h>

#include <atomic>

#include <charconv>
#include <cstring>
#include <exception>
#include <future>
#include <mutex>
#include <pugixml.hpp>
#include <unordered_map>

#include "common/failure.h"
#include "sheets/formula_shift.h"
#include "sheets/package.h"
#include "sheets/xml_scan.h"

namespace pennoak::sheets {
namespace {

// Relationship types are compared by their last segment only, so the transitional and the strict
// OOXML namespaces both match.
constexpr std::string_view REL_OFFICE_DOCUMENT = "/officeDocument";
constexpr std::string_view REL_WORKSHEET = "/worksheet";
constexpr std::string_view REL_CHARTSHEET = "/chartsheet";
constexpr std::string_view REL_SHARED_STRINGS = "/sharedStrings";
constexpr std::string_view REL_STYLES = "/styles";

bool ends_with(std::string_view s, std::string_view tail) { return s.ends_with(tail); }

// local_name, inlined: the scanners ask it for every tag.
inline std::string_view local_part(std::string_view q) {
  // Walks back to the last colon: x:row gives row, and a name without a prefix comes back whole.
  // The result is a view into q and lives no longer than q does.
  for (std::size_t i = q.size(); i > 0; --i)
    if (q[i - 1] == ':') return q.substr(i);
  return q;
}

// Finds the first element child with that local name. Without one it returns a null node, on which
// pugixml calls yield empty results, so callers chain children() and attribute() without a check.
pugi::xml_node child(pugi::xml_node n, std::string_view name) {
  for (pugi::xml_node c : n.children())
    if (c.type() == pugi::node_element && local_part(c.name()) == name) return c;
  return {};
}

// The id attribute in the relationships namespace, whatever its prefix.
std::string rel_id_of(pugi::xml_node n) {
  // Only a prefixed attribute counts; a plain id is passed over.
  for (pugi::xml_attribute a : n.attributes()) {
    std::string_view name = a.name();
    if (name.find(':') != std::string_view::npos && local_part(name) == "id") return a.value();
  }
  return {};
}

// A missing attribute reads as empty text and therefore as false.
bool truthy(std::string_view v) { return v == "1" || v == "true"; }

// What the parts of one workbook have cost so far, across sheets and threads.
struct Totals {
  // Atomic because the shared strings thread and a sheet being parsed add to it at the same time.
  std::atomic<std::uint64_t> inflated{0};
  // Bytes of shared entries, cell values and formulas together. A shared-string cell adds only the
  // digits of its index, since its text was counted when the table was loaded.
  std::atomic<std::uint64_t> text{0};
};

// The shift by 20 turns bytes into whole megabytes: 1073741824 is shown as 1024.
std::string total_too_large_message(const std::string& book, std::uint64_t limit) {
  return "ブックの中身が大きすぎるため、読むのをやめました。\n\n" + book + "\n\n展開すると合わせて " +
         std::to_string(limit >> 20) + " MB を超えます。";
}

std::string text_too_large_message(const std::string& book, std::uint64_t limit) {
  return "ブックの文字が多すぎるため、読むのをやめました（セルの文字は合わせて " + std::to_string(limit >> 20) +
         " MB まで）。\n\n" + book;
}

// The shared strings, back to back in one buffer: entry i runs from starts[i] to the next
// start (or the end).
struct SharedStrings {
  std::string pool;
  // Offsets are 32 bits wide, so the pool must stay below 4 GiB. The cell_text limit is what
  // bounds it and has to stay below that as well.
  std::vector<std::uint32_t> starts;
  std::size_t size() const { return starts.size(); }
  // The index must be below size(); nothing is checked here. With starts {0, 3} and a pool of
  // abcde, entry 0 is abc and entry 1 runs to the end as de.
  std::string_view at(std::size_t i) const {
    const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : pool.size();
    return std::string_view(pool).substr(starts[i], end - starts[i]);
  }
};

// Attributes as expat hands them.
struct ExpatAttrs {
  const XML_Char** atts;
  template <class Fn>
  void each(Fn fn) const {
    // Expat passes one array of alternating names and values that ends in a null pointer, hence
    // the step of two.
    for (int i = 0; atts[i]; i += 2) fn(std::string_view(atts[i]), std::string_view(atts[i + 1]));
  }
  // The first attribute with this local name wins, whatever its prefix. A missing one and an empty
  // one look the same to the caller.
  std::string_view get(std::string_view local) const {
    for (int i = 0; atts[i]; i += 2)
      if (local_part(atts[i]) == local) return atts[i + 1];
    return {};
  }
};

// Attributes of a pull scan, decoded where they need it.
struct PullAttrs {
  const xml::Event& e;
  std::vector<std::string>& scratch;
  std::string_view value(std::size_t i) const {
    const xml::Attr& a = e.attrs[i];
    if (a.plain) return a.value;
    if (scratch.size() <= i) scratch.resize(i + 1);
    scratch[i] = xml::attr_value(a);
    return scratch[i];
  }
  template <class Fn>
  void each(Fn fn) const {
    for (std::size_t i = 0; i < e.attr_count; ++i) fn(e.attrs[i].name, value(i));
  }
  std::string_view get(std::string_view local) const {
    for (std::size_t i = 0; i < e.attr_count; ++i)
      if (local_part(e.attrs[i].name) == local) return value(i);
    return {};
  }
};

class ExpatRun;
// The user data of every expat parse: handlers reach their run through it.
struct ParseBase {
  ExpatRun* run = nullptr;
};

// Runs expat over a part, chunk by chunk. Handlers report failures through `fail`, which
// stops the parser; the first failure is rethrown here once expat has returned.
class ExpatRun {
 public:
  ExpatRun(const Package& pkg, std::string part, std::uint64_t limit)
      : pkg_(pkg), part_(std::move(part)), limit_(limit), parser_(XML_ParserCreate(nullptr)) {
    if (!parser_) throw std::bad_alloc();
    // A document type declaration stops the parse before any entity is declared or used.
    XML_SetStartDoctypeDeclHandler(parser_, [](void* ud, const XML_Char*, const XML_Char*, const XML_Char*, int) {
      // This exception only marks the failure. run() looks at doctype_ before error_ and leaves
      // the message to refuse_doctype, which knows the path and the part.
      static_cast<ParseBase*>(ud)->run->fail(std::make_exception_ptr(Refusal("")), true);
    });
    XML_SetEntityDeclHandler(parser_, [](void* ud, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                         const XML_Char*, const XML_Char*, const XML_Char*) {
      static_cast<ParseBase*>(ud)->run->fail(std::make_exception_ptr(Refusal("")), true);
    });
  }
  // `handler` receives every callback; it must derive from ParseBase.
  void set_handler(ParseBase* handler) {
    handler->run = this;
    // Expat keeps this as a bare pointer that is cast back to ParseBase in one place and to
    // ExpatDriver in another. Both casts work only while ParseBase is the driver's sole base, at
    // its start.
    XML_SetUserData(parser_, handler);
  }
  ~ExpatRun() { XML_ParserFree(parser_); }
  XML_Parser parser() const { return parser_; }

  // Only the first failure is kept, as later ones may merely follow from it. Stopping with
  // XML_FALSE means the parser cannot be resumed.
  void fail(std::exception_ptr e, bool doctype = false) {
    if (!error_) {
      error_ = std::move(e);
      doctype_ = doctype;
    }
    XML_StopParser(parser_, XML_FALSE);
  }
  bool halted() const { return error_ || stopped_; }
  // Ends the parse without an error, for a sink that has seen enough. XML_Parse reports a failure
  // status here too, so run() needs this flag to tell it from damaged XML.
  void stop() {
    stopped_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  void run(const std::function<void(std::size_t)>& count) {
    bool done = false;
    pkg_.stream(part_, limit_, [&](const char* p, std::size_t n) {
      count(n);
      // Returning false ends the streaming, so the rest of the part is not inflated. The cast
      // requires chunks that fit in an int.
      if (XML_Parse(parser_, p, static_cast<int>(n), XML_FALSE) != XML_STATUS_OK) {
        done = true;
        return false;
      }
      return true;
    });
    // The empty last call tells expat that the input is over, which is when elements left open are
    // reported. It is skipped if the parse has already ended.
    if (!done && XML_Parse(parser_, "", 0, XML_TRUE) != XML_STATUS_OK) done = true;
    // The order matters: after a doctype or a handler failure expat itself only knows that it was
    // aborted, so its own error text is used last, for real syntax errors.
    if (doctype_) refuse_doctype("<!DOCTYPE", pkg_.path(), part_);
    if (error_) std::rethrow_exception(error_);
    if (done && !stopped_) {
      throw Refusal(damaged_message(pkg_.path(), part_ + " の " + std::to_string(XML_GetCurrentLineNumber(parser_)) +
                                                     " 行目: " + XML_ErrorString(XML_GetErrorCode(parser_))));
    }
  }

 private:
  const Package& pkg_;
  std::string part_;
  std::uint64_t limit_;
  XML_Parser parser_;
  std::exception_ptr error_;
  bool doctype_ = false;
  bool stopped_ = false;
};

// Runs a grammar (start, end, capture, captured, stopped) over expat's callbacks.
template <class Grammar>
struct ExpatDriver : ParseBase {
  Grammar* g = nullptr;
  template <class Fn>
  static void guarded(void* ud, Fn fn) {
    auto* d = static_cast<ExpatDriver*>(ud);
    // Expat may deliver a few more callbacks after XML_StopParser. They are dropped here, so the
    // grammar sees nothing after it has stopped or failed.
    if (d->run->halted()) return;
    try {
      fn(*d->g);
    } catch (...) {
      // An exception must not unwind through expat's C code, so it is parked here and rethrown by
      // run().
      d->run->fail(std::current_exception());
      return;
    }
    if (d->g->stopped) d->run->stop();
  }
  static void start(void* ud, const XML_Char* name, const XML_Char** atts) {
    guarded(ud, [&](Grammar& g) { g.start(name, ExpatAttrs{atts}); });
  }
  static void end(void* ud, const XML_Char* name) {
    guarded(ud, [&](Grammar& g) { g.end(name); });
  }
  static void chars(void* ud, const XML_Char* p, int len) {
    // Expat may split one stretch of text over several calls, so pieces are appended. The grammar
    // checks its limit after each piece and need not wait for the whole text.
    guarded(ud, [&](Grammar& g) {
      if (std::string* out = g.capture()) {
        out->append(p, static_cast<std::size_t>(len));
        g.captured();
      }
    });
  }
};

// Reads one part into a grammar: our own scanner for UTF-8 parts (all that spreadsheet
// programs write), expat for the other encodings. Bytes inflated count towards `totals`.
template <class Grammar>
void read_part(const Package& pkg, const std::string& part, const Limits& limits, Totals& totals, Grammar& g,
               bool ahead) {
  // fetch_add returns the sum before the addition, so n is added again: with 90 counted, 20 new
  // and a limit of 100, the test sees 110 and refuses. Each thread thus judges a sum that includes
  // its own bytes.
  const auto count = [&](std::size_t n) {
    if (totals.inflated.fetch_add(n) + n > limits.total_inflated)
      throw Refusal(total_too_large_message(pkg.path(), limits.total_inflated));
  };
  bool checked = false, other_encoding = false;
  xml::Pull pull;
  std::vector<std::string> scratch;
  // Handles the events the scanner can give for the bytes fed so far. True asks for the next
  // chunk; false means the grammar has stopped, which ends the streaming as well.
  const auto drain = [&] {
    for (;;) {
      const xml::Event e = pull.next();
      switch (e.kind) {
        case xml::Event::start: g.start(e.name, PullAttrs{e, scratch}); break;
        case xml::Event::end: g.end(e.name); break;
        case xml::Event::text:
          // Text the grammar does not want, such as white space between cells, is skipped without
          // being decoded.
          if (std::string* out = g.capture()) {
            xml::append_text(*out, e);
            g.captured();
          }
          break;
        case xml::Event::need_more:
        case xml::Event::done: return true;
      }
      if (g.stopped) return false;
    }
  };
  const auto chunk = [&](const char* p, std::size_t n) {
    count(n);
    if (!checked) {
      checked = true;
      // The encoding is declared at the very start, so a look at up to 512 bytes of the first
      // chunk is enough. For another encoding the streaming ends before the scanner has been fed.
      if (!xml::declares_utf8(std::string_view(p, std::min<std::size_t>(n, 512)))) {
        other_encoding = true;
        return false;
      }
    }
    pull.feed(p, n, false);
    return drain();
  };
  try {
    if (ahead) pkg.stream_ahead(part, limits.sheet_part, limits.whole_part, chunk);
    else pkg.stream(part, limits.sheet_part, chunk);
    if (!other_encoding) {
      // An empty final feed marks the end of the part, and draining once more handles what that
      // brings. If the grammar stopped early, the rest was never read and there is no end to
      // check.
      if (!g.stopped) {
        pull.feed(nullptr, 0, true);
        drain();
      }
      return;
    }
  } catch (const xml::Malformed& m) {
    // The scanner knows a byte offset where expat knows a line, so the two paths word the place of
    // the damage differently.
    throw Refusal(damaged_message(pkg.path(), part + " の " + std::to_string(m.offset) + " バイト目: " + m.what));
  } catch (const xml::Doctype&) {
    refuse_doctype("<!DOCTYPE", pkg.path(), part);
  }
  // Reached only for the other encodings. The grammar has not seen an event yet, so expat can read
  // the part again from its beginning.
  ExpatRun run(pkg, part, limits.sheet_part);
  ExpatDriver<Grammar> d;
  d.g = &g;
  run.set_handler(&d);
  XML_SetElementHandler(run.parser(), ExpatDriver<Grammar>::start, ExpatDriver<Grammar>::end);
  XML_SetCharacterDataHandler(run.parser(), ExpatDriver<Grammar>::chars);
  run.run(count);
}

// Shared strings: the text of each <si>, rich text runs joined, phonetic runs left out.
struct SharedGrammar {
  SharedStrings* out = nullptr;
  const std::string* book = nullptr;
  const Limits* limits = nullptr;
  Totals* totals = nullptr;
  bool stopped = false;
  std::size_t committed = 0;  // end of the last whole entry in the pool
  // Counts open phonetic runs; while it is above zero, <t> is not captured.
  int rph = 0;
  bool in_t = false;

  template <class Attrs>
  void start(std::string_view name, const Attrs&) {
    const auto n = local_part(name);
    // Runs holding ab and c followed by a phonetic run holding x give the entry abc. A new <si>
    // first cuts the pool back to the last whole entry, so leftovers cannot leak into it.
    if (n == "t") in_t = rph == 0;
    else if (n == "rPh") ++rph;
    else if (n == "si") out->pool.resize(committed);
  }
  void end(std::string_view name) {
    const auto n = local_part(name);
    if (n == "t") in_t = false;
    else if (n == "rPh") --rph;
    else if (n == "si") add_entry();
  }
  // Text goes straight into the pool, which saves a buffer and a copy for each entry.
  std::string* capture() { return in_t ? &out->pool : nullptr; }
  void captured() {
    // Checks the entry while it is still growing, because add_entry adds it to the shared total
    // only at its end.
    if (out->pool.size() - committed > limits->cell_text) refuse_text();
  }

  // Empty entries are added as well. Cells refer to strings by position, so leaving one out would
  // shift all that follow.
  void add_entry() {
    std::string& pool = out->pool;
    if (pool.find("_x", committed) != std::string::npos) {
      // Only the new entry is decoded, in a copy, so that the finished entries before it stay as
      // they are. Most strings hold no _x and skip this.
      std::string tail = pool.substr(committed);
      decode_escapes(tail);
      pool.resize(committed);
      pool += tail;
    }
    if (out->starts.size() >= limits->shared_strings)
      throw Refusal("ブックの共有文字列が多すぎるため、読むのをやめました（" + std::to_string(limits->shared_strings) +
                    " 個まで）。\n\n" + *book);
    const std::size_t size = pool.size() - committed;
    if (totals->text.fetch_add(size) + size > limits->cell_text) refuse_text();
    // The old committed value is the start of this entry, so it has to be stored before committed
    // moves to the end.
    out->starts.push_back(static_cast<std::uint32_t>(committed));
    committed = pool.size();
  }
  [[noreturn]] void refuse_text() const { throw Refusal(text_too_large_message(*book, limits->cell_text)); }
};

std::string dangling_string_message(const std::string& book, const std::string& sheet, CellRef ref, std::string_view index) {
  return damaged_message(book, "シート「" + sheet + "」の " + ref_name(ref) + " が、ない共有文字列（" + std::string(index) +
                                   "）を指しています。");
}

// The formula as written in its anchor cell. Other cells of the group carry only the index and get
// this text shifted by their distance from the anchor.
struct SharedFormula {
  CellRef anchor;
  std::string text;
};

// The cells of one sheet part.
struct SheetGrammar {
  const std::string* book = nullptr;
  const std::string* sheet = nullptr;
  const SharedStrings* shared = nullptr;  // null: shared-string cells are deferred
  const CellSink* sink = nullptr;
  const Limits* limits = nullptr;
  Totals* totals = nullptr;
  SheetTail tail;
  bool stopped = false;

  // Zero until the first row is seen.
  std::uint32_t row = 0;      // current row
  std::uint32_t next_col = 1;
  bool in_data = false;
  bool in_cell = false;
  Cell cell;
  // The t attribute as one letter: s shared string, i inline, f string result of a formula, b
  // boolean, e error, d date, and n for a number or anything unknown.
  char type = 'n';
  // Tells an empty value from a missing one: a formula string with an empty <v> is empty text,
  // without <v> it is a blank cell.
  bool has_v = false;
  std::string v;
  std::string f;
  bool f_shared = false;
  bool f_has_text = false;
  std::string f_si;
  enum { none, cap_v, cap_f, cap_t } cap = none;
  // A <t> counts as cell text only while this is above zero.
  int is_depth = 0;   // inside <is>
  int rph = 0;
  std::uint64_t cell_room = 0;  // cell text this cell may still hold
  // Keyed by the si attribute, which is unique only within a sheet; each sheet gets a fresh
  // grammar and so a fresh map.
  std::unordered_map<std::string, SharedFormula> shared_formulas;

  [[noreturn]] void bad_ref(std::string_view ref) const {
    throw Refusal("セル番地が正しくないため、ブックを読めませんでした（「" + std::string(ref) + "」、シート「" + *sheet +
                  "」）。\n\nセル番地は A1 から XFD1048576 までです。\n\n" + *book);
  }

  template <class Attrs>
  void begin_cell(const Attrs& atts) {
    in_cell = true;
    // Cleared field by field: the strings keep their buffers from cell to cell.
    cell.type = CellType::blank;
    cell.number = 0;
    cell.text.clear();
    cell.raw.clear();
    cell.formula.clear();
    cell.style = 0;
    cell.shared = Cell::NO_SHARED;
    type = 'n';
    has_v = false;
    v.clear();
    f.clear();
    f_shared = false;
    f_has_text = false;
    f_si.clear();
    // The total is read once per cell, so captured() need not touch the shared counter for each
    // piece; finish_cell does the exact count. With 90 of 100 used, the room is 10. If the limit
    // is passed already it is 0, where a plain unsigned subtraction would wrap to a huge value.
    const std::uint64_t used = totals->text.load(std::memory_order_relaxed);
    cell_room = used < limits->cell_text ? limits->cell_text - used : 0;
    std::string_view r, t, st;
    atts.each([&](std::string_view qname, std::string_view value) {
      const std::string_view name = local_part(qname);
      if (name == "r") r = value;
      else if (name == "t") t = value;
      else if (name == "s") st = value;
    });
    if (!r.empty()) {
      auto ref = parse_ref(r);
      if (!ref) bad_ref(r);
      cell.ref = *ref;
    } else {
      // A cell without r takes the place after the previous one, and a cell before any row belongs
      // to row 1.
      if (row == 0) row = 1;
      if (next_col > MAX_COL) bad_ref("(" + std::to_string(next_col) + " 列目)");
      cell.ref = {row, next_col};
    }
    // Follows the written reference too: after C1, a cell without r is D1.
    next_col = cell.ref.col + 1;
    if (t == "s") type = 's';
    else if (t == "inlineStr") type = 'i';
    else if (t == "str") type = 'f';
    else if (t == "b") type = 'b';
    else if (t == "e") type = 'e';
    else if (t == "d") type = 'd';
    // If the number cannot be parsed, from_chars leaves the style at the 0 set above.
    if (!st.empty()) std::from_chars(st.data(), st.data() + st.size(), cell.style);
  }

  void finish_cell() {
    in_cell = false;
    const std::size_t text_size = v.size() + f.size();
    // Counted before escapes are decoded, so the total reflects what the file holds.
    if (totals->text.fetch_add(text_size, std::memory_order_relaxed) + text_size > limits->cell_text)
      throw Refusal(text_too_large_message(*book, limits->cell_text));
    // Formula text: shared formulas are stored once at their anchor.
    if (f_shared && !f_si.empty()) {
      if (f_has_text && !f.empty()) {
        // The text has to be copied into the map before the swap hands it to the cell. A later
        // cell that brings text under the same si becomes the new anchor.
        shared_formulas[f_si] = {cell.ref, f};
        cell.formula.swap(f);
      } else if (auto it = shared_formulas.find(f_si); it != shared_formulas.end()) {
        // With B1*2 anchored in A1, A3 is two rows down and gets B3*2. The casts make the
        // difference signed, as a cell may lie above or left of its anchor. An unknown si leaves
        // the formula empty.
        cell.formula = shift_formula(it->second.text, static_cast<long>(cell.ref.row) - it->second.anchor.row,
                                     static_cast<long>(cell.ref.col) - it->second.anchor.col);
      }
    } else {
      cell.formula.swap(f);
    }
    switch (type) {
      case 's': {
        // A break without setting a type leaves the cell blank, but it still reaches the sink with
        // its style and formula.
        if (!has_v || v.empty()) break;
        std::uint32_t idx = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), idx);
        // The whole value has to be an index. NO_SHARED is ruled out because it marks cells
        // without one. When the table is not at hand, the range check is left to shared_text.
        if (ec != std::errc() || p != v.data() + v.size() || idx == Cell::NO_SHARED || (shared && idx >= shared->size()))
          throw Refusal(dangling_string_message(*book, *sheet, cell.ref, v));
        cell.type = CellType::text;
        if (shared) cell.text.assign(shared->at(idx));
        else cell.shared = idx;
        break;
      }
      case 'i':
        cell.type = CellType::text;
        decode_escapes(v);
        cell.text.swap(v);
        break;
      case 'd':
        if (!has_v || v.empty()) break;
        cell.type = CellType::date;
        cell.text.swap(v);
        break;
      case 'f':
        // No test for an empty value here: a formula may well return an empty string.
        if (!has_v) break;
        cell.type = CellType::text;
        decode_escapes(v);
        cell.text.swap(v);
        break;
      case 'b':
        if (!has_v || v.empty()) break;
        cell.type = CellType::boolean;
        cell.number = truthy(v) ? 1 : 0;
        break;
      case 'e':
        if (!has_v || v.empty()) break;
        cell.type = CellType::error;
        cell.text.swap(v);
        break;
      default: {
        if (!has_v || v.empty()) break;
        double d = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
        // Accepted only if the number takes up the whole value: 1.5 is a number and keeps its
        // written form in raw, while 12abc becomes text.
        if (ec == std::errc() && p == v.data() + v.size()) {
          cell.type = CellType::number;
          cell.number = d;
          cell.raw.swap(v);
        } else {
          cell.type = CellType::text;  // not a number after all: keep what was written
          cell.text.swap(v);
        }
      }
    }
    // The sink ends the reading by returning false; the cell just passed has then been delivered
    // already.
    if (!(*sink)(cell)) stopped = true;
  }

  template <class Attrs>
  void start(std::string_view name, const Attrs& atts) {
    const auto n = local_part(name);
    // Inside a cell nothing falls through to the sheet-level tags, so an unknown child element is
    // ignored.
    if (in_cell) {
      if (n == "v") cap = cap_v, has_v = true, v.clear();
      else if (n == "f") {
        cap = cap_f;
        f_shared = atts.get("t") == "shared";
        f_si = atts.get("si");
      } else if (n == "is") {
        ++is_depth;
        has_v = true;
      } else if (n == "rPh") ++rph;
      else if (n == "t" && is_depth > 0 && rph == 0) cap = cap_t;
      return;
    }
    // Requiring sheetData keeps elements of the same name elsewhere in the part from being taken
    // for cells.
    if (n == "c" && in_data) return begin_cell(atts);
    if (n == "row" && in_data) {
      const auto r = atts.get("r");
      if (!r.empty()) {
        std::uint64_t value = 0;
        auto [p, ec] = std::from_chars(r.data(), r.data() + r.size(), value);
        if (ec != std::errc() || p != r.data() + r.size() || value < 1 || value > MAX_ROW) bad_ref("行 " + std::string(r));
        row = static_cast<std::uint32_t>(value);
      } else {
        // A row without a number follows the one before it. After row 1048576 this steps over the
        // edge, which the check below catches.
        ++row;
      }
      if (row > MAX_ROW) bad_ref("行 " + std::to_string(row));
      next_col = 1;
      return;
    }
    if (n == "sheetData") in_data = true;
    else if (n == "mergeCell") {
      // Merged ranges come after sheetData in the part, so the tail stays without them when the
      // sink stops early.
      const auto ref = atts.get("ref");
      auto range = parse_range(ref);
      if (!range) bad_ref(ref);
      tail.merged.push_back(*range);
    }
  }

  void end(std::string_view name) {
    const auto n = local_part(name);
    if (in_cell) {
      if (n == "c") return finish_cell();
      if (n == "v" || n == "t") cap = none;
      else if (n == "f") cap = none;
      else if (n == "is") --is_depth;
      else if (n == "rPh") --rph;
      return;
    }
    if (n == "sheetData") in_data = false;
  }

  std::string* capture() {
    switch (cap) {
      case cap_v:
      // Inline text shares the buffer of <v>, so the runs of a rich string are joined there.
      case cap_t: return &v;
      case cap_f: return &f;
      default: return nullptr;
    }
  }
  void captured() {
    if (cap == cap_f) f_has_text = true;
    if (v.size() + f.size() > cell_room) throw Refusal(text_too_large_message(*book, limits->cell_text));
  }
};

}  // namespace

struct WorkbookReader::Impl {
  Package pkg;
  Limits limits;
  std::string workbook_part;
  std::vector<SheetInfo> sheets;
  bool date1904 = false;
  std::string shared_part;
  // A cell's style number is an index into this list.
  std::vector<NumberFormat> formats;  // by cell format index
  NumberFormat general;

  // Mutable because const readers still add to the counts and load the shared strings on first
  // need.
  mutable Totals totals;
  mutable SharedStrings shared;
  mutable std::mutex shared_mutex;
  // Declared last, so it is destroyed first: waits for a load still running.
  mutable std::shared_future<void> shared_ready;

  Impl(const std::string& path, Limits l) : pkg(path), limits(l) {}
  const SheetInfo& sheet_with_part(std::size_t index) const;

  pugi::xml_document load_small(const std::string& part) const {
    const std::string xml = pkg.read(part, limits.small_part);
    if (totals.inflated.fetch_add(xml.size()) + xml.size() > limits.total_inflated)
      throw Refusal(total_too_large_message(pkg.path(), limits.total_inflated));
    // Has to come before pugixml sees the text, so a part with a document type is refused
    // unparsed.
    refuse_doctype(xml, pkg.path(), part);
    pugi::xml_document doc;
    // load_buffer keeps its own copy, so the document may outlive the string it was read from.
    const auto r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
    if (!r) throw Refusal(damaged_message(pkg.path(), part + ": " + r.description()));
    return doc;
  }

  void read_workbook() {
    // If the package names several main parts, the last one wins; without one the usual path is
    // tried.
    for (const auto& rel : pkg.relationships("", limits.small_part))
      if (ends_with(rel.type, REL_OFFICE_DOCUMENT) && !rel.target.empty()) workbook_part = rel.target;
    if (workbook_part.empty()) workbook_part = "xl/workbook.xml";
    if (!pkg.has(workbook_part))
      throw Refusal(damaged_message(pkg.path(), "ブックの本体（" + workbook_part + "）がありません。"));
    const auto rels = pkg.relationships(workbook_part, limits.small_part);
    std::string styles_part;
    for (const auto& rel : rels) {
      if (ends_with(rel.type, REL_SHARED_STRINGS)) shared_part = rel.target;
      else if (ends_with(rel.type, REL_STYLES)) styles_part = rel.target;
    }
    const pugi::xml_document doc = load_small(workbook_part);
    const pugi::xml_node root = doc.document_element();
    if (local_part(root.name()) != "workbook")
      throw Refusal(damaged_message(pkg.path(), workbook_part + " はブックの本体ではありません。"));
    date1904 = truthy(child(root, "workbookPr").attribute("date1904").value());
    // The keys are views and the values pointers into rels, which therefore must stay unchanged
    // while the map is in use.
    std::unordered_map<std::string_view, const Relationship*> by_id;  // the last of a repeated id
    by_id.reserve(rels.size());
    for (const auto& rel : rels) by_id.insert_or_assign(rel.id, &rel);
    for (pugi::xml_node s : child(root, "sheets").children()) {
      if (local_part(s.name()) != "sheet") continue;
      SheetInfo info;
      info.name = s.attribute("name").value();
      info.sheet_id = s.attribute("sheetId").as_uint();
      const std::string_view state = s.attribute("state").value();
      info.state = state == "hidden" ? SheetState::hidden : state == "veryHidden" ? SheetState::very_hidden : SheetState::visible;
      info.rel_id = rel_id_of(s);
      // A sheet whose relationship or part is missing is still listed, with an empty part, so the
      // indexes stay in step with the workbook. Only reading that sheet is refused.
      if (const auto it = by_id.find(info.rel_id); it != by_id.end()) {
        const Relationship& rel = *it->second;
        info.kind = ends_with(rel.type, REL_WORKSHEET)    ? SheetKind::worksheet
                    : ends_with(rel.type, REL_CHARTSHEET) ? SheetKind::chartsheet
                                                          : SheetKind::other;
        if (!rel.target.empty() && pkg.has(rel.target)) info.part = rel.target;
      }
      sheets.push_back(std::move(info));
    }
    // A workbook without styles is accepted; number_format then answers each style with the
    // general format.
    if (!styles_part.empty() && pkg.has(styles_part)) read_styles(styles_part);
  }

  void read_styles(const std::string& part) {
    const pugi::xml_document doc = load_small(part);
    const pugi::xml_node root = doc.document_element();
    std::unordered_map<std::uint32_t, std::string> custom;
    for (pugi::xml_node n : child(root, "numFmts").children())
      if (local_part(n.name()) == "numFmt")
        custom[n.attribute("numFmtId").as_uint()] = n.attribute("formatCode").value();
    for (pugi::xml_node xf : child(root, "cellXfs").children()) {
      // Anything but an xf is skipped without adding an entry, as cells count only the xf
      // elements.
      if (local_part(xf.name()) != "xf") continue;
      NumberFormat nf;
      nf.id = xf.attribute("numFmtId").as_uint();
      // A code given in the file takes precedence over the built-in meaning of the same id.
      if (auto it = custom.find(nf.id); it != custom.end()) {
        nf.code = it->second;
        nf.kind = format_code_kind(nf.code);
      } else {
        nf.kind = builtin_format_kind(nf.id);
      }
      formats.push_back(std::move(nf));
    }
  }

  // The shared strings are read through a package of their own, so that the load can run on
  // another thread while a sheet streams (one zip handle is not for two threads).
  void start_shared() const {
    // The lock makes sure that only one load starts, however many threads ask. It is held just for
    // the start, not while the strings load.
    std::lock_guard lock(shared_mutex);
    if (shared_ready.valid()) return;
    shared_ready = std::async(std::launch::async, [this] {
                     // Without a shared strings part the table stays empty, and a cell that points
                     // into it is refused.
                     if (shared_part.empty() || !pkg.has(shared_part)) return;
                     Package own(pkg.path());
                     load_shared(own);
                   }).share();
  }

  const SharedStrings& shared_strings() const {
    start_shared();
    // The load runs only once, so after a failure each later call throws the same error again.
    shared_ready.get();  // rethrows the load's failure
    return shared;
  }

  void load_shared(const Package& from) const {
    SharedGrammar g;
    g.out = &shared;
    g.book = &pkg.path();
    g.limits = &limits;
    g.totals = &totals;
    // Room for the whole part at once: the pool is never copied to grow, and what is left
    // unused is never touched.
    shared.pool.reserve(static_cast<std::size_t>(std::min(from.declared_size(shared_part), limits.cell_text)));
    // Not read ahead, since this already runs on a thread of its own.
    read_part(from, shared_part, limits, totals, g, false);
    shared.pool.resize(g.committed);  // text after the last entry belongs to none
  }
};

WorkbookReader::WorkbookReader(const std::string& path, Limits limits)
    : impl_(std::make_unique<Impl>(path, limits)) {
  impl_->read_workbook();
}

WorkbookReader::~WorkbookReader() = default;

const std::string& WorkbookReader::path() const { return impl_->pkg.path(); }
const std::vector<SheetInfo>& WorkbookReader::sheets() const { return impl_->sheets; }
bool WorkbookReader::date1904() const { return impl_->date1904; }
const std::string& WorkbookReader::workbook_part() const { return impl_->workbook_part; }

const NumberFormat& WorkbookReader::number_format(std::uint32_t style) const {
  // A style number beyond the list is not an error; it gets the general format.
  return style < impl_->formats.size() ? impl_->formats[style] : impl_->general;
}

namespace {

SheetTail parse_sheet(const WorkbookReader& wb, const Package& pkg, const SheetInfo& info, const Limits& limits,
                      Totals& totals, const SharedStrings* shared, const CellSink& sink) {
  SheetGrammar g;
  g.book = &wb.path();
  g.sheet = &info.name;
  g.shared = shared;
  g.sink = &sink;
  g.limits = &limits;
  g.totals = &totals;
  // Inflating runs a few pieces ahead on a thread of its own, for parts big enough to pay
  // for the thread.
  read_part(pkg, info.part, limits, totals, g, pkg.declared_size(info.part) > (1u << 20));
  return std::move(g.tail);
}

}  // namespace

const SheetInfo& WorkbookReader::Impl::sheet_with_part(std::size_t index) const {
  // at() throws std::out_of_range for an index with no sheet, while a listed sheet without a part
  // is refused as damage to the file.
  const SheetInfo& info = sheets.at(index);
  if (info.part.empty()) throw Refusal(damaged_message(pkg.path(), "シート「" + info.name + "」の中身がありません。"));
  return info;
}

SheetTail WorkbookReader::read_sheet(std::size_t index, const CellSink& sink) const {
  const SheetInfo& info = impl_->sheet_with_part(index);
  // The shared strings are waited for before parsing starts, so a failure to load them surfaces
  // before the sink gets any cell.
  return parse_sheet(*this, impl_->pkg, info, impl_->limits, impl_->totals, &impl_->shared_strings(), sink);
}

SheetTail WorkbookReader::read_sheet_deferred(std::size_t index, const CellSink& sink) const {
  const SheetInfo& info = impl_->sheet_with_part(index);
  // Only starts the load. Parsing goes on meanwhile, and shared-string cells reach the sink with
  // an index in shared and no text.
  impl_->start_shared();
  return parse_sheet(*this, impl_->pkg, info, impl_->limits, impl_->totals, nullptr, sink);
}

// Waits for the load if it is still running. The view points into the reader's own pool and must
// not outlive the reader. The sheet and the reference serve only the message.
std::string_view WorkbookReader::shared_text(std::size_t sheet, CellRef ref, std::uint32_t shared) const {
  const auto& all = impl_->shared_strings();
  if (shared >= all.size())
    throw Refusal(dangling_string_message(path(), impl_->sheets.at(sheet).name, ref, std::to_string(shared)));
  return all.at(shared);
}

}  // namespace pennoak::sheets
