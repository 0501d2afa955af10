/*
 * Turns a command line into one workbook operation. parse_options fills a plain record without
 * judging it; run_console then checks the record, reads the tables from the Markdown, settles the
 * target file and passes on to add, replace or diff. A workbook about to be overwritten is copied
 * first, and nothing is built if that copy fails. Usage mistakes are reported in `out` and
 * failures in `err`; 0 is returned only for the version or finished work.
 */
#include "du2doro/console.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"
#include "du2doro/du2doro.h"

namespace pennoak::du2doro {
namespace {

constexpr const char* USAGE = R"(du2doro — Markdown の表を Excel へ戻します（dure2re の逆向き）

使い方:
  du2doro 文書.md                                       表ごとに新しいブックへシートとして足す
  du2doro 文書.md --mode add --book 元.xlsx [--sheet 名前] [--with-diff]
  du2doro 文書.md --mode replace --book 元.xlsx --sheet 名前 [--with-diff] [-o 出力.xlsx]
  du2doro 文書.md --mode diff --book 元.xlsx --sheet 名前 [-o 出力.xlsx]

元のブックに書き込む前に、同じフォルダへ「<ブック名>_変更前_<日時>.xlsx」として
いまのブックをそのままコピーします。

  add      表ごとに新しいシートを足します。--sheet で元のシートが分かるときは、
           最初の表はそのシートを丸ごと複製してから中身を入れ替えます（色・罫線・列幅はそのまま）。
           --book がなければ新しいブック（<文書名>_add.xlsx）を作ります。
  replace  元のシートの、変わったセルだけを書き換えます。書式と、変わっていない数式はそのまま。
           折り返しのセルを書き換えた行は、高さが自動に戻ります。
  diff     「差分_<シート名>」というシートを1枚足すだけです。ほかは何も変えません。

  --with-diff  add / replace で、書き換える前の差分シートもあわせて足します
               （書き換えたあとでは、差分を出せなくなるためです）。
  -o 出力      元のブックではなく、このファイルへ保存します（元のブックはそのまま）。
  --version    版を表示します。

必要なもの: 同じフォルダの dure2re（セルの文字を比べるため）。
.xls（2003以前）のブックは読めますが、書き込めません。
)";

std::string joined(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : std::string(sep)) + s;
  return out;
}

}  // namespace

Options parse_options(const std::vector<std::string>& args) {
  Options o;
  const auto has = [&](std::string_view f) { return std::find(args.begin(), args.end(), f) != args.end(); };
  // The first occurrence of a flag counts. A flag that is the last word has no value and is
  // treated as absent.
  const auto value = [&](std::string_view f) -> std::optional<std::string> {
    auto it = std::find(args.begin(), args.end(), f);
    if (it == args.end() || it + 1 == args.end()) return std::nullopt;
    return *(it + 1);
  };
  o.help = args.empty() || has("-h") || has("--help");
  o.version = has("--version");
  if (auto m = value("--mode")) o.mode = *m;
  o.book = value("--book");
  o.sheet = value("--sheet");
  o.output = value("-o");
  o.with_diff = has("--with-diff");
  // Values of the options are not documents.
  std::vector<bool> taken(args.size(), false);
  // In "--book a.xlsx b.md" this marks a.xlsx as taken; otherwise the loop below, which picks the
  // first existing file, would choose the workbook as the document.
  for (std::string_view f : {"--mode", "--book", "--sheet", "-o"}) {
    auto it = std::find(args.begin(), args.end(), f);
    if (it != args.end() && it + 1 != args.end()) taken[static_cast<std::size_t>(it - args.begin()) + 1] = true;
  }
  for (std::size_t i = 0; i < args.size(); ++i)
    if (!taken[i] && !args[i].starts_with("-") && files::is_file(args[i])) {
      o.markdown = args[i];
      break;
    }
  return o;
}

