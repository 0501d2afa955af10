#include "sheets/workbook_reader.h"

#include <expat.h>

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

namespace pennoak::sheets {
namespace {

constexpr std::string_view REL_OFFICE_DOCUMENT = "/officeDocument";
constexpr std::string_view REL_WORKSHEET = "/worksheet";
constexpr std::string_view REL_CHARTSHEET = "/chartsheet";
constexpr std::string_view REL_SHARED_STRINGS = "/sharedStrings";
constexpr std::string_view REL_STYLES = "/styles";

bool ends_with(std::string_view s, std::string_view tail) { return s.ends_with(tail); }

std::string_view attr(const XML_Char** atts, std::string_view name) {
  for (int i = 0; atts[i]; i += 2)
    if (local_name(atts[i]) == name) return atts[i + 1];
  return {};
}

pugi::xml_node child(pugi::xml_node n, std::string_view name) {
  for (pugi::xml_node c : n.children())
    if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
  return {};
}

// The id attribute in the relationships namespace, whatever its prefix.
std::string rel_id_of(pugi::xml_node n) {
  for (pugi::xml_attribute a : n.attributes()) {
    std::string_view name = a.name();
    if (name.find(':') != std::string_view::npos && local_name(name) == "id") return a.value();
  }
  return {};
}

bool truthy(std::string_view v) { return v == "1" || v == "true"; }

class ExpatRun;
// The user data of every parse: handlers reach their run through it.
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
    XML_SetUserData(parser_, handler);
  }
  ~ExpatRun() { XML_ParserFree(parser_); }
  XML_Parser parser() const { return parser_; }

