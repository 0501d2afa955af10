// Tables into sheets: cells written one by one, new plain sheets, the add and replace runs.
#include <fmt/format.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"
#include "du2doro/du2doro.h"
#include "du2doro/internal.h"
#include "sheets/workbook_writer.h"

namespace pennoak::du2doro {
namespace {

// The longest head of `s` that fits in `units` UTF-16 units (the measure of sheet names).
std::string cut_utf16(std::string_view s, std::size_t units) {
  // n counts the units used and i the bytes taken. i moves only after a whole code point has
  // fitted, so neither a UTF-8 sequence nor a surrogate pair is split. With 31 units, one
  // character above U+FFFF leaves room for 29 ASCII letters.
  std::size_t n = 0, i = 0;
  while (i < s.size()) {
    std::size_t k = i;
    const std::size_t w = text::next_code_point(s, k) > 0xFFFF ? 2 : 1;
    if (n + w > units) break;
    n += w;
    i = k;
  }
  return std::string(s.substr(0, i));
}

// Closes its descriptor on every way out of a scope, exceptions included. A negative fd means
// there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Every byte of `in` into `out`; the number copied. Short writes are continued, a write that
// makes no progress (a full disk, a file-size limit) is an error.
std::uint64_t copy_all(int in, int out, const std::string& from, const std::string& to) {
  std::vector<char> buf(1 << 20);
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(in, buf.data(), buf.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      throw FsError::from_errno(errno, from);
    }
    if (got == 0) return total;
    // write may take only part of the buffer, so the rest is offered again from where it stopped.
    for (ssize_t done = 0; done < got;) {
      const ssize_t put = ::write(out, buf.data() + done, static_cast<std::size_t>(got - done));
      if (put < 0 && errno == EINTR) continue;
      // A write that returns 0 sets no errno, so ENOSPC is reported for it in place of a stale
      // value.
      if (put <= 0) throw FsError::from_errno(put < 0 ? errno : ENOSPC, to);
      done += put;
    }
    total += static_cast<std::uint64_t>(got);
  }
}

sheets::StyleSpec thin_border() {
  sheets::StyleSpec s;
  s.border = std::string(BORDER_COLOR);
  return s;
}

}  // namespace

Typed put(sheets::WorkbookWriter& book, std::size_t sheet, std::uint32_t row, std::uint32_t col, std::string_view raw,
          const dure2re::Value* sample, bool keep_style, const sheets::StyleSpec* style, bool fit_row,
          const sheets::CellRef* style_from, bool was_formula) {
  // The sample is the value the cell held before. It steers the typing: "12" over a text cell
  // stays text, but becomes an integer where there is no sample.
  const Typed v = to_value(raw, sample);
  sheets::CellWrite w;
  w.fit_row = fit_row;
  if (style_from) w.style_from = *style_from;
  using sheets::CellContent;
  // Text of "=" alone is written as a string even over a formula, because there would be no
  // formula left after the sign.
  switch (v.kind) {
    case Typed::Kind::empty: w.content = CellContent::empty_cell(); break;
    case Typed::Kind::text:
      // A text beginning with "=" becomes a formula only where the sheet held one: a cell
      // that showed the text "=x" is no formula, though its value reads the same.
      if (v.text.starts_with("=") && v.text.size() > 1 && was_formula)
        w.content = CellContent::formula(v.text.substr(1));
      else
        w.content = CellContent::string(v.text);
      break;
    case Typed::Kind::integer: w.content = CellContent::integer(v.integer); break;
    case Typed::Kind::real: w.content = CellContent::number(v.real); break;
    case Typed::Kind::boolean: w.content = CellContent::truth(v.boolean); break;
    case Typed::Kind::datetime:
      // The serial number of a date depends on the epoch the workbook uses, so the book's own
      // setting is passed along.
      w.content = CellContent::number(sheets::to_serial(v.year, v.month, v.day, v.hour, v.minute, v.second, book.date1904()));
      break;
    case Typed::Kind::time:
      // A time of day is stored as a fraction of a day: 9:00 is 32400 / 86400.0 = 0.375.
      w.content = CellContent::number((v.hour * 3600 + v.minute * 60 + v.second) / 86400.0);
      break;
  }
  if (keep_style) {
    // A date in a cell that showed a number would read back as its serial number.
    w.date_format = v.format;
  } else {
    // Works on a copy, so the number format and wrapping of one cell do not leak into the caller's
    // style, which write_plain_sheet shares between many cells.
    sheets::StyleSpec s = style ? *style : sheets::StyleSpec{};
    s.number_format = v.format;
    // Line breaks come from <br> in the table and show as separate lines only when the cell wraps.
    if (v.kind == Typed::Kind::text && v.text.find('\n') != std::string::npos) {
      s.wrap = true;
      s.vertical = "top";
    }
    w.style = book.styles().add(s);
  }
  book.write(sheet, {row, col}, std::move(w));
  return v;
}

