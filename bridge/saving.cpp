#include "bridge/saving.h"

#include "bridge/ops.h"
#include "common/sniff.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/files_checked.h"
#include "common/text.h"
#include "common/app.h"
#include "keep/disk_stamp.h"

namespace pennoak::bridge {

const std::vector<std::string> MD_FILTER = {
    "Markdown and Excel (*.md;*.markdown;*.mkd;*.mdown;*.txt;*.xlsx;*.xlsm;*.xls)",
    "Markdown (*.md;*.markdown;*.mkd;*.mdown;*.txt)", "Excel (*.xlsx;*.xlsm;*.xls)", "All files (*.*)"};
const std::vector<std::string> HTML_FILTER = {"HTML (*.html;*.htm)", "All files (*.*)"};
const std::vector<std::string> DOCX_FILTER = {"Word document (*.docx)", "All files (*.*)"};
const std::vector<std::string> XLSX_FILTER = {"Excel workbook (*.xlsx)", "All files (*.*)"};
const std::vector<std::string> IMAGE_FILTER = {"Image (*.png;*.jpg;*.jpeg;*.gif;*.bmp;*.webp)", "All files (*.*)"};
const std::vector<std::string> OCR_CSV_FILTER = {"CSV (*.csv)", "All files (*.*)"};

namespace {
const std::string TITLE(app::APP_NAME);

json write_result(const std::string& path, const Written& w, const std::string& message, const keep::DiskStamp& disk) {
  return {{"ok", true}, {"path", text::utf8_replace(path)}, {"name", text::utf8_replace(files::file_name(path))},
          {"encoding", w.encoding}, {"message", message}, {"disk", keep::to_json(disk)}};
}

// The file no longer holds what the tab was read from.
struct Conflict {
  keep::DiskCheck found;
};

json conflict_result(const keep::DiskCheck& c) {
  return {{"ok", false}, {"conflict", keep::state_name(c.state)}, {"message", ""},
          {"disk", c.now ? keep::to_json(*c.now) : json(nullptr)}};
}

// What a save expects at the path: anything (no check), nothing (a file written back to where
// it was gone), or the file a stamp describes.
struct Expect {
  bool absent = false;
  std::optional<keep::DiskStamp> stamp;
};

// Writes the text and gives the stamp of what was written. With an expectation, the path must
// still hold what it says when the new content is about to take its place; throws Conflict.
std::pair<Written, keep::DiskStamp> write_checked(const std::string& path, std::string_view text,
                                                  std::string_view encoding, const Expect& expect) {
  const auto check = [&] {
    if (expect.absent) {
      keep::DiskCheck c = keep::check_unrecorded(path);
      if (c.state != keep::DiskState::gone) throw Conflict{std::move(c)};
    } else if (expect.stamp) {
      keep::DiskCheck c = keep::check_disk(path, *expect.stamp);
      if (c.state != keep::DiskState::same) throw Conflict{std::move(c)};
    }
  };
  check();  // before writing anything, then again just before the rename
  // A Shift_JIS file keeps the codes it used where a character has several (text read and
  // saved unchanged comes back byte for byte).
  const std::optional<text::Cp932Choices> choices = cp932_choices_at(path, encoding, text);
  Written written;
  keep::Hasher hash;
  struct stat facts {};
  files::write_file_atomic(
      path,
      [&](const files::Sink& put) {
        written = encode_text_to(
            text, encoding,
            [&](std::string_view piece) {
              hash.add(piece);
              put(piece);
            },
            choices ? &*choices : nullptr);
      },
      check, &facts);
  // The facts of what we wrote, taken on our own descriptor before the rename: a write by
  // another program after it moves them, so a later check reads the file again. (The rename
  // itself moves the change time: that first check reads once and finds our bytes.)
  keep::DiskStamp disk = keep::facts_of(facts);
  disk.hash = hash.hex();
  return {std::move(written), std::move(disk)};
}
}  // namespace

std::string_view text_arg(const Args& a, std::size_t i) {
  const json& v = a.at(i);
  if (v.is_string()) return v.get_ref<const std::string&>();
  if (v.is_null()) return {};
  a.str(i);  // words the argument error
  return {};
}

bool ask_yes_no(Api& api, const std::string& message) {
  try {
    return api.dialogs().confirm(TITLE, message);
  } catch (const std::exception&) {
  }
  try {
    return api.dialogs().native_yes_no(TITLE, message);
  } catch (const std::exception&) {
    return false;
  }
}

std::string ask_yes_no_cancel(Api& api, const std::string& message) {
  try {
    const std::string a = api.dialogs().native_yes_no_cancel(TITLE, message);
    return a == "yes" || a == "no" ? a : "cancel";
  } catch (const std::exception&) {
  }
  if (ask_yes_no(api, message + "\n\n（「はい」＝差分シートも足す）")) return "yes";
  return ask_yes_no(api, "差分シートは足さずに、そのまま続けますか？") ? "no" : "cancel";
}

std::optional<std::string> ask_save_path(Api& api, const std::string& suggested_name,
                                         const std::vector<std::string>& file_types, const std::string& ext) {
  platform::FileDialog d;
  d.title = "保存";
  d.name = suggested_name.empty() ? "untitled" + ext : suggested_name;
  d.filters = file_types;
  const auto chosen = api.dialogs().save_file(d);
  if (!chosen || chosen->empty() || chosen->front().empty()) return std::nullopt;
  std::string path = chosen->front();
  if (files::extension(path).empty()) path += ext;
  return path;
}

json op_save(Api&, const Args& a) {
  const std::string path = a.str(0);
  Expect expect;
  if (a.given(3)) {
    const json& e = a.at(3);
    expect.absent = e.is_object() && e.size() == 1 && e.contains("absent") && e.at("absent") == true;
    if (!expect.absent && !(expect.stamp = keep::stamp_from_json(e))) a.wrong(3, "読んだときのファイルの記録");
  }
  try {
    const auto [w, disk] = write_checked(path, text_arg(a, 1), a.str(2).empty() ? "utf-8" : a.str(2), expect);
    return write_result(path, w, "上書き保存しました" + w.note, disk);
  } catch (const Conflict& c) {
    return conflict_result(c.found);
  } catch (const FsError& e) {
    return {{"ok", false}, {"message", std::string("保存できません: ") + e.what()}};
  }
}

json op_save_as(Api& api, const Args& a) {
  platform::FileDialog d;
  d.title = "名前を付けて保存";
  d.name = a.str(0).empty() ? "untitled.md" : a.str(0);
  d.filters = MD_FILTER;
  platform::Paths chosen;
  try {
    chosen = api.dialogs().save_file(d);
  } catch (const platform::DialogUnavailable& e) {
    return {{"ok", false}, {"message", std::string("保存先を尋ねられません: ") + e.what()}};
  }
  if (!chosen || chosen->empty() || chosen->front().empty()) return {{"ok", false}, {"message", ""}};
  const std::string path = chosen->front();
  try {
    const auto [w, disk] = write_checked(path, text_arg(a, 1), "utf-8", Expect{});
    return write_result(path, w, "保存しました" + w.note, disk);
  } catch (const FsError& e) {
    return {{"ok", false}, {"message", std::string("保存できません: ") + e.what()}};
  }
}

json op_copy_text(Api& api, const Args& a) {
  try {
    api.shell().set_clipboard(a.str(0));
    return {{"ok", true}, {"message", "コピーしました"}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"message", std::string("コピーできません: ") + e.what()}};
  }
}

json op_export_html(Api& api, const Args& a) {
  std::optional<std::string> path;
  try {
    path = ask_save_path(api, a.str(0), HTML_FILTER, ".html");
  } catch (const platform::DialogUnavailable& e) {
    return {{"ok", false}, {"message", std::string("保存先を尋ねられません: ") + e.what()}};
  }
  if (!path) return {{"ok", false}, {"message", ""}};
  try {
    write_text(*path, text_arg(a, 1), "utf-8");
  } catch (const FsError& e) {
    return {{"ok", false}, {"message", std::string("書き出せません: ") + e.what()}};
  }
  return {{"ok", true}, {"path", text::utf8_replace(*path)},
          {"message", "HTML を書き出しました: " + text::utf8_replace(files::file_name(*path))}};
}

}  // namespace pennoak::bridge
