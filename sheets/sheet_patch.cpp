/*
 * Rewrites worksheet XML as text, without building a tree: tags are scanned in order, changed
 * stretches are replaced and the rest is appended from the input. patch_sheet hands the work to a
 * Patcher, which walks the cell table while an iterator moves through the edits; since cell_key
 * sorts by row and then column, one pass can merge the two. Formats come from the StyleTable,
 * which may gain entries on the way, so its part has to be written after the sheets are patched.
 * new_sheet_xml makes an empty sheet ready for patching; copy_sheet_xml and drop_formula_results
 * filter an existing one.
 */
#include "sheets/sheet_patch.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/failure.h"
#include "common/text.h"
#include "sheets/formula_shift.h"
#include "sheets/xml_scan.h"

namespace pennoak::sheets {
namespace {

using xml::Tag;

// A missing attribute, one without leading digits and one too large for 32 bits all give
// `fallback`, because from_chars leaves `out` alone when it fails.
std::uint32_t to_uint(std::optional<std::string_view> v, std::uint32_t fallback = 0) {
  if (!v) return fallback;
  std::uint32_t out = fallback;
  std::from_chars(v->data(), v->data() + v->size(), out);
  return out;
}

// The offset after the close tag of an element whose start tag is `t`.
std::size_t close_after(std::string_view x, const Tag& t) {
  // An element without content ends with its own tag. Otherwise the first close tag of the same
  // qualified name is taken, which is enough for elements that never nest in themselves, such as
  // row, c and f. The result is npos when there is none, and callers must test for it.
  if (t.kind != Tag::open) return t.end;
  const std::string close = "</" + std::string(t.qname) + ">";
  const std::size_t k = x.find(close, t.end);
  return k == std::string_view::npos ? std::string_view::npos : k + close.size();
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The formula element of a cell: attributes and text (unescaped).
struct FormulaInfo {
  bool present = false;
  bool shared = false;
  // The group's number, kept as text since it is only compared and used as a map key.
  std::string si;
  bool anchor = false;  // holds the text of its shared group
  std::string text;
  std::size_t begin = 0, end = 0;  // the element within the cell's text
};

// Finds the first f element after the cell's own start tag. The offsets returned are relative to
// `cell`, not to the worksheet, so they can be used to cut the element out of the same view.
FormulaInfo formula_of(std::string_view cell) {
  FormulaInfo f;
  std::size_t pos = 0;
  auto first = xml::next_tag(cell, 0);
  if (!first) return f;
  pos = first->end;
  while (auto t = xml::next_tag(cell, pos)) {
    pos = t->end;
    if (t->local() != "f" || t->kind == Tag::close) continue;
    const std::string_view tag = t->text(cell);
    f.present = true;
    f.shared = xml::attr(tag, "t") == std::optional<std::string_view>("shared");
    if (auto si = xml::attr(tag, "si")) f.si = std::string(*si);
    f.begin = t->begin;
    f.end = close_after(cell, *t);
    if (t->kind == Tag::open && f.end != std::string_view::npos) {
      const std::size_t inner_end = cell.rfind("</", f.end - 1);
      f.text = xml::unescape(cell.substr(t->end, inner_end - t->end));
    }
    // Without a close tag the text stays empty and the element is taken to reach the end of the
    // cell.
    if (f.end == std::string_view::npos) f.end = cell.size();
    // In a shared group one cell carries the formula and the others only the group number. With C2
    // holding A2*B2 for group 0, C3 to C9 hold an f element with si 0 and no text, so C2 alone is
    // the anchor.
    f.anchor = f.shared && !f.text.empty();
    break;
  }
  return f;
}

// What the other cells of a group need once their anchor is overwritten: the formula text and the
// cell that its relative references are counted from.
struct SharedGroup {
  CellRef anchor;
  std::string text;
};

// Good for a single run(), which moves the output out of the object. It keeps views and references
// to its arguments, so they must outlive it.
class Patcher {
 public:
  Patcher(std::string_view x, const CellEdits& edits, StyleTable& styles, const std::string& book,
          const std::string& sheet)
      : x_(x), edits_(edits), styles_(styles), book_(book), sheet_(sheet), next_(edits.begin()) {
    // Source cells are collected before the walk, because a row that no edit touches must still be
    // opened when another cell wants the format of one of its cells.
    for (const auto& [k, w] : edits)
      if (w.style_from) {
        sources_.insert(cell_key(*w.style_from));
        source_rows_.insert(w.style_from->row);
      }
  }

  PatchResult run() {
    // Comes before any cell is emitted, since emitting can already add formats to styles_.
    check_merged();
    out_.reserve(x_.size() + edits_.size() * 80);
    std::size_t pos = 0;
    std::optional<Tag> t;
    // Up to the cell table: the dimension is widened to cover new cells.
    while ((t = xml::next_tag(x_, pos))) {
      if (t->local() == "sheetData" && (t->kind == Tag::open || t->kind == Tag::empty)) break;
      out_.append(x_.substr(pos, t->end - pos));
      if (t->local() == "dimension" && t->kind != Tag::close) {
        // The text just appended ends with the original dimension tag; cutting off the tag's
        // length leaves what stood before it, and the widened tag takes its place.
        out_.resize(out_.size() - (t->end - t->begin));
        out_ += widened_dimension(t->text(x_));
      }
      pos = t->end;
    }
    if (!t) throw Refusal(damaged_message_for("sheetData"));
    // New elements must carry the prefix this part uses for its own: from a sheetData tag written
    // with "x:", prefix_ becomes "x:" and cells are written as x:c.
    if (const auto colon = t->qname.find(':'); colon != std::string_view::npos) prefix_ = std::string(t->qname.substr(0, colon + 1));
    // An empty sheetData has no rows to merge with. Its tag loses the closing slash, all edits
    // become new rows, and a close tag is added behind them.
    if (t->kind == Tag::empty) {
      out_.append(x_.substr(pos, t->begin - pos));
      const std::string_view tag = t->text(x_);
      out_ += std::string(tag.substr(0, tag.size() - 2)) + ">";
      emit_rows_before(UINT32_MAX);
      out_ += "</" + std::string(t->qname) + ">";
      out_.append(x_.substr(t->end));
      result_.xml = std::move(out_);
      return std::move(result_);
    }
    out_.append(x_.substr(pos, t->end - pos));
    pos = t->end;
    std::uint32_t row_counter = 0;
    while ((t = xml::next_tag(x_, pos))) {
      // Edits below the last existing row are still waiting here and go in just before the close
      // tag. What follows the table, such as merged cells and page setup, is copied in one piece.
      if (t->kind == Tag::close && t->local() == "sheetData") {
        out_.append(x_.substr(pos, t->begin - pos));
        emit_rows_before(UINT32_MAX);
        out_.append(x_.substr(t->begin));
        result_.xml = std::move(out_);
        return std::move(result_);
      }
      if (t->local() != "row" || t->kind == Tag::close) {
        out_.append(x_.substr(pos, t->end - pos));
        pos = t->end;
        continue;
      }
      const std::string_view tag = t->text(x_);
      const auto r_attr = xml::attr(tag, "r");
      // A row may leave out its number and is then the one after the previous row: after row 4, an
      // unnumbered row counts as 5. An unreadable number is treated the same way.
      const std::uint32_t r = r_attr ? to_uint(r_attr, row_counter + 1) : row_counter + 1;
      row_counter = r;
      out_.append(x_.substr(pos, t->begin - pos));
      // Must come before the row itself is written, both to keep rows ascending and to leave next_
      // at the first edit that is not above this row.
      emit_rows_before(r);
      const std::size_t row_end = close_after(x_, *t);
      if (row_end == std::string_view::npos) throw Refusal(damaged_message_for("row"));
      const bool touched = next_ != edits_.end() && key_cell(next_->first).row == r;
      // A row is copied whole only if nothing inside can matter. It is opened when it has edits,
      // lacks a number, or holds a cell whose format is wanted elsewhere; and once expand_ has an
      // entry, every later row is opened, as any of them may hold cells of that shared group.
      if (!touched && expand_.empty() && r_attr && !source_rows_.count(r)) {
        out_.append(x_.substr(t->begin, row_end - t->begin));
      } else {
        patch_row(*t, row_end, r, !r_attr);
      }
      pos = row_end;
    }
    throw Refusal(damaged_message_for("sheetData"));
  }

 private:
  // `what` names the element that is missing, not closed, or reaches beyond its parent.
  std::string damaged_message_for(std::string_view what) const {
    return "ブックの中身を読めませんでした（壊れているか、途中で切れている可能性があります）。\n\n" + book_ +
           "\n\nシート「" + sheet_ + "」の " + std::string(what) + " が正しくありません。";
  }

  void check_merged() {
    // Merged ranges stand behind the cell table in a worksheet, so nothing before it needs
    // scanning. An empty sheetData tag does not match this search, and the scan then starts at the
    // beginning.
    const std::size_t tail = x_.find("sheetData>");
    std::size_t pos = tail == std::string_view::npos ? 0 : tail;
    std::vector<CellRange> merged;
    while (auto t = xml::next_tag(x_, pos)) {
      pos = t->end;
      if (t->local() != "mergeCell" || t->kind == Tag::close) continue;
      if (auto ref = xml::attr(t->text(x_), "ref"))
        if (auto range = parse_range(*ref)) merged.push_back(*range);
    }
    if (merged.empty()) return;
    for (const auto& [k, w] : edits_) {
      const CellRef c = key_cell(k);
      for (const auto& m : merged) {
        if (c.row < m.first.row || c.row > m.last.row || c.col < m.first.col || c.col > m.last.col) continue;
        // For the merged range B2:C3, a value for B2 is accepted and one for C2 is refused, while
        // an edit that empties C3 passes the next test.
        if (c == m.first) continue;
        if (w.content.kind == CellContent::Kind::empty) continue;  // nothing to write there
        throw Refusal(fmt::format(
            "結合セル（{}:{}）の左上以外のセル {} には書き込めません（シート「{}」）。\n\nMarkdown "
            "の表で、結合の左上以外のセルを空のままにしてください。",
            ref_name(m.first), ref_name(m.last), ref_name(c), sheet_));
      }
    }
  }

  // Takes the union of the old range and the cells that get content: A1:C3 with a new value in E2
  // becomes A1:E3. Emptied cells never shrink the range. If no cell lies outside, the tag comes
  // back byte for byte.
  std::string widened_dimension(std::string_view tag) {
    // Starts inside out, with the largest first and the smallest last corner, so that min and max
    // give the right result for the first cell when there is no readable old range.
    CellRange range{{UINT32_MAX, UINT32_MAX}, {0, 0}};
    bool any = false;
    if (auto ref = xml::attr(tag, "ref"))
      if (auto old = parse_range(*ref)) range = *old, any = true;
    bool grew = false;
    for (const auto& [k, w] : edits_) {
      if (w.content.kind == CellContent::Kind::empty) continue;
      const CellRef c = key_cell(k);
      if (any && c.row >= range.first.row && c.row <= range.last.row && c.col >= range.first.col &&
          c.col <= range.last.col)
        continue;
      range.first.row = std::min(range.first.row, c.row);
      range.first.col = std::min(range.first.col, c.col);
      range.last.row = std::max(range.last.row, c.row);
      range.last.col = std::max(range.last.col, c.col);
      any = grew = true;
    }
    if (!grew) return std::string(tag);
    const std::string ref = range.first == range.last ? ref_name(range.first)
                                                      : ref_name(range.first) + ":" + ref_name(range.last);
    return xml::with_attr(tag, "ref", ref);
  }

  // The format a written cell ends with; notes a wrapped cell for the row height.
  std::uint32_t style_for(const CellWrite& w, std::uint32_t existing) {
    // The order matters: an explicit style wins over style_from, and either replaces the existing
    // format. Only then is the date format applied, and wrapping is tested on the final result.
    std::uint32_t s = existing;
    if (w.style) s = *w.style;
    else if (w.style_from) {
      auto it = captured_.find(cell_key(*w.style_from));
      // A source cell that has no element in the sheet has no recorded format; the default format
      // 0 stands in.
      s = it == captured_.end() ? 0 : it->second;
    }
    // A format that already shows a date is left alone, so the user's own way of writing dates
    // survives.
    if (!w.date_format.empty() && !styles_.is_date(s)) s = styles_.with_number_format(s, w.date_format);
    if (w.fit_row && styles_.wraps(s)) reset_height_ = true;
    return s;
  }

  // Writes one complete c element. `existing` is the format of the cell being replaced, or 0 where
  // there was none. Nothing of the old cell but this format is carried over.
  void emit_cell(std::string& out, CellRef ref, const CellWrite& w, std::uint32_t existing) {
    const std::uint32_t s = style_for(w, existing);
    const auto& c = w.content;
    // An empty cell with the default format says nothing, so it is left out altogether. With any
    // other format it is kept as an element without content, which preserves fills and borders.
    if (c.kind == CellContent::Kind::empty && s == 0) return;
    const std::string& p = prefix_;  // the part's own prefix for the main namespace ("" mostly)
    out += "<" + p + "c r=\"" + ref_name(ref) + "\"";
    if (s) out += " s=\"" + std::to_string(s) + "\"";
    switch (c.kind) {
      case CellContent::Kind::empty: out += "/>"; return;
      // The digits go in unescaped, so c.text must already be a plain number in XML notation, with
      // a point as decimal sign. The number 12 in B3 with format 5 gives a c element with r B3, s
      // 5 and the v content 12.
      case CellContent::Kind::number: out += "><" + p + "v>" + c.text + "</" + p + "v></" + p + "c>"; return;
      case CellContent::Kind::boolean:
        out += " t=\"b\"><" + p + "v>" + (c.boolean ? "1" : "0") + "</" + p + "v></" + p + "c>";
        return;
      case CellContent::Kind::text:
        // An inline string keeps the text in the cell itself, so the shared string table needs no
        // new entry. Without xml:space, leading and trailing blanks could be lost on reading.
        out += " t=\"inlineStr\"><" + p + "is><" + p + "t xml:space=\"preserve\">" + cell_string_xml(c.text) + "</" + p +
               "t></" + p + "is></" + p + "c>";
        return;
      case CellContent::Kind::formula:
        // No v element is written, as the result is not known here; the flag lets the caller see
        // that the sheet now has a formula without a saved result.
        result_.formula_written = true;
        out += "><" + p + "f>" + xml::escape(c.text) + "</" + p + "f></" + p + "c>";
        return;
    }
  }

  // New rows for the edits of rows before `limit` that the part does not have.
  void emit_rows_before(std::uint32_t limit) {
    // Each turn of the loop uses up all edits of one row. If they all turn out empty with format
    // 0, no row is written, but next_ has still moved past them.
    while (next_ != edits_.end() && key_cell(next_->first).row < limit) {
      const std::uint32_t r = key_cell(next_->first).row;
      std::string cells;
      reset_height_ = false;
      for (; next_ != edits_.end() && key_cell(next_->first).row == r; ++next_)
        emit_cell(cells, key_cell(next_->first), next_->second, 0);
      if (!cells.empty()) out_ += "<" + prefix_ + "row r=\"" + std::to_string(r) + "\">" + cells + "</" + prefix_ + "row>";
    }
  }

  // Writes the edits of `row` that lie left of `col` and have no cell in the part. Passing
  // UINT32_MAX takes all that remain in the row.
  void emit_cells_before(std::string& out, std::uint32_t row, std::uint32_t col) {
    for (; next_ != edits_.end() && key_cell(next_->first).row == row && key_cell(next_->first).col < col; ++next_) {
      emit_cell(out, key_cell(next_->first), next_->second, 0);
      inserted_ = true;
    }
  }

  // Merges one existing row with its edits. The cells are gathered first and the start tag written
  // last, because only then is it known whether the height and spans attributes may stay. `add_r`
  // gives a row without a number an explicit one.
  void patch_row(const Tag& t, std::size_t row_end, std::uint32_t r, bool add_r) {
    std::string tag(t.text(x_));
    if (add_r) tag = xml::with_attr(tag, "r", std::to_string(r));
    std::string cells;
    reset_height_ = false;
    inserted_ = false;
    std::string close;
    std::size_t pos = t.end;
    if (t.kind == Tag::open) {
      close = "</" + std::string(t.qname) + ">";
      const std::size_t content_end = row_end - close.size();
      std::uint32_t col_counter = 0;
      while (pos < content_end) {
        auto c = xml::next_tag(x_, pos);
        if (!c || c->begin >= content_end) break;
        // Other elements inside the row, and the text before them, pass through unchanged.
        if (c->local() != "c" || c->kind == Tag::close) {
          cells.append(x_.substr(pos, c->end - pos));
          pos = c->end;
          continue;
        }
        cells.append(x_.substr(pos, c->begin - pos));
        const std::size_t cell_end = close_after(x_, *c);
        // A close tag beyond the end of the row belongs to a cell of a later row, so this cell was
        // never closed.
        if (cell_end == std::string_view::npos || cell_end > content_end) throw Refusal(damaged_message_for("c"));
        const std::string_view cell = x_.substr(c->begin, cell_end - c->begin);
        const std::string_view ctag = c->text(x_);
        const auto r_attr = xml::attr(ctag, "r");
        // Without a readable reference the cell is the one right of the previous: after C4, an
        // unmarked cell is D4.
        CellRef ref{r, col_counter + 1};
        if (r_attr) {
          if (auto p = parse_ref(*r_attr)) ref = *p;
        }
        col_counter = ref.col;
        emit_cells_before(cells, r, ref.col);
        const std::uint32_t s = to_uint(xml::attr(ctag, "s"));
        // The format is noted before the edit is applied, so a source cell that is itself edited
        // still hands on the format it had at first.
        if (sources_.count(cell_key(ref))) captured_[cell_key(ref)] = s;
        const bool edited = next_ != edits_.end() && next_->first == cell_key(ref);
        // A cheap test that spares most cells the tag scan. It may hit on other names beginning
        // with f; formula_of then decides.
        const bool maybe_formula = cell.find("<f") != std::string_view::npos || cell.find(":f") != std::string_view::npos;
        FormulaInfo f = maybe_formula ? formula_of(cell) : FormulaInfo{};
        if (edited) {
          // Overwriting the anchor takes the formula text away from the rest of its group, so it
          // is saved for the cells that follow. This is done even when the new content is a
          // formula too.
          if (f.anchor) expand_[f.si] = {ref, f.text};
          if (f.present && next_->second.content.kind != CellContent::Kind::formula)
            result_.formulas_removed.push_back(ref);
          emit_cell(cells, ref, next_->second, s);
          ++next_;
        } else if (f.present && f.shared && !f.anchor && expand_.count(f.si)) {
          // The group's text went with its first cell: this cell gets its own formula.
          const SharedGroup& g = expand_.at(f.si);
          // If the anchor was C2, the cell C5 gets the group's text moved by 3 rows and 0 columns.
          // Its saved result and format stay, since only the f element is replaced.
          const std::string moved = shift_formula(g.text, static_cast<long>(ref.row) - g.anchor.row,
                                                  static_cast<long>(ref.col) - g.anchor.col);
          std::string rebuilt(cell.substr(0, f.begin));
          rebuilt += "<" + prefix_ + "f>" + xml::escape(moved) + "</" + prefix_ + "f>";
          rebuilt += cell.substr(f.end);
          // The f element lies behind the start tag, so ctag.size() still marks the end of that
          // tag in the rebuilt text.
          if (!r_attr) rebuilt = xml::with_attr(rebuilt.substr(0, ctag.size()), "r", ref_name(ref)) + rebuilt.substr(ctag.size());
          cells += rebuilt;
        } else if (!r_attr) {
          // An implied position depends on the cell before it. If B1 is emptied and dropped, an
          // unmarked C1 would be read as B1; the explicit reference prevents that.
          cells += xml::with_attr(ctag, "r", ref_name(ref));
          cells.append(cell.substr(ctag.size()));
        } else {
          cells.append(cell);
        }
        pos = cell_end;
      }
      emit_cells_before(cells, r, UINT32_MAX);
      cells.append(x_.substr(pos, content_end - pos));
    } else {
      close = "</" + std::string(t.qname) + ">";
      emit_cells_before(cells, r, UINT32_MAX);
      // <row .../> becomes <row ...>cells</row>
      std::size_t k = tag.size() - 2;
      while (k > 0 && (tag[k - 1] == ' ' || tag[k - 1] == '\t' || tag[k - 1] == '\n' || tag[k - 1] == '\r')) --k;
      tag = tag.substr(0, k) + ">";
    }
    // Without a fixed height the spreadsheet program can fit the row to the wrapped text.
    if (reset_height_) tag = xml::without_attr(xml::without_attr(tag, "ht"), "customHeight");
    // The spans attribute is an optional hint about the columns in use. An inserted cell may lie
    // outside it, so it is dropped rather than recomputed.
    if (inserted_) tag = xml::without_attr(tag, "spans");
    if (t.kind == Tag::empty && cells.empty()) {
      // Nothing was added after all.
      out_ += tag.substr(0, tag.size() - 1) + "/>";
      return;
    }
    out_ += tag;
    out_ += cells;
    out_ += close;
  }

  std::string_view x_;
  const CellEdits& edits_;
  StyleTable& styles_;
  const std::string& book_;
  const std::string& sheet_;
  // The first edit not yet written. It only moves forward, and everything before it is done.
  CellEdits::const_iterator next_;
  std::set<std::uint64_t> sources_;
  std::set<std::uint32_t> source_rows_;
  std::map<std::uint64_t, std::uint32_t> captured_;
  // By group number: groups whose anchor was overwritten. Entries stay to the end of the sheet.
  std::map<std::string, SharedGroup> expand_;
  std::string out_;
  PatchResult result_;
  // This flag and inserted_ describe the row being built and are reset at the start of each one
  // that is patched.
  bool reset_height_ = false;
  bool inserted_ = false;
  std::string prefix_;
};

}  // namespace

CellContent CellContent::number(double v) {
  // Whole numbers are written as plain digits, where to_chars might choose an exponent: 1e10
  // becomes 10000000000. Below 1e15 a double holds every integer exactly, so the cast loses
  // nothing. Other values get the shortest text that reads back as the same double, 0.1 as "0.1".
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return integer(static_cast<std::int64_t>(v));
  char buf[40];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return {Kind::number, std::string(buf, end), false};
}

CellContent CellContent::integer(std::int64_t v) { return {Kind::number, std::to_string(v), false}; }

std::string cell_string_xml(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  for (std::size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The text "_x000D_" becomes "_x005F_x000D_": only the first underscore is replaced, and the
    // loop goes on with the x.
    if (c == '_' && i + 6 < s.size() && s[i + 1] == 'x' && is_hex(s[i + 2]) && is_hex(s[i + 3]) && is_hex(s[i + 4]) &&
        is_hex(s[i + 5]) && s[i + 6] == '_') {
      out += "_x005F_";  // a literal "_xHHHH_" must not read back as an escape
      continue;
    }
    // Tab and line feed can stand as they are. A carriage return is escaped as _x000D_, because an
    // XML parser would turn a raw one into a line feed.
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
      out += fmt::format("_x{:04X}_", c);
      continue;
    }
    // U+FFFE and U+FFFF are not XML characters.
    if (c == 0xEF && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(s[i + 2]) == 0xBE || static_cast<unsigned char>(s[i + 2]) == 0xBF)) {
      out += static_cast<unsigned char>(s[i + 2]) == 0xBE ? "_xFFFE_" : "_xFFFF_";
      // Two bytes here and one from the loop skip the three UTF-8 bytes of the character.
      i += 2;
      continue;
    }
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

PatchResult patch_sheet(std::string_view x, const CellEdits& edits, StyleTable& styles, const std::string& book,
                        const std::string& sheet) {
  // Without edits the part is not even scanned, so it comes back identical.
  if (edits.empty()) return {std::string(x), {}, false};
  return Patcher(x, edits, styles, book, sheet).run();
}

std::string drop_formula_results(std::string_view x, const std::function<bool(std::string_view)>& which,
                                 std::size_t* dropped) {
  // Set before the first return, so the caller gets a count on every path.
  if (dropped) *dropped = 0;
  if (x.find("<f") == std::string_view::npos && x.find(":f") == std::string_view::npos) return std::string(x);
  std::string out;
  std::size_t copied = 0, count = 0, pos = 0;
  std::map<std::string, bool> groups;  // shared group: whether its cells are chosen
  while (auto t = xml::next_tag(x, pos)) {
    pos = t->end;
    if (t->kind != Tag::open || t->local() != "c") continue;
    const std::size_t end = close_after(x, *t);
    // The scan stops at a cell that is not closed; it and all that follows are copied unchanged at
    // the end.
    if (end == std::string_view::npos) break;
    pos = end;
    const std::string_view cell = x.substr(t->begin, end - t->begin);
    if (cell.find("<f") == std::string_view::npos && cell.find(":f") == std::string_view::npos) continue;
    const FormulaInfo f = formula_of(cell);
    if (!f.present) continue;
    bool chosen = true;
    if (which) {
      // A cell without text of its own follows the verdict on its group's anchor, so `which` is
      // asked once per anchor and not with an empty text.
      if (f.shared && !f.anchor) {
        auto g = groups.find(f.si);
        chosen = g == groups.end() || g->second;  // a group not seen yet: chosen, to be safe
      } else {
        chosen = which(f.text);
        if (f.anchor) groups[f.si] = chosen;
      }
    }
    if (!chosen) continue;
    // The cell without its <v> elements, and without the type of the result.
    const std::size_t tag_len = t->end - t->begin;
    std::string rebuilt(cell.substr(0, tag_len));
    // The type attribute describes the saved result, for example text or an error, and means
    // nothing without it. For inlineStr it describes the is element, which stays.
    if (xml::attr(rebuilt, "t") != std::optional<std::string_view>("inlineStr")) rebuilt = xml::without_attr(rebuilt, "t");
    // `at` is where the scan goes on; `kept` is the start of the cell text not yet copied. Jumping
    // both past a v element is what leaves it out.
    std::size_t at = tag_len, kept = tag_len;
    bool had_value = false;
    while (auto v = xml::next_tag(cell, at)) {
      at = v->end;
      if (v->local() != "v" || v->kind == Tag::close) continue;
      const std::size_t v_end = xml::element_end(cell, *v);
      if (v_end == std::string_view::npos) break;
      rebuilt.append(cell.substr(kept, v->begin - kept));
      kept = at = v_end;
      had_value = true;
    }
    // A formula cell with no saved result stays as it was, type included, and is not counted.
    if (!had_value) continue;
    rebuilt.append(cell.substr(kept));
    if (out.empty()) out.reserve(x.size());
    out.append(x.substr(copied, t->begin - copied));
    out += rebuilt;
    copied = end;
    ++count;
  }
  if (dropped) *dropped = count;
  if (!count) return std::string(x);
  out.append(x.substr(copied));
  return out;
}

// The result has an empty sheetData and a dimension of A1, both of which patch_sheet fills in and
// widens when cells are written.
std::string new_sheet_xml(const std::map<std::uint32_t, double>& widths, std::optional<CellRef> freeze) {
  std::string out =
      R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
      "\n"
      R"(<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
      R"(<dimension ref="A1"/><sheetViews><sheetView workbookViewId="0">)";
  if (freeze && (freeze->row > 1 || freeze->col > 1)) {
    // `freeze` is the first cell that scrolls, counted from 1. B3 freezes 1 column and 2 rows with
    // bottomRight active; A2 freezes one row with bottomLeft; A1 freezes nothing and never gets
    // here.
    const std::uint32_t xs = freeze->col - 1, ys = freeze->row - 1;
    const char* pane = xs && ys ? "bottomRight" : ys ? "bottomLeft" : "topRight";
    out += "<pane";
    if (xs) out += fmt::format(" xSplit=\"{}\"", xs);
    if (ys) out += fmt::format(" ySplit=\"{}\"", ys);
    const std::string cell = ref_name(*freeze);
    out += fmt::format(R"( topLeftCell="{}" activePane="{}" state="frozen"/><selection pane="{}" activeCell="{}" sqref="{}"/>)",
                       cell, pane, pane, cell, cell);
  }
  out += R"(</sheetView></sheetViews><sheetFormatPr defaultRowHeight="15"/>)";
  if (!widths.empty()) {
    out += "<cols>";
    for (const auto& [col, w] : widths)
      out += fmt::format(R"(<col min="{}" max="{}" width="{}" customWidth="1"/>)", col, col, w);
    out += "</cols>";
  }
  out += R"(<sheetData/><pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/></worksheet>)";
  return out;
}

std::string copy_sheet_xml(std::string_view x, const std::set<std::string>& dropped) {
  // These are left out wherever they stand directly under the worksheet element, whether or not
  // their ids are in `dropped`.
  static const std::set<std::string_view> DROP = {"drawing", "legacyDrawing", "legacyDrawingHF", "drawingHF",
                                                  "picture", "oleObjects", "controls", "tableParts",
                                                  "webPublishItems", "customProperties", "AlternateContent"};
  std::string out;
  out.reserve(x.size());
  std::size_t pos = 0;
  // The number of elements open around the current position, so 1 means directly under the root.
  // Elements copied or skipped whole do not change it.
  int depth = 0;
  while (auto t = xml::next_tag(x, pos)) {
    out.append(x.substr(pos, t->begin - pos));
    pos = t->end;
    const std::string_view tag = t->text(x);
    if (t->kind == Tag::close) {
      --depth;
      out.append(tag);
      continue;
    }
    if (t->kind == Tag::other) {
      out.append(tag);
      continue;
    }
    if (t->local() == "sheetData" && t->kind == Tag::open) {
      // The cells are copied as they are.
      const std::size_t end = close_after(x, *t);
      // A part that cannot be followed to the end of an element is returned unchanged rather than
      // cut short.
      if (end == std::string_view::npos) return std::string(x);
      out.append(x.substr(t->begin, end - t->begin));
      pos = end;
      continue;
    }
    const auto rid = xml::prefixed_attr(tag, "id");
    const bool dangling = rid && dropped.count(std::string(*rid));
    // Elsewhere an element goes, with its content, if its relationship id is in `dropped`, as the
    // id would lead nowhere in the copy. pageSetup is kept for its paper size and orientation and
    // only loses the id below.
    if ((depth == 1 && DROP.count(t->local())) || (dangling && t->local() != "pageSetup")) {
      const std::size_t end = xml::element_end(x, *t);
      if (end == std::string_view::npos) return std::string(x);
      pos = end;
      continue;
    }
    std::string kept(tag);
    // Two selected sheets would be opened as a group, and typing in one would change both.
    if (t->local() == "sheetView") kept = xml::without_attr(kept, "tabSelected");
    // Two sheets with one code name would confuse the macro project.
    if (t->local() == "sheetPr") kept = xml::without_attr(kept, "codeName");
    if (t->local() == "pageSetup" && dangling) {
      // The printer settings part stays with the original sheet.
      kept = xml::without_prefixed_attr(kept, "id");
    }
    out += kept;
    if (t->kind == Tag::open) ++depth;
  }
  out.append(x.substr(pos));
  return out;
}

}  // namespace pennoak::sheets