std::string backup_path(const std::string& book, const std::string& stamp) {
  const std::string name = files::file_name(book);
  // For "売上.xlsx" and a stamp S this asks for "売上_変更前_S.xlsx" in the workbook's own folder.
  return unique_file(files::join(files::parent(book), files::stem(name) + "_変更前_" + stamp + files::extension(name)));
}

std::string unique_file(const std::string& path) {
  if (!files::exists(path)) return path;
  const std::string folder = files::parent(path), name = files::file_name(path);
  const std::string stem = files::stem(name), ext = files::extension(name);
  // The first name tried is the plain one, so numbering starts at 2: "a.xlsx", "a_2.xlsx",
  // "a_3.xlsx". The name is only found free, not reserved; make_backup has to claim it itself.
  for (int n = 2;; ++n) {
    const std::string p = files::join(folder, fmt::format("{}_{}{}", stem, n, ext));
    if (!files::exists(p)) return p;
  }
}

std::string make_backup(const std::string& book, const std::string& stamp) {
  // Non-blocking, so that a FIFO given as the workbook is refused instead of waited on.
  Fd in{::open(book.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)};
  if (in.fd < 0) throw FsError::from_errno(errno, book);
  struct stat st {};
  // Asks the open descriptor rather than the path, so the facts belong to the very file that is
  // copied, even if the path is replaced meanwhile.
  if (::fstat(in.fd, &st) != 0) throw FsError::from_errno(errno, book);
  if (!S_ISREG(st.st_mode)) throw FsError::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, book);
  std::string to;
  Fd out;
  // O_EXCL: never write through a name that appeared since it was found free.
  for (int tries = 0; out.fd < 0; ++tries) {
    // Worked out again on each try, so a name taken in the meantime leads to the next free number.
    to = backup_path(book, stamp);
    // Mode 0600 keeps the copy private to its owner while it is filled; the workbook's own
    // permissions are set after the contents are complete.
    out.fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name collision is retried, and after 100 retries that too is reported. Any other
    // error ends the loop at once.
    if (out.fd < 0 && (errno != EEXIST || tries >= 100)) throw FsError::from_errno(errno, to);
  }
  try {
    const std::uint64_t copied = copy_all(in.fd, out.fd, book, to);
    // The second look at the source catches a workbook saved by another program during the copy:
    // its size or modification time then differs from the first fstat, and the mixed copy is
    // thrown away.
    struct stat after {}, written {};
    if (::fstat(in.fd, &after) != 0) throw FsError::from_errno(errno, book);
    if (::fstat(out.fd, &written) != 0) throw FsError::from_errno(errno, to);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (copied != size || static_cast<std::uint64_t>(written.st_size) != size ||
        after.st_size != st.st_size || after.st_mtim.tv_sec != st.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != st.st_mtim.tv_nsec)
      throw FsError(fmt::format("コピーが元のブックと同じ大きさになりません（{} / {} バイト）: '{}'", copied, size, to));
    // The copy keeps the workbook's owner (when we may), permissions and times.
    if (::fchown(out.fd, st.st_uid, st.st_gid) != 0) (void)!::fchown(out.fd, static_cast<uid_t>(-1), st.st_gid);
    ::fchmod(out.fd, st.st_mode & 07777);
    // Set after the last write, since writing would move the modification time again.
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.fd, times);
    // Forces the data to disk before success is reported, so that late write errors surface while
    // the copy can still be removed.
    if (::fsync(out.fd) != 0) throw FsError::from_errno(errno, to);
    // The descriptor is taken out of Fd first, so that the result of close can be checked here
    // without the destructor closing the same number a second time.
    const int fd = out.fd;
    out.fd = -1;
    if (::close(fd) != 0) throw FsError::from_errno(errno, to);
  } catch (...) {
    ::unlink(to.c_str());
    // The incomplete copy has been unlinked by now, and the caller gets the first error unchanged.
    throw;
  }
  // Outside the try block, so from here on the finished copy is no longer unlinked. A new file's
  // name is kept by its folder, which fsync on the file alone need not write out.
  sync_folder_of(to);
  return to;
}