// Texts are appended to `out` and `err`, so the caller keeps what was there and decides where they
// go.
int run_console(const std::vector<std::string>& args, std::string& out, std::string& err) {
  const Options o = parse_options(args);
  if (o.help) {
    out += USAGE;
    return 1;
  }
  if (o.version) {
    out += fmt::format("{} v{}\n", APP_NAME, APP_VERSION);
    return 0;
  }
  if (!o.markdown) {
    out += "変換する .md が指定されていません。\n";
    return 1;
  }
  try {
    // The limit passed is 256 * 2^20 = 268,435,456 bytes.
    const std::string text = files::read_file(*o.markdown, 256ull << 20);
    if (!text::is_valid_utf8(text))
      throw Refusal("UTF-8 として読めません: " + *o.markdown);
    const std::vector<Table> tables = parse_tables(text);
    // Past this point tables[0] exists, which replace and diff rely on.
    if (tables.empty()) {
      out += "この文書には表がありません。\n";
      return 1;
    }
    if ((o.mode == "replace" || o.mode == "diff") && (!o.book || !o.sheet)) {
      out += "--book と --sheet が要ります。\n";
      return 1;
    }
    if (o.mode != "add" && o.mode != "replace" && o.mode != "diff") {
      out += "--mode は add / replace / diff のいずれかです。\n";
      return 1;
    }
    const std::string md = *o.markdown;
    // The order is -o, then the workbook itself, then a new file beside the document. Replace and
    // diff without a workbook have already been turned away, so the last case is add only:
    // notes.md gives notes_add.xlsx.
    const std::string target = o.output ? *o.output
                               : o.book ? *o.book
                                        : files::join(files::parent(files::absolute(md)),
                                                      files::stem(files::file_name(md)) + "_" + o.mode + ".xlsx");
    // "-o" naming the workbook by another spelling (./, a link) writes onto it all the same.
    if (o.book && (target == *o.book || same_file(target, *o.book))) {
      std::string backup;
      // This has its own handler so the user learns that the workbook is still untouched;
      // returning here keeps any write from following a failed copy.
      try {
        backup = make_backup(*o.book, time_stamp("%Y%m%d_%H%M%S"));
      } catch (const FsError& e) {
        err += fmt::format("変更前のコピーを作れません: {}\n元のブックには手を付けていません。\n", e.what());
        return 1;
      }
      out += fmt::format("変更前のコピー: {}\n", backup);
    }
    // Taken once, so all sheets of this run carry the same time.
    const std::string stamp = time_stamp();
    const std::string book = o.book.value_or("");
    const std::string sheet = o.sheet.value_or("");
    if (o.mode == "add") {
      const AddResult r = build_add(tables, book, target, sheet, true, o.with_diff, stamp);
      out += fmt::format("{} に「{}」を足しました{}\n", target, joined(r.added, " / "), r.copied ? "（元シートの複製）" : "");
    } else if (o.mode == "replace") {
      // Replace and diff use the first table only, since they aim at one sheet; add receives them
      // all.
      const ReplaceResult r = build_replace(tables[0], book, target, sheet, true, o.with_diff, stamp);
      out += fmt::format("{} のシート「{}」の {} 個のセルを書き換えました\n", target, sheet,
                         r.cells.changed.size() + r.cells.cleared.size());
      if (!r.diff_sheet.empty())
        out += fmt::format("  差分シート「{}」も足しました（違い {} 件）\n", r.diff_sheet, r.changes_list.size());
    } else {
      const DiffResult r = build_diff(tables[0], book, target, sheet, true, stamp);
      out += fmt::format("{} に「{}」を足しました（違い {} 件）\n", target, r.diff_sheet, r.changes.size());
      // Lists at most 40 changes on the console; the line above already gave the full count.
      for (std::size_t i = 0; i < r.changes.size() && i < 40; ++i) {
        const Change& c = r.changes[i];
        out += fmt::format("  {} {}: {} -> {}\n", c.addr, c.kind, c.before, c.after);
      }
    }
    return 0;
  } catch (const Refusal& e) {
    err += fmt::format("Traceback: du2doro ({})\nRefusal: {}\n", o.mode, e.what());
  } catch (const AccessFailure& e) {
    err += fmt::format("Traceback: du2doro ({})\nAccessFailure: {}\n", o.mode, e.what());
  } catch (const FsError& e) {
    // Every handler falls through to the final return of 1. The options live outside the try block
    // so that the mode can be named here.
    err += fmt::format("Traceback: du2doro ({})\nFsError: {}\n", o.mode, e.what());
  } catch (const std::exception& e) {
    // Anything else derived from std::exception is shown under its runtime type name, which is
    // mangled with GCC and Clang.
    err += fmt::format("Traceback: du2doro ({})\n{}: {}\n", o.mode, typeid(e).name(), e.what());
  }
  return 1;
}

}  // namespace pennoak::du2doro
