// Tables of a tab into Excel: as new sheets, as changed cells, or as a difference sheet,
// always after a byte-for-byte backup of the workbook, which goes again when the work fails.
#include <fmt/format.h>
#include <unistd.h>

#include <typeinfo>

#include "bridge/images.h"
#include "bridge/ops.h"
#include "bridge/saving.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"
#include "du2doro/du2doro.h"
#include "common/components.h"
#include "platform/dialogs.h"

namespace pennoak::bridge {
namespace {

namespace d2 = du2doro;

// Ending for messages about a failed backup or refused access, telling the user that the source
// workbook is unchanged.
const char* const UNTOUCHED = "\n\n元のブックには手を付けていません。";

json failed(const std::string& message) { return {{"ok", false}, {"message", message}}; }

// An empty path means no backup was made, so the failure handlers can call this in every case. The
// result of unlink is ignored: a copy that cannot be deleted stays, and the user still gets the
// original error.
void _undo_backup(const std::string& path) {
  if (!path.empty() && files::exists(path)) ::unlink(path.c_str());
}

// Entries past `limit` are dropped without a mark: 25 cells with a limit of 20 give the first 20.
std::string joined(const std::vector<std::string>& v, std::string_view sep, std::size_t limit = SIZE_MAX) {
  std::string out;
  for (std::size_t i = 0; i < v.size() && i < limit; ++i) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

bool is_xls(const std::string& path) { return text::lower(files::extension(path)) == ".xls"; }

// Adds a note for each kind of change that occurred; zero counts and empty lists add nothing.
void formula_notes(json& notes, const d2::CellChanges& c) {
  if (c.kept_formula) notes.push_back(fmt::format("数式のまま残したセル: {} 個", c.kept_formula));
  if (!c.replaced_formula.empty())
    notes.push_back("数式だったところを値で上書きしたセル:\n" + joined(c.replaced_formula, " / ", 20));
  if (!c.rows.empty()) notes.push_back(fmt::format("書き換えた行: {} 行", c.rows.size()));
}

}  // namespace

json op_export_xlsx(Api& api, const Args& a) {
  const d2::Component* du = nullptr;
  try {
    du = components::import_as<d2::Component>("du2doro");
  } catch (const Refusal& r) {
    return failed(r.what());
  }
  const std::string kind = a.str(0);
  const std::string suggested = a.str(1);
  const std::string text = a.str(2);
  const json& meta = a.object(3);
  // A missing or non-string entry reads as empty, so a null `meta` simply means the tab has no
  // source workbook.
  const auto field = [&](const char* k) {
    auto it = meta.find(k);
    return it != meta.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // Not const, because it is cleared below when the output is a new file. From then on an empty
  // `book` means that no existing workbook is touched.
  std::string book = field("book");
  const std::string sheet = field("sheet");
  const std::string layout = field("layout");
  const bool linked = !book.empty() && !sheet.empty() && files::is_file(book);

  // Replacing and comparing need the original sheet, so whatever rules that out is answered here,
  // before any dialog or backup. Adding has no such need, as it can fall back to a new file.
  if (kind == "replace" || kind == "diff") {
    if (book.empty() || sheet.empty())
      return failed("このタブは Excel ブックから開いたものではありません。\n「シートとして足す」をお使いください。");
    if (!files::is_file(book)) return failed("元のブックが見つかりません:\n" + book);
    if (layout == "list")
      return failed("このシートは長文のため、表ではなく記事形式で開いています。\n表に戻せないので、置き換えと差分は使えません。");
    if (is_xls(book))
      return failed(".xls（2003以前）のブックには書き込めません。\nExcel でいちど .xlsx として保存し直してください。");
  } else if (kind != "add") {
    return failed("書き出し方が分かりません: " + kind);
  }

  const std::vector<d2::Table> tables = du->parse_tables(text);
  // Has to come before the build step, which reads tables[0] for "replace" and "diff".
  if (tables.empty())
    return failed("この文書には表がありません。Excel へ移せるのは Markdown の表（| で区切った行）だけです。");

  std::string target;
  // Three outcomes: a linked workbook that is not .xls is written in place; "add" without one, or
  // from an .xls, goes to a new file the user names; the other kinds must not end up in a new
  // file.
  if (linked && !is_xls(book)) {
    target = book;
  } else if (kind != "add") {
    return failed("元のブックが分かりません。");
  } else {
    // A suggested name of report.md gives the stem "report" and so "report_表.xlsx".
    const std::string stem = suggested.empty() ? "表" : files::stem(files::file_name(suggested));
    // The whole name goes through safe_name, which would give a bare stem a picture's extension.
    const std::string name = safe_name(stem + "_表.xlsx");
    std::optional<std::string> chosen;
    try {
      chosen = ask_save_path(api, name, XLSX_FILTER, ".xlsx");
    } catch (const platform::DialogUnavailable& e) {
      return failed(std::string("保存先を尋ねられません: ") + e.what());
    }
    // No path was chosen. The empty message sets this apart from a failure that has something to
    // tell.
    if (!chosen) return failed("");
    target = *chosen;
    // With an .xls source `book` is still set here. Left so, the code below would ask about
    // changing that workbook and back it up, though the output goes elsewhere.
    book.clear();
  }

  std::string backup;
  bool with_diff = false;
  // Here `target` equals `book`: the user's own file is about to change, so consent comes first
  // and the backup second. A new file skips both.
  if (!book.empty()) {
    const std::string name = files::file_name(book);
    const std::string line = kind == "add"       ? fmt::format("シート「{}」を複製して、新しいシートを1枚足します。", sheet)
                             : kind == "replace" ? fmt::format("シート「{}」の、変わったセルだけを書き換えます。", sheet)
                                                 : fmt::format("「差分_{}」というシートを1枚足します。", sheet);
    const std::string head = fmt::format(
        "元のブックに手を入れます。\n\n  {}\n  {}\n\n作業の前に、いまのブックをそのままコピーして\n「{}_変更前_日時{}」として同じフォルダに残します。\n\n",
        name, line, files::stem(name), files::extension(name));
    try {
      // For "diff" the difference sheet is the job itself, so a yes or no is enough. The other
      // kinds offer it as an extra, which takes a third answer.
      if (kind == "diff") {
        if (!ask_yes_no(api, head + "続けてよろしいですか？")) return failed("取りやめました");
      } else {
        const std::string reason = kind == "replace" ? "書き換えたあとでは、差分を出せなくなります。"
                                                     : "いま何が違うのかを、記録として残せます。";
        const std::string answer = ask_yes_no_cancel(
            api, head + fmt::format("あわせて「差分_{}」シートも足しますか？\n{}\n\n\u3000［はい］\u3000\u3000\u3000差分シートも足して、実行する\n"
                                    "\u3000［いいえ］\u3000\u3000差分シートは足さずに実行する\n\u3000［キャンセル］やめる",
                                    sheet, reason));
        if (answer == "cancel") return failed("取りやめました");
        // Any answer other than "cancel" and "yes" goes ahead without the difference sheet.
        with_diff = answer == "yes";
      }
    } catch (const platform::DialogUnavailable& e) {
      return failed(std::string("確認を出せません: ") + e.what());
    }
    try {
      // Made after consent, so cancelling leaves no stray copy, and before the build, so a failure
      // here returns with nothing written.
      backup = du->make_backup(book, du->time_stamp("%Y%m%d_%H%M%S"));
    } catch (const FsError& e) {
      return failed(fmt::format("変更前のコピーを作れません: {}{}", e.what(), UNTOUCHED));
    }
  }

  const std::string stamp = du->time_stamp("%Y-%m-%d %H:%M");
  json notes = json::array();
  std::string message;
  d2::CarryResult carried;
  // The difference shown as a report: its changes, origin, sheet and formula cells.
  std::optional<std::tuple<std::vector<d2::Change>, std::string, std::string, std::vector<std::string>>> report;
  try {
    if (kind == "add") {
      // Takes all the tables, while "replace" and "diff" below work with the first one alone.
      const d2::AddResult r = du->build_add(tables, book, target, sheet, true, with_diff, stamp);
      // Conditional here because adding to a new file makes no backup; the other two kinds cannot
      // get this far without one.
      if (!backup.empty()) notes.push_back("変更前のブックを残しました:\n" + backup);
      if (!r.note.empty()) notes.push_back(r.note);
      message = fmt::format("{}に「{}」を足しました", book.empty() ? "新しいブック" : files::file_name(target), joined(r.added, "・"));
      if (r.copied) {
        notes.push_back(fmt::format("シート「{}」を複製してから中身を入れ替えたので、見出しの色・罫線・列幅は元のシートと同じです。", sheet));
        formula_notes(notes, r.cells);
      }
      carried = r.carried;
      // Asking for a difference sheet does not guarantee one, so the report is filled only when
      // the result names a sheet.
      if (with_diff && !r.diff_sheet.empty()) report.emplace(r.changes_list, r.origin, r.diff_sheet, r.formulas);
    } else if (kind == "replace") {
      const d2::ReplaceResult r = du->build_replace(tables[0], book, target, sheet, true, with_diff, stamp);
      notes.push_back("変更前のブックを残しました:\n" + backup);
      if (!r.note.empty()) notes.push_back(r.note);
      // Emptied cells count as rewritten: 3 changed and 2 cleared are reported as 5.
      message = fmt::format("シート「{}」の {} 個のセルを書き換えました", sheet, r.cells.changed.size() + r.cells.cleared.size());
      notes.push_back("触っていないセルの書式（色・罫線・折り返しなど）はそのまま残っています。");
      formula_notes(notes, r.cells);
      if (!r.merged.empty())
        notes.push_back(fmt::format("このシートには結合セルがあります（{}）。\n結合そのものは残りますが、Markdown の表は結合を表せないため、左上以外のセルは空のままです。",
                                    joined(r.merged, " ", 10)));
      carried = r.carried;
      if (with_diff && !r.diff_sheet.empty()) report.emplace(r.changes_list, r.origin, r.diff_sheet, r.formulas);
    } else {
      const d2::DiffResult r = du->build_diff(tables[0], book, target, sheet, true, stamp);
      notes.push_back("変更前のブックを残しました:\n" + backup);
      if (!r.note.empty()) notes.push_back(r.note);
      message = r.changes.empty() ? "元のシートと同じ内容でした（違いはありません）"
                                  : fmt::format("{} 件の違いを「{}」シートに書き出しました", r.changes.size(), r.diff_sheet);
      notes.push_back(fmt::format("足したのは「{}」シート1枚だけです。既存のシートには何も起きていません。\n確認が済んだら、そのシートを消してください。", r.diff_sheet));
      carried = r.carried;
      // Filled even when there are no differences, so "diff" always answers with a report, if need
      // be with a count of 0.
      report.emplace(r.changes, r.origin, r.diff_sheet, r.formulas);
    }
  } catch (const d2::AccessFailure& e) {
    // Each handler removes the backup before answering, so a failed export does not leave a copy
    // beside the workbook.
    _undo_backup(backup);
    const std::string what = e.what();
    return failed(what.empty() ? "書き込めません。ブックを Excel で開いていませんか。" : what + UNTOUCHED);
  } catch (const Refusal& e) {
    _undo_backup(backup);
    return failed(e.what());
  } catch (const FsError& e) {
    _undo_backup(backup);
    return failed(fmt::format("Excel に書き出せません: FsError: {}", e.what()));
  } catch (const std::exception& e) {
    _undo_backup(backup);
    return failed(fmt::format("Excel に書き出せません: {}: {}", typeid(e).name(), e.what()));
  }

  // Silent when the source had no such information. Found but not carried over becomes a warning,
  // since the user may have to restore the label by hand.
  if (!carried.found.empty())
    notes.push_back(!carried.carried.empty()
                        ? "秘密度ラベルなどの情報を、元のブックから引き継ぎました。"
                        : "【注意】秘密度ラベルなどの情報を引き継げませんでした。\nExcel で開いて、ラベルが変わっていないか確認してください。");
  // "diff" is left out because its own message and notes already name the sheet.
  if (report && kind != "diff") {
    notes.push_back(fmt::format("あわせて「{}」シートを足しました（違い {} 件）。\n同じ内容を新しいタブにも開きます。",
                                std::get<2>(*report), std::get<0>(*report).size()));
    message += "（差分シートつき）";
  }
  if (!book.empty())
    notes.push_back("開いているタブの内容は、書き換える前のままです。\n新しい内容で見たいときは、ブックを開き直してください。");

  json out = {{"ok", true}, {"path", text::utf8_replace(target)}, {"message", message}, {"notes", std::move(notes)}};
  // `report` is set only on paths where `book` is non-empty, since with_diff can become true only
  // after the question about an existing workbook. diff_report therefore has a source to refer to.
  if (report) {
    const auto& [changes, origin, diff_sheet, formulas] = *report;
    out["count"] = changes.size();
    out["report"] = du->diff_report(changes, origin, diff_sheet, formulas, book, sheet);
    out["report_name"] = safe_name(fmt::format("差分_{}.md", sheet.empty() ? "シート" : sheet));
  }
  return out;
}

}  // namespace pennoak::bridge