CellChanges apply_table(sheets::WorkbookWriter& book, std::size_t sheet, const Table& table, const Source& source,
                        bool use_header, bool fit_rows) {
  // The grid and source.cells are compared position by position from their top left corners. Cells
  // that read the same are not written at all, so their formulas and formats stay.
  const TextGrid grid = table_grid(table, use_header);
  const auto& cells = source.cells.rows;
  CellChanges r;
  std::set<std::uint32_t> rows;
  // Taking the larger count covers both cases: rows the table lacks are cleared, and rows it has
  // beyond the source are appended.
  const std::size_t n_rows = std::max(grid.size(), cells.size());
  // A named object lets mine and theirs refer to an empty string without copying the other cells.
  static const std::string EMPTY;
  for (std::size_t i = 0; i < n_rows; ++i) {
    const std::size_t gl = i < grid.size() ? grid[i].size() : 0;
    const std::size_t sl = i < cells.size() ? cells[i].size() : 0;
    for (std::size_t j = 0; j < std::max(gl, sl); ++j) {
      const std::string& mine = j < gl ? grid[i][j] : EMPTY;
      const std::string& theirs = j < sl ? cells[i][j] : EMPTY;
      const std::string* formula = source.formula_at(i, j);
      // The text shown is compared, so a formula whose result equals the table's text survives and
      // is counted as kept.
      if (mine == theirs) {
        if (formula) ++r.kept_formula;
        continue;
      }
      const auto row = static_cast<std::uint32_t>(source.cells.top + i + 1);
      const auto col = static_cast<std::uint32_t>(source.cells.left + j + 1);
      const std::string addr = source.addr(i, j);
      std::optional<sheets::CellRef> style_from;
      // Rows below the old block take their look from its last row, in the same column. With top 2
      // and three source rows, the block fills rows 3 to 5, and row 6 onward copies the style of
      // row 5.
      if (i >= cells.size() && !cells.empty())
        style_from = sheets::CellRef{static_cast<std::uint32_t>(source.cells.top + cells.size()), col};
      if (mine.empty()) {
        sheets::CellWrite w;
        w.style_from = style_from;
        book.write(sheet, {row, col}, std::move(w));
        r.cleared.push_back(addr);
      } else {
        // The old value serves as the typing sample and the cell's style is kept. The last
        // argument lets text that begins with "=" become a formula only where one stood before.
        put(book, sheet, row, col, mine, source.value_at(i, j), true, nullptr, fit_rows,
            style_from ? &*style_from : nullptr, formula != nullptr);
        r.changed.push_back(addr);
        if (formula) r.replaced_formula.push_back(addr);
      }
      rows.insert(row);
    }
  }
  // The set has already dropped repeats, so the row numbers come out once each and in ascending
  // order.
  r.rows.assign(rows.begin(), rows.end());
  return r;
}

std::string sheet_name_for(std::string_view title, std::set<std::string>& used, std::string_view fallback) {
  // Characters a sheet name cannot hold, and those XML cannot, become "_".
  const auto clean = [](std::string_view raw) {
    // Invalid UTF-8 is replaced before trimming, so the loop below decodes well-formed text only.
    const std::string valid = text::trim(text::utf8_replace(raw));
    std::string out;
    for (std::size_t i = 0; i < valid.size();) {
      const char32_t cp = text::next_code_point(valid, i);
      const bool bad = cp < 0x20 || cp == 0x7F || cp == 0xFFFE || cp == 0xFFFF ||
                       (cp < 0x80 && INVALID_SHEET.find(static_cast<char>(cp)) != std::string_view::npos);
      text::append_utf8(out, bad ? U'_' : cp);
    }
    return out;
  };
  // The spreadsheet programs refuse a name that begins or ends with an apostrophe; the
  // mend comes after every cut, which can bring one to the end.
  const auto mend = [](std::string name) {
    // Swaps one character for another and never adds any, so a name cut to the limit stays within
    // it.
    if (!name.empty() && name.front() == '\'') name.front() = '_';
    if (!name.empty() && name.back() == '\'') name.back() = '_';
    return name;
  };
  // "History" is reserved by the spreadsheet program for its change log.
  const auto taken = [&](const std::string& name) {
    // Names are compared in lower case, so `used` must hold lower-case names; callers convert the
    // workbook's names before passing them.
    const std::string low = text::lower(name);
    return used.count(low) || low == "history";
  };
  std::string base = clean(title);
  // The fallback is cleaned by the same rules, as it too may hold forbidden characters or only
  // spaces.
  if (base.empty()) base = clean(fallback);
  if (base.empty()) base = "Sheet";
  std::string name = mend(cut_utf16(base, MAX_SHEET_NAME));
  for (int n = 2; taken(name); ++n) {
    const std::string suffix = fmt::format("_{}", n);
    // The base is cut again to make room for the suffix, so the number is never cut off. Forty "x"
    // give 31 of them the first time, then 29 and "_2".
    name = mend(cut_utf16(base, MAX_SHEET_NAME - suffix.size()) + suffix);
  }
  // Records the result, so the next call with the same set cannot return this name again, in
  // either case.
  used.insert(text::lower(name));
  return name;
}

