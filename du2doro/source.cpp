// The sheet a table came from, read again as it is on disk now.
#include <dlfcn.h>
#include <fmt/format.h>

#include <mutex>

#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"
#include "du2doro/du2doro.h"
#include "du2doro/internal.h"
#include "sheets/workbook_reader.h"
#include "sheets/workbook_writer.h"

namespace pennoak::du2doro {
namespace {

// Guards g_conversion, which stays null until a component has passed the checks in conversion().
std::mutex g_mutex;
const dure2re::Component* g_conversion = nullptr;

// The conversion component: the copy the host already loaded, else the one beside us.
const dure2re::Component& conversion() {
  // The lock is held through the whole load, so two threads cannot both load and check the
  // component. A failed attempt throws before g_conversion is set, so the next call tries again.
  std::lock_guard lock(g_mutex);
  if (g_conversion) return *g_conversion;
  // RTLD_NOLOAD loads nothing: it gives a handle only if the library is already in the process.
  // The handle is not closed here, so the pointer kept in g_conversion stays valid.
  void* handle = ::dlopen("dure2re.so", RTLD_NOW | RTLD_NOLOAD);
  std::string error;
  if (!handle) {
    Dl_info info{};
    std::string folder = ".";
    // dladdr on one of our own functions tells which file it was loaded from, and the component is
    // looked for in that folder. If that fails, the folder stays ".".
    if (::dladdr(reinterpret_cast<void*>(&pennoak_du2doro_component), &info) && info.dli_fname)
      folder = files::parent(info.dli_fname);
    const std::string path = files::join(folder, "dure2re.so");
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      // dlerror may return null, which a std::string cannot be built from, so the path tried is
      // reported instead.
      const char* e = ::dlerror();
      error = e ? e : path;
    }
  }
  const void* api = nullptr;
  if (handle) {
    auto entry = reinterpret_cast<const void* (*)()>(::dlsym(handle, "pennoak_dure2re_component"));
    if (entry) api = entry();
    else error = "pennoak_dure2re_component がありません";
  }
  if (!api)
    throw Refusal(fmt::format("dure2re を読み込めません（{}）。\ndu2doro と同じフォルダに置いてください。", error));
  const auto* c = static_cast<const dure2re::Component*>(api);
  // Checked before the pointer is stored, so read_source can call these entries without a null
  // test.
  if (!c->trim2 || !c->cell_texts || !c->load_xlsx || !c->load_xls)
    throw Refusal(
        "dure2re が古いようです（v1.8 以降が要ります）。\nセルの位置を逆算できないため、差分と置き換えができません。");
  g_conversion = c;
  return *c;
}

std::string joined(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += sep;
    out += n;
  }
  return out;
}

}  // namespace

std::string lower_ext(const std::string& path) { return text::lower(files::extension(path)); }

const dure2re::Value* Source::value_at(std::size_t i, std::size_t j) const {
  const std::size_t r = cells.top + i, c = cells.left + j;
  // Rows may differ in length, so the column is checked against its own row. Null means that no
  // value was read for that position.
  if (r >= values.size() || c >= values[r].size()) return nullptr;
  return &values[r][c];
}

std::string Source::addr(std::size_t i, std::size_t j) const {
  // i and j count from 0 inside the trimmed block, sheet addresses from 1. With top 2 and left 1,
  // addr(0, 0) is column 2, row 3: "B3".
  return col_letter(cells.left + j + 1) + std::to_string(cells.top + i + 1);
}

const std::string* Source::formula_at(std::size_t i, std::size_t j) const {
  if (formulas.empty()) return nullptr;
  // Must be the same key that sheets::cell_key gave when read_source filled the map. Row 3, column
  // 2 gives 3 * 65536 + 2 = 196610.
  const std::uint64_t key = (static_cast<std::uint64_t>(cells.top + i + 1) << 16) | (cells.left + j + 1);
  auto it = formulas.find(key);
  return it == formulas.end() ? nullptr : &it->second;
}

