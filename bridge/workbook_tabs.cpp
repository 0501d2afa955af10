#include "bridge/workbook_tabs.h"

#include "bridge/intake.h"

#include <fmt/format.h>

#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"
#include "dure2re/dure2re.h"
#include "common/components.h"

namespace pennoak::bridge {
namespace {

// The compound-file signature: an encrypted or password-protected OOXML workbook is stored in
// one. Every OOXML workbook itself begins with a zip local-file header.
constexpr std::string_view OLE_MAGIC = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::string_view ZIP_MAGIC = "PK\x03\x04";

const char* const ENCRYPTED =
    "このブックは暗号化されているため、開けませんでした。\n\n{}\n\n"
    "秘密度ラベル（暗号化あり）やパスワードが掛かっているブックは、中身が通常の形式ではなくなるため、このアプリからは読めません。\n\n"
    "次のどれかをお試しください。\n"
    "・Excel で開き、秘密度ラベルを「公開情報」などの暗号化なしに変えたコピーを作る\n"
    "・パスワードを外したコピーを作る\n"
    "・必要な範囲を Excel からコピーして、こちらへ貼り付ける";

const char* const NOT_A_WORKBOOK =
    "Excel のブックとして読めませんでした。\n\n{}\n\n"
    "拡張子が .xlsx / .xlsm でも、中身が別のもの（暗号化されている、壊れている、CSV を名前だけ変えたもの等）の可能性があります。";

bool ends_with_xls(const std::string& path) {
  return text::lower(path).ends_with(".xls");
}

}  // namespace

const dure2re::Component& import_dure2re() {
  return *components::import_as<dure2re::Component>("dure2re");
}

json excel_payloads(const std::string& path) {
  const dure2re::Component& d = import_dure2re();
  const bool xls = ends_with_xls(path);
  if (!xls) {
    const std::string head = files::read_head(path, 8);
    if (head.starts_with(OLE_MAGIC)) throw Refusal(fmt::format(fmt::runtime(ENCRYPTED), path));
    if (!head.empty() && !head.starts_with(ZIP_MAGIC)) throw Refusal(fmt::format(fmt::runtime(NOT_A_WORKBOOK), path));
  }
  std::vector<dure2re::Sheet> sheets = xls ? d.load_xls(path) : d.load_xlsx(path);
  const std::string book_name = files::file_name(path);
  json out = json::array();
  for (dure2re::Sheet& s : sheets) {
    if (!s.visible) continue;
    const dure2re::Grid grid = d.take_trim2(d.take_cell_texts(std::move(s.rows)));
    if (grid.empty()) continue;
    const bool list = d.looks_long(grid, true);
    const std::string body = list ? d.to_records(grid, true) : d.to_table(grid, true);
    json p;
    p["name"] = d.safe_title(s.title) + ".md";
    p["path"] = nullptr;
    p["text"] = d.sheet_document(s.title, text::utf8_replace(book_name), body);
    p["encoding"] = "utf-8";
    p["source"] = text::utf8_replace(book_name);
    json link;
    link["book"] = path_value(path);
    link["sheet"] = s.title;
    link["layout"] = list ? "list" : "table";
    link["row"] = grid.top + 1;
    link["col"] = grid.left + 1;
    p["excel"] = std::move(link);
    out.push_back(std::move(p));
  }
  if (out.empty()) throw Refusal("変換できるシートがありませんでした。");
  return out;
}

}  // namespace pennoak::bridge