std::size_t display_width(std::string_view s) {
  std::size_t w = 0, i = 0;
  // 11904 is U+2E80: code points above it count as two columns, so "日本" is 4 wide and "abc" is 3.
  const std::string valid = text::utf8_replace(s);
  while (i < valid.size()) w += text::next_code_point(valid, i) > 11904 ? 2 : 1;
  return w;
}

void autofit(sheets::WorkbookWriter& book, std::size_t sheet, const TextGrid& grid, std::uint32_t first_col,
             std::size_t cap) {
  std::size_t width = 0;
  for (const auto& r : grid) width = std::max(width, r.size());
  for (std::size_t j = 0; j < width; ++j) {
    std::size_t widest = 0;
    for (const auto& r : grid) {
      // Rows may be shorter than the widest one and simply have no say in the later columns.
      if (j >= r.size()) continue;
      std::size_t start = 0;
      const std::string& t = r[j];
      while (true) {
        // Each line of a cell is measured on its own: "ab\ncdef" counts as 4, not as the sum of
        // both lines.
        const std::size_t nl = t.find('\n', start);
        widest = std::max(widest, display_width(std::string_view(t).substr(start, nl == std::string::npos ? std::string::npos : nl - start)));
        if (nl == std::string::npos) break;
        start = nl + 1;
      }
    }
    // Two columns of padding, then limits: widest 3 gives 8, 20 gives 22, and 100 gives 60 when
    // cap is 60. cap must be at least 8, since std::clamp needs ordered bounds.
    const std::size_t w = std::clamp<std::size_t>(widest + 2, 8, cap);
    book.set_width(sheet, first_col + static_cast<std::uint32_t>(j), static_cast<double>(w));
  }
}

void write_plain_sheet(sheets::WorkbookWriter& book, std::size_t sheet, const Table& table, bool use_header) {
  const TextGrid grid = table_grid(table, use_header);
  const sheets::StyleSpec body = thin_border();
  sheets::StyleSpec head = body;
  head.bold = true;
  head.fill = std::string(FILL_HEADER);
  const bool styled_head = use_header && !grid.empty();
  for (std::size_t i = 0; i < grid.size(); ++i)
    for (std::size_t j = 0; j < grid[i].size(); ++j) {
      // Cells of the first row past the end of table.head get the body style.
      const bool header = styled_head && i == 0 && j < table.head.size();
      // With no sample, put types each cell from its text alone and builds a new style for it.
      put(book, sheet, static_cast<std::uint32_t>(i + 1), static_cast<std::uint32_t>(j + 1), grid[i][j], nullptr, false,
          header ? &head : &body);
    }
  if (styled_head) book.freeze(sheet, {2, 1});
  // Widths are measured on unescaped text, as that is what the cells show: "a\|b<br>c" has 9
  // characters in the table but needs only 3 columns.
  TextGrid plain;
  plain.reserve(grid.size());
  for (const auto& r : grid) {
    std::vector<std::string> row;
    for (const auto& c : r) row.push_back(unescape(c));
    plain.push_back(std::move(row));
  }
  autofit(book, sheet, plain, 1, 60);
}

