/*
 * Turns command-line arguments into options and each named workbook into Markdown files, one per
 * sheet that is kept. Control runs from run through parse_options to convert_book, which passes
 * every loaded sheet through one lambda: filter, trim, choose a layout, name, back up, write. The
 * set of used names and the folder flag are shared by the sheets of one workbook, while the list
 * of written paths belongs to the caller so that it survives an exception. The backup has to come
 * before the write, which truncates whatever holds the path.
 */
#include "dure2re/console.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <ostream>
#include <typeinfo>

#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"

namespace pennoak::dure2re {

Options parse_options(const std::vector<std::string>& args) {
  Options o;
  // The index comes back as an optional, so a match at position 0 still tests as found.
  const auto find = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < args.size(); ++i)
      if (args[i] == name) return i;
    return std::nullopt;
  };
  const auto value = [&](std::string_view name) -> std::optional<std::string> {
    auto i = find(name);
    if (!i || *i + 1 >= args.size()) return std::nullopt;
    return args[*i + 1];
  };
  o.help = args.empty() || find("-h") || find("--help");
  o.version = find("--version").has_value();
  o.out_dir = value("-o");
  o.flat = find("--flat").has_value();
  o.sheet = value("--sheet");
  o.all = find("--all").has_value();
  o.no_header = find("--no-header").has_value();
  o.layout_given = find("--layout").has_value();
  o.layout = value("--layout");
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("-")) continue;
    // The value of an option is not a workbook, even when a file of that name exists: in "-o out
    // a.xlsx" only a.xlsx can be taken.
    if (i > 0 && (args[i - 1] == "-o" || args[i - 1] == "--sheet" || args[i - 1] == "--layout")) continue;
    if (files::is_file(a)) o.books.push_back(a);
  }
  return o;
}

std::string usage_text() {
  // The literal is raw, so the backslash in the table-cell rule is printed as typed.
  return R"(dure2re: Excel のブック（.xlsx / .xlsm / .xls）をシートごとの Markdown ファイルにします。

使い方:
  dure2re ブック [ブック ...] [-o 出力フォルダ] [--flat] [--sheet シート名] [--all]
          [--no-header] [--layout auto|table|list]
  dure2re --version
  dure2re -h | --help

オプション:
  -o フォルダ       出力先の元になるフォルダ（既定: ブックと同じフォルダ）
  --flat            ブックごとのフォルダを作らず、「<ブック名>_<シート名>.md」で書く
  --sheet 名前      この名前のシートだけを変換する
  --all             非表示のシートも変換する
  --no-header       1 行目を見出しとして扱わない（記事形式の項目名は 列1, 列2, ...）
  --layout 形式     auto（シートごとに自動）/ table（表）/ list（記事形式）

ブックをこのプログラムのアイコンに落として起動することもできます。そのときは
終わりに Enter が押されるまで待ちます。

出力:
  ブックと同じ名前のフォルダを作り、その中に「<シート名>.md」を書きます。
  同じ名前のファイルがあれば「.md.bak」に退避してから書きます（1 世代だけ残ります）。

変換のきまり:
  ・数式は保存されている計算結果を使い、結果が保存されていなければ数式（=...）を書きます
  ・日付は YYYY-MM-DD、日時は YYYY-MM-DD HH:MM、時刻は HH:MM で書きます
  ・結合セルは左上のセルにだけ値を書きます
  ・セル内の改行は <br>、| は \| になります
  ・80 文字を超えるセルがあるシートは、表ではなく記事形式（1 行 = 1 件）で書きます
  ・前後の空の行・列は取り除きます。空のシートと非表示のシートは飛ばします
  ・.xls は保存されている計算結果だけを読みます（数式は読めません）
)";
}