Source read_source(const std::string& book, const std::string& sheet) {
  const dure2re::Component& d = conversion();
  if (!files::is_file(book)) throw Refusal("元のブックが見つかりません:\n" + book);
  Source src;
  src.title = sheet;
  // This branch fills neither formulas nor merged, so for an .xls book formula_at returns null for
  // every cell.
  if (lower_ext(book) == ".xls") {
    auto all = d.load_xls(book);
    bool found = false;
    for (auto& s : all)
      if (s.title == sheet) {
        src.values = std::move(s.rows);
        found = true;
        break;
      }
    if (!found) throw Refusal(fmt::format("シート「{}」が元のブックにありません。", sheet));
  } else {
    auto all = d.load_xlsx(book);
    std::vector<std::string> names;
    bool found = false;
    for (auto& s : all) {
      names.push_back(s.title);
      if (!found && s.title == sheet) {
        src.values = std::move(s.rows);
        found = true;
      }
    }
    if (!found)
      throw Refusal(fmt::format("シート「{}」が元のブックにありません。\nいまあるのは: {}", sheet, joined(names, " / ")));
    // Frees the rows of all the other sheets before the book is opened a second time.
    decltype(all)().swap(all);
    // Formulas and merged ranges come from a second read of that one sheet.
    try {
      sheets::WorkbookReader reader(book);
      for (std::size_t i = 0; i < reader.sheets().size(); ++i) {
        if (reader.sheets()[i].name != sheet || reader.sheets()[i].kind != sheets::SheetKind::worksheet) continue;
        std::vector<sheets::CellRange> merged;
        try {
          const auto tail = reader.read_sheet(i, [&](const sheets::Cell& c) {
            if (!c.formula.empty()) src.formulas[sheets::cell_key(c.ref)] = "=" + c.formula;
            return true;
          });
          // Not reached if read_sheet throws a Refusal: merged then stays empty, while the
          // formulas collected up to that point are kept.
          merged = tail.merged;
        } catch (const Refusal&) {
        }
        for (const auto& m : merged)
          src.merged.push_back(sheets::ref_name(m.first) + ":" + sheets::ref_name(m.last));
        break;
      }
    } catch (const Refusal&) {
      // Without the formulas view the texts are still right; formulas are just not known.
    }
  }
  // Only cells is trimmed. values keeps its full extent, which is why value_at, addr and
  // formula_at add top and left back.
  src.cells = d.trim2(d.cell_texts(src.values));
  return src;
}

std::unique_ptr<sheets::WorkbookWriter> open_book(const std::string& book) {
  const std::string ext = lower_ext(book);
  if (ext == ".xls")
    throw Refusal(
        ".xls（2003以前）のブックには書き込めません。\nExcel でいちど .xlsx として保存し直してから、そちらを開いてお試しください。");
  if (ext != ".xlsx" && ext != ".xlsm")
    throw Refusal(fmt::format("対応していない形式です: {}", ext.empty() ? "(拡張子なし)" : ext));
  return std::make_unique<sheets::WorkbookWriter>(book);
}

ObjectCounts count_objects(const sheets::WorkbookWriter& book) {
  const auto c = book.count_objects();
  return {c.charts, c.images, c.pivots};
}

std::string object_note(const ObjectCounts& c) {
  std::vector<std::string> parts;
  if (c.charts) parts.push_back(fmt::format("グラフ {} 個", c.charts));
  if (c.images) parts.push_back(fmt::format("画像・図形 {} 個", c.images));
  if (c.pivots) parts.push_back(fmt::format("ピボットテーブル {} 個", c.pivots));
  if (parts.empty()) return "";
  return fmt::format("【確認してください】このブックには {} が入っています。\n", joined(parts, "・")) +
         "書き込むときにブックを組み立て直すため、細かな書式や配置が変わることがあります。\n"
         "変更前のコピーを残してありますので、開いて見比べてください。";
}

}  // namespace pennoak::du2doro