AddResult build_add(const std::vector<Table>& tables, const std::string& book, const std::string& save_to,
                    const std::string& sheet, bool use_header, bool with_diff, const std::string& stamp) {
  if (tables.empty())
    throw Refusal("この文書には表がありません。\nMarkdown の表（| で区切った行）だけが Excel へ移せます。");
  AddResult r;
  std::unique_ptr<sheets::WorkbookWriter> wb;
  std::set<std::string> used;
  // A path that names no existing file is treated like no path: the run starts a new workbook.
  const bool have_book = !book.empty() && files::is_file(book);
  if (have_book) {
    wb = open_book(book);
    for (const auto& n : wb->sheet_names()) used.insert(text::lower(n));
    r.base = files::file_name(book);
  } else {
    wb = std::make_unique<sheets::WorkbookWriter>();
    r.base = "新しいブック";
  }
  std::optional<Source> source;
  std::optional<std::size_t> source_index;
  if (have_book && !sheet.empty()) {
    // An unknown name, or a sheet that is no worksheet, leaves source empty; the tables then go to
    // plain sheets.
    source_index = wb->find_sheet(sheet);
    if (source_index && wb->is_worksheet(*source_index)) {
      try {
        // A Refusal here does not stop the run. The first table is then written to a plain sheet
        // and no diff is made.
        source = read_source(book, sheet);
      } catch (const Refusal&) {
        source.reset();
      }
    }
  }
  if (with_diff && source) {
    // Only the first table is compared with the source sheet. The diff sheet's name joins `used`
    // so that no table sheet can take it.
    auto [name, changes] = add_diff_sheet(*wb, tables[0], *source, sheet, use_header, stamp);
    r.diff_sheet = name;
    r.changes_list = std::move(changes);
    used.insert(text::lower(name));
    for (const auto& c : r.changes_list)
      if (!c.formula.empty()) r.formulas.push_back(c.addr);
  }
  for (std::size_t n = 1; n <= tables.size(); ++n) {
    const Table& t = tables[n - 1];
    std::string wanted = t.title;
    // An untitled table is named after the source sheet if one was given, else by its position.
    // With "売上" given, two untitled tables become "売上_写し" and "売上_写し_2" if those names are free.
    if (wanted.empty()) wanted = !sheet.empty() ? sheet + "_写し" : fmt::format("表{}", n);
    const std::string name = sheet_name_for(wanted, used, fmt::format("表{}", n));
    if (n == 1 && source) {
      // The table is applied to a copy of the source sheet. The positions in source hold for the
      // copy too, and the original sheet keeps its contents.
      const std::size_t copy = wb->copy_sheet(*source_index, name);
      r.cells = apply_table(*wb, copy, t, *source, use_header, true);
      r.copied = true;
      r.origin = source->addr(0, 0);
    } else {
      const std::size_t fresh = wb->add_sheet(name);
      write_plain_sheet(*wb, fresh, t, use_header);
    }
    r.added.push_back(name);
  }
  if (have_book) r.note = object_note(count_objects(*wb));
  r.sheets = wb->sheet_names();
  r.carried = save_as(*wb, save_to, have_book ? book : std::string());
  r.path = save_to;
  return r;
}

ReplaceResult build_replace(const Table& table, const std::string& book, const std::string& save_to,
                            const std::string& sheet, bool use_header, bool with_diff, const std::string& stamp) {
  // Unlike build_add, a sheet that cannot be read ends the run here, because there would be
  // nothing to compare or replace.
  const Source source = read_source(book, sheet);
  auto wb = open_book(book);
  const auto index = wb->find_sheet(sheet);
  if (!index || !wb->is_worksheet(*index)) throw Refusal(fmt::format("シート「{}」が元のブックにありません。", sheet));
  ReplaceResult r;
  if (with_diff) {
    auto [name, changes] = add_diff_sheet(*wb, table, source, sheet, use_header, stamp);
    r.diff_sheet = name;
    r.changes_list = std::move(changes);
    for (const auto& c : r.changes_list)
      if (!c.formula.empty()) r.formulas.push_back(c.addr);
  }
  // Writes into the sheet itself, not a copy; only the cells that differ from what read_source
  // found are touched.
  r.cells = apply_table(*wb, *index, table, source, use_header, true);
  r.note = object_note(count_objects(*wb));
  r.path = save_to;
  r.sheet = sheet;
  r.origin = source.addr(0, 0);
  r.merged = source.merged;
  r.sheets = wb->sheet_names();
  // Saving comes last, so the edits and the diff sheet are all in the book that is written.
  r.carried = save_as(*wb, save_to, book);
  return r;
}

}  // namespace pennoak::du2doro