namespace {

// Longest name base in bytes: with "_99999.md.bak" it stays within a file name's 255 bytes.
constexpr std::size_t MAX_BASE = 240;

// The first `max` bytes of `s`, not cutting a character.
std::string cut_utf8(std::string s, std::size_t max) {
  if (s.size() <= max) return s;
  // s[n] is the first byte dropped, so n steps back while that byte continues a character. With
  // max 240 and a three-byte character starting at 239, s[240] is a continuation byte, n becomes
  // 239 and the whole character goes.
  std::size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

}  // namespace

std::string name_for(const std::string& title, const std::optional<std::string>& prefix, std::set<std::string>& used) {
  std::string base = safe_title(title);
  if (prefix) base = *prefix + "_" + base;
  // Cut before the suffixes are added, so that neither the number nor the extension is lost.
  base = cut_utf8(std::move(base), MAX_BASE);
  std::string name = base + ".md";
  // Names are compared in lower case because some file systems do not tell case apart. With
  // "data.md" in the set, a base of "Data" gives "Data_2.md".
  for (int n = 2; used.contains(text::lower(name)); ++n) name = base + "_" + std::to_string(n) + ".md";
  used.insert(text::lower(name));
  return name;
}

bool keep_backup(const std::string& path) {
  // Only a file of ours to move: a folder or anything else of that name stays where it is.
  struct stat st {};
  // lstat looks at a link itself, so a symbolic link is moved aside and its target stays
  // untouched.
  if (::lstat(path.c_str(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) return false;
  const std::string bak = path + ".bak";
  // An older backup that cannot be removed ends the attempt here, with the file at path still in
  // place.
  if (files::exists(bak) && std::remove(bak.c_str()) != 0) return false;
  return std::rename(path.c_str(), bak.c_str()) == 0;
}

namespace {

// The book's file name without extension, INVALID_CHARS to "_".
std::string safe_stem(const std::string& path) {
  std::string s = files::stem(files::file_name(path));
  for (char& c : s)
    if (INVALID_CHARS.find(c) != std::string_view::npos) c = '_';
  return s;
}

std::string kind_name(const std::exception& e) {
  int status = 0;
  // The demangled name is allocated with malloc and released below; if demangling fails, the raw
  // type name is used. Only the part after the last "::" is returned, so "a::b::Refusal" gives
  // "Refusal".
  char* d = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string n = (status == 0 && d) ? d : typeid(e).name();
  std::free(d);
  const auto colon = n.rfind("::");
  return colon == std::string::npos ? n : n.substr(colon + 2);
}

}  // namespace

std::vector<std::string> convert_book(const std::string& book, const Options& o, Layout layout_choice, bool auto_layout,
                                      std::ostream& out) {
  // This list is lost if the conversion throws; run calls the other overload to keep the count.
  std::vector<std::string> written;
  convert_book(book, o, layout_choice, auto_layout, out, written);
  return written;
}

void convert_book(const std::string& book_in, const Options& o, Layout layout_choice, bool auto_layout,
                  std::ostream& out, std::vector<std::string>& written) {
  const std::string book = files::absolute(book_in);
  const std::string base = o.out_dir ? files::absolute(*o.out_dir) : files::parent(book);
  // For /d/a.xlsx and sheet S the result is /d/a/S.md, or /d/a_S.md when flat.
  const std::string folder = o.flat ? base : files::join(base, safe_stem(book));
  const std::string ext = text::lower(files::extension(book));
  const bool xls = ext == ".xls";
  if (!xls && ext != ".xlsx" && ext != ".xlsm")
    throw Refusal(fmt::format("対応していない形式です: {}\n  .xlsx / .xlsm / .xls を指定してください。",
                              ext.empty() ? "(拡張子なし)" : ext));
  // The folder is made once the workbook has been opened, so a file that cannot be read
  // leaves no empty folder behind.
  bool folder_made = false;
  // Called for every sheet and once more at the end, but acts only the first time, so the folder
  // line is printed once.
  const auto make_folder = [&] {
    if (folder_made) return;
    files::make_dirs(folder);
    if (!o.flat) out << "  出力先: " << folder << "\n";
    folder_made = true;
  };
  const std::optional<std::string> prefix = o.flat ? std::optional(safe_stem(book)) : std::nullopt;
  const bool header = !o.no_header;
  std::set<std::string> used;
  const auto one_sheet = [&](TextSheet&& s) {
    make_folder();
    if (o.sheet && s.title != *o.sheet) return;
    if (!s.visible && !o.all) {
      out << "  スキップ（非表示）: " << s.title << "\n";
      return;
    }
    Grid grid = trim2(std::move(s.rows));
    if (grid.empty()) {
      out << "  スキップ（空）: " << s.title << "\n";
      return;
    }
    const Layout layout = auto_layout ? (looks_long(grid, header) ? Layout::list : Layout::table) : layout_choice;
    // Reached only by sheets that will be written, so a skipped sheet takes no name and causes no
    // "_2".
    const std::string name = name_for(s.title, prefix, used);
    const std::string path = files::join(folder, name);
    // The heading and the body go out as they are: a large sheet's text is not copied again.
    const std::string head = sheet_document(s.title, files::file_name(book), "");
    const std::string body = body_text(grid, layout, header);
    // Counted now because the swap below empties the grid.
    const std::size_t row_count = grid.rows.size();
    Grid().rows.swap(grid.rows);  // the texts go before the file is written
    const bool backed_up = keep_backup(path);
    try {
      write_sheet_file(path, head, body);
    } catch (...) {
      // The previous version comes back rather than stay a backup of nothing.
      if (backed_up) std::rename((path + ".bak").c_str(), path.c_str());
      throw;
    }
    // Recorded only after the write returned, so a failed sheet is not counted.
    written.push_back(path);
    out << "  " << row_count << " 行 -> " << name;
    if (backed_up) out << " （旧版を " << name << ".bak に退避）";
    out << "\n";
  };
  if (xls) {
    for (Sheet& s : load_xls(book)) one_sheet(TextSheet{std::move(s.title), s.visible, cell_texts(std::move(s.rows))});
  } else {
    load_xlsx_texts_each(book, one_sheet);
  }
  // Covers a workbook from which no sheet reached the lambda.
  make_folder();
  if (o.sheet && written.empty()) out << "  シート「" << *o.sheet << "」が見つかりません\n";
}

void write_sheet_file(const std::string& path, std::string_view head, std::string_view body) {
  // Opening a FIFO or a device for writing could block or write elsewhere: only a regular
  // file (or none) is written.
  if (files::exists(path)) files::check_regular(path);
  // O_NONBLOCK keeps the open from waiting on a FIFO without a reader, and O_NOCTTY keeps a
  // terminal from becoming the controlling one.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
  if (fd < 0) throw FsError::from_errno(errno, path);
  // A cut-short file (a full disk) is removed: it must not pass for the sheet.
  const auto fail = [&](int err) {
    ::unlink(path.c_str());
    throw FsError::from_errno(err, path);
  };
  // write may take only part of the bytes, so the loop drops what was accepted and goes on; an
  // interrupted call is repeated. A result of 0 sets no errno and is reported as a full disk.
  const auto put = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // errno is saved first because close may change it.
        const int err = n < 0 ? errno : ENOSPC;
        ::close(fd);
        fail(err);
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  };
  put(head);
  put(body);
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) fail(errno);
}

int run(const std::vector<std::string>& args, std::ostream& out) {
  const Options o = parse_options(args);
  if (o.help) {
    out << usage_text();
    return 1;
  }
  if (o.version) {
    out << APP_NAME << " v" << APP_VERSION << "\n";
    return 0;
  }
  Layout layout = Layout::table;
  bool auto_layout = true;
  // layout_given tells a missing option from one without a value: a final "--layout" leaves
  // o.layout empty, which differs from "auto" and ends in the message.
  if (o.layout_given) {
    if (o.layout == "table") layout = Layout::table, auto_layout = false;
    else if (o.layout == "list") layout = Layout::list, auto_layout = false;
    else if (o.layout != "auto") {
      out << "--layout は auto / table / list のいずれかです。\n";
      return 1;
    }
  }
  // Only existing files get into books, so arguments naming nothing but missing files end here
  // too.
  if (o.books.empty()) {
    out << "変換するブックが指定されていません。\n";
    return 1;
  }
  std::size_t total = 0;
  for (const std::string& book : o.books) {
    out << files::file_name(book) << ":\n";
    std::vector<std::string> written;  // counts what was written before a failure too
    // A failure is printed under its workbook and the loop goes on with the next. A Refusal
    // already carries the user's message; other exceptions are shown with their type name.
    try {
      convert_book(book, o, layout, auto_layout, out, written);
    } catch (const Refusal& r) {
      out << "  " << r.what() << "\n";
    } catch (const std::exception& e) {
      out << "  変換できません: " << kind_name(e) << ": " << e.what() << "\n";
    }
    total += written.size();
    out.flush();
  }
  out << "\n" << total << " ファイルを作成しました。\n";
  return 0;
}

}  // namespace pennoak::dure2re