  void fail(std::exception_ptr e, bool doctype = false) {
    if (!error_) {
      error_ = std::move(e);
      doctype_ = doctype;
    }
    XML_StopParser(parser_, XML_FALSE);
  }
  bool halted() const { return error_ || stopped_; }
  void stop() {
    stopped_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  void run() {
    bool done = false;
    pkg_.stream_ahead(part_, limit_, [&](const char* p, std::size_t n) {
      if (XML_Parse(parser_, p, static_cast<int>(n), XML_FALSE) != XML_STATUS_OK) {
        done = true;
        return false;
      }
      return true;
    });
    if (!done && XML_Parse(parser_, "", 0, XML_TRUE) != XML_STATUS_OK) done = true;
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

// Shared strings: the text of each <si>, rich text runs joined, phonetic runs left out.
struct SharedStringsParse : ParseBase {
  std::vector<std::string>* out;
  std::string cur;
  int rph = 0;
  bool in_t = false;

  static void start(void* ud, const XML_Char* name, const XML_Char**) {
    auto* s = static_cast<SharedStringsParse*>(ud);
    const auto n = local_name(name);
    if (n == "t") s->in_t = s->rph == 0;
    else if (n == "rPh") ++s->rph;
    else if (n == "si") s->cur.clear();
  }
  static void end(void* ud, const XML_Char* name) {
    auto* s = static_cast<SharedStringsParse*>(ud);
    const auto n = local_name(name);
    if (n == "t") s->in_t = false;
    else if (n == "rPh") --s->rph;
    else if (n == "si") {
      decode_escapes(s->cur);
      s->out->push_back(std::move(s->cur));
      s->cur.clear();
    }
  }
  static void chars(void* ud, const XML_Char* p, int len) {
    auto* s = static_cast<SharedStringsParse*>(ud);
    if (s->in_t) s->cur.append(p, static_cast<std::size_t>(len));
  }
};

std::string dangling_string_message(const std::string& book, const std::string& sheet, CellRef ref, std::string_view index) {
  return damaged_message(book, "シート「" + sheet + "」の " + ref_name(ref) + " が、ない共有文字列（" + std::string(index) +
                                   "）を指しています。");
}

struct SharedFormula {
  CellRef anchor;
  std::string text;
};

// The cells of one sheet part.
struct SheetParse : ParseBase {
  const std::string* book = nullptr;
  const std::string* sheet = nullptr;
  const std::vector<std::string>* shared = nullptr;  // null: shared-string cells are deferred
  const CellSink* sink = nullptr;
  SheetTail tail;

  std::uint32_t row = 0;      // current row
  std::uint32_t next_col = 1;
  bool in_data = false;
  bool in_cell = false;
  Cell cell;
  char type = 'n';
  bool has_v = false;
  std::string v;
  std::string f;
  bool f_shared = false;
  bool f_has_text = false;
  std::string f_si;
  enum { none, cap_v, cap_f, cap_t } cap = none;
  int is_depth = 0;   // inside <is>
  int rph = 0;
  std::unordered_map<std::string, SharedFormula> shared_formulas;

  void bad_ref(std::string_view ref) {
    run->fail(std::make_exception_ptr(Refusal(
        "セル番地が正しくないため、ブックを読めませんでした（「" + std::string(ref) + "」、シート「" + *sheet +
        "」）。\n\nセル番地は A1 から XFD1048576 までです。\n\n" + *book)));
  }

  void begin_cell(const XML_Char** atts) {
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
    std::string_view r, t, st;
    for (int i = 0; atts[i]; i += 2) {
      const std::string_view name = local_name(atts[i]);
      if (name == "r") r = atts[i + 1];
      else if (name == "t") t = atts[i + 1];
      else if (name == "s") st = atts[i + 1];
    }
    if (!r.empty()) {
      auto ref = parse_ref(r);
      if (!ref) return bad_ref(r);
      cell.ref = *ref;
    } else {
      if (row == 0) row = 1;
      if (next_col > MAX_COL) return bad_ref("(" + std::to_string(next_col) + " 列目)");
      cell.ref = {row, next_col};
    }
    next_col = cell.ref.col + 1;
    if (t == "s") type = 's';
    else if (t == "inlineStr") type = 'i';
    else if (t == "str") type = 'f';
    else if (t == "b") type = 'b';
    else if (t == "e") type = 'e';
    else if (t == "d") type = 'd';
    if (!st.empty()) std::from_chars(st.data(), st.data() + st.size(), cell.style);
  }

  void finish_cell() {
    in_cell = false;
    // Formula text: shared formulas are stored once at their anchor.
    if (f_shared && !f_si.empty()) {
      if (f_has_text && !f.empty()) {
        shared_formulas[f_si] = {cell.ref, f};
        cell.formula.swap(f);
      } else if (auto it = shared_formulas.find(f_si); it != shared_formulas.end()) {
        cell.formula = shift_formula(it->second.text, static_cast<long>(cell.ref.row) - it->second.anchor.row,
                                     static_cast<long>(cell.ref.col) - it->second.anchor.col);
      }
    } else {
      cell.formula.swap(f);
    }
    switch (type) {
      case 's': {
        if (!has_v || v.empty()) break;
        std::uint32_t idx = 0;
        auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), idx);
        if (ec != std::errc() || p != v.data() + v.size() || idx == Cell::NO_SHARED || (shared && idx >= shared->size())) {
          run->fail(std::make_exception_ptr(Refusal(dangling_string_message(*book, *sheet, cell.ref, v))));
          return;
        }
        cell.type = CellType::text;
        if (shared) cell.text = (*shared)[idx];
        else cell.shared = idx;
        break;
      }
      case 'i':
        cell.type = CellType::text;
        decode_escapes(v);
        cell.text.swap(v);
        break;
      case 'f':
      case 'd':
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
    try {
      if (!(*sink)(cell)) run->stop();
    } catch (...) {
      run->fail(std::current_exception());
    }
  }

  static void start(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* s = static_cast<SheetParse*>(ud);
    if (s->run->halted()) return;
    const auto n = local_name(name);
    if (s->in_cell) {
      if (n == "v") s->cap = cap_v, s->has_v = true, s->v.clear();
      else if (n == "f") {
        s->cap = cap_f;
        s->f_shared = attr(atts, "t") == "shared";
        s->f_si = std::string(attr(atts, "si"));
      } else if (n == "is") {
        ++s->is_depth;
        s->has_v = true;
      } else if (n == "rPh") ++s->rph;
      else if (n == "t" && s->is_depth > 0 && s->rph == 0) s->cap = cap_t;
      return;
    }
    if (n == "c" && s->in_data) return s->begin_cell(atts);
    if (n == "row" && s->in_data) {
      const auto r = attr(atts, "r");
      if (!r.empty()) {
        std::uint64_t v = 0;
        auto [p, ec] = std::from_chars(r.data(), r.data() + r.size(), v);
        if (ec != std::errc() || p != r.data() + r.size() || v < 1 || v > MAX_ROW)
          return s->bad_ref("行 " + std::string(r));
        s->row = static_cast<std::uint32_t>(v);
      } else {
        ++s->row;
      }
      if (s->row > MAX_ROW) return s->bad_ref("行 " + std::to_string(s->row));
      s->next_col = 1;
      return;
    }
    if (n == "sheetData") s->in_data = true;
    else if (n == "mergeCell") {
      const auto ref = attr(atts, "ref");
      auto range = parse_range(ref);
      if (!range) return s->bad_ref(ref);
      s->tail.merged.push_back(*range);
    }
  }

  static void end(void* ud, const XML_Char* name) {
    auto* s = static_cast<SheetParse*>(ud);
    if (s->run->halted()) return;
    const auto n = local_name(name);
    if (s->in_cell) {
      if (n == "c") return s->finish_cell();
      if (n == "v" || n == "t") s->cap = none;
      else if (n == "f") s->cap = none;
      else if (n == "is") --s->is_depth;
      else if (n == "rPh") --s->rph;
      return;
    }
    if (n == "sheetData") s->in_data = false;
  }

  static void chars(void* ud, const XML_Char* p, int len) {
    auto* s = static_cast<SheetParse*>(ud);
    switch (s->cap) {
      case cap_v:
      case cap_t: s->v.append(p, static_cast<std::size_t>(len)); break;
      case cap_f:
        s->f.append(p, static_cast<std::size_t>(len));
        s->f_has_text = true;
        break;
      default: break;
    }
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
  std::vector<NumberFormat> formats;  // by cell format index
  NumberFormat general;

  mutable std::vector<std::string> shared;
  mutable std::mutex shared_mutex;
  // Declared last, so it is destroyed first: waits for a load still running.
  mutable std::shared_future<void> shared_ready;

  Impl(const std::string& path, Limits l) : pkg(path), limits(l) {}
  const SheetInfo& sheet_with_part(std::size_t index) const;

  pugi::xml_document load_small(const std::string& part) const {
    const std::string xml = pkg.read(part, limits.small_part);
    refuse_doctype(xml, pkg.path(), part);
    pugi::xml_document doc;
    const auto r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
    if (!r) throw Refusal(damaged_message(pkg.path(), part + ": " + r.description()));
    return doc;
  }

  void read_workbook() {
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
    if (local_name(root.name()) != "workbook")
      throw Refusal(damaged_message(pkg.path(), workbook_part + " はブックの本体ではありません。"));
    date1904 = truthy(child(root, "workbookPr").attribute("date1904").value());
    for (pugi::xml_node s : child(root, "sheets").children()) {
      if (local_name(s.name()) != "sheet") continue;
      SheetInfo info;
      info.name = s.attribute("name").value();
      info.sheet_id = s.attribute("sheetId").as_uint();
      const std::string_view state = s.attribute("state").value();
      info.state = state == "hidden" ? SheetState::hidden : state == "veryHidden" ? SheetState::very_hidden : SheetState::visible;
      info.rel_id = rel_id_of(s);
      for (const auto& rel : rels) {
        if (rel.id != info.rel_id) continue;
        info.kind = ends_with(rel.type, REL_WORKSHEET)    ? SheetKind::worksheet
                    : ends_with(rel.type, REL_CHARTSHEET) ? SheetKind::chartsheet
                                                          : SheetKind::other;
        if (!rel.target.empty() && pkg.has(rel.target)) info.part = rel.target;
      }
      sheets.push_back(std::move(info));
    }
    if (!styles_part.empty() && pkg.has(styles_part)) read_styles(styles_part);
  }

  void read_styles(const std::string& part) {
    const pugi::xml_document doc = load_small(part);
    const pugi::xml_node root = doc.document_element();
    std::unordered_map<std::uint32_t, std::string> custom;
    for (pugi::xml_node n : child(root, "numFmts").children())
      if (local_name(n.name()) == "numFmt")
        custom[n.attribute("numFmtId").as_uint()] = n.attribute("formatCode").value();
    for (pugi::xml_node xf : child(root, "cellXfs").children()) {
      if (local_name(xf.name()) != "xf") continue;
      NumberFormat nf;
      nf.id = xf.attribute("numFmtId").as_uint();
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
    std::lock_guard lock(shared_mutex);
    if (shared_ready.valid()) return;
    shared_ready = std::async(std::launch::async, [this] {
                     if (shared_part.empty() || !pkg.has(shared_part)) return;
                     Package own(pkg.path());
                     load_shared(own);
                   }).share();
  }

  const std::vector<std::string>& shared_strings() const {
    start_shared();
    shared_ready.get();  // rethrows the load's failure
    return shared;
  }

  void load_shared(const Package& from) const {
    ExpatRun run(from, shared_part, limits.sheet_part);
    SharedStringsParse p;
    p.out = &shared;
    run.set_handler(&p);
    XML_SetElementHandler(run.parser(), SharedStringsParse::start, SharedStringsParse::end);
    XML_SetCharacterDataHandler(run.parser(), SharedStringsParse::chars);
    run.run();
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
  return style < impl_->formats.size() ? impl_->formats[style] : impl_->general;
}

namespace {

SheetTail parse_sheet(const WorkbookReader& wb, const Package& pkg, const SheetInfo& info, std::uint64_t limit,
                      const std::vector<std::string>* shared, const CellSink& sink) {
  ExpatRun run(pkg, info.part, limit);
  SheetParse p;
  run.set_handler(&p);
  p.book = &wb.path();
  p.sheet = &info.name;
  p.shared = shared;
  p.sink = &sink;
  XML_SetElementHandler(run.parser(), SheetParse::start, SheetParse::end);
  XML_SetCharacterDataHandler(run.parser(), SheetParse::chars);
  run.run();
  return std::move(p.tail);
}

}  // namespace

const SheetInfo& WorkbookReader::Impl::sheet_with_part(std::size_t index) const {
  const SheetInfo& info = sheets.at(index);
  if (info.part.empty()) throw Refusal(damaged_message(pkg.path(), "シート「" + info.name + "」の中身がありません。"));
  return info;
}

SheetTail WorkbookReader::read_sheet(std::size_t index, const CellSink& sink) const {
  const SheetInfo& info = impl_->sheet_with_part(index);
  return parse_sheet(*this, impl_->pkg, info, impl_->limits.sheet_part, &impl_->shared_strings(), sink);
}

SheetTail WorkbookReader::read_sheet_deferred(std::size_t index, const CellSink& sink) const {
  const SheetInfo& info = impl_->sheet_with_part(index);
  impl_->start_shared();
  return parse_sheet(*this, impl_->pkg, info, impl_->limits.sheet_part, nullptr, sink);
}

const std::string& WorkbookReader::shared_text(std::size_t sheet, CellRef ref, std::uint32_t shared) const {
  const auto& all = impl_->shared_strings();
  if (shared >= all.size())
    throw Refusal(dangling_string_message(path(), impl_->sheets.at(sheet).name, ref, std::to_string(shared)));
  return all[shared];
}

}  // namespace pennoak::sheets
