/*
 * Turns files into tab records for the page, whether they come from the start, the queue, a
 * dialog, a list of paths or dropped bytes. payloads_for is the common route: it picks the
 * workbook, PDF, image or text reader and throws a Refusal or FsError when a file cannot be
 * opened. Start and polling turn that failure into a tab that explains it, while the operations
 * the user calls directly return it as an error. At start, quick_startup_text may prepare small
 * text files ahead and leave the records with the Api, where op_startup picks them up.
 */
#include "bridge/intake.h"

#include <fmt/format.h>

#include <algorithm>

#include "bridge/ops.h"
#include "bridge/pdf_tabs.h"
#include "common/sniff.h"
#include "bridge/workbook_tabs.h"
#include "common/base64.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/json_out.h"
#include "common/text.h"
#include "keep/disk_stamp.h"
#include "platform/texts.h"

namespace pennoak::bridge {

// open_filter_for parses these entries and treats the first as the default, so their order and
// form matter: the patterns stand in the last parentheses, separated by semicolons.
const std::vector<std::string> OPEN_FILTER = {
    "Markdown and Excel and PDF (*.md;*.markdown;*.mkd;*.mdown;*.txt;*.xlsx;*.xlsm;*.xls;*.pdf)",
    "Markdown (*.md;*.markdown;*.mkd;*.mdown;*.txt)",
    "Excel (*.xlsx;*.xlsm;*.xls)",
    "PDF (*.pdf)",
    "Image (*.png;*.jpg;*.jpeg;*.bmp;*.gif;*.tif;*.tiff)",
    "All files (*.*)",
};

namespace {

const std::string NOT_TEXT(texts::NOT_TEXT);

// Expects the extension in lower case with its dot; callers run it through text::lower first.
bool is_workbook_ext(const std::string& ext) { return ext == ".xlsx" || ext == ".xlsm" || ext == ".xls"; }

// A refusal or file-system failure, as text; anything else passes on.
template <class F>
std::optional<std::string> refused(F&& f) {
  try {
    f();
    return std::nullopt;
  } catch (const Refusal& r) {
    return std::string(r.what());
  } catch (const FsError& e) {
    return std::string(e.what());
  }
}

// Used where several files arrive without a direct request. A file that fails adds an explaining
// tab in its place, and the remaining files still open.
void payloads_or_error_tab(Api& api, const std::string& path, json& out) {
  json docs;
  if (auto err = refused([&] { docs = payloads_for(api, path); })) {
    out.push_back(cannot_open_doc(path, *err));
  } else {
    for (auto& d : docs) out.push_back(std::move(d));
  }
}

}  // namespace

// A path that is not valid UTF-8 becomes null instead of being repaired, since the repaired text
// would name a different file.
json path_value(const std::string& path) {
  return text::is_valid_utf8(path) ? json(path) : json(nullptr);
}

json payloads_for(Api& api, const std::string& path) {
  // The converters open paths themselves: a FIFO chosen in a dialog would hang them.
  files::check_regular(path);
  // Workbooks are recognised by extension alone, while a PDF is also recognised by its content, so
  // a PDF named "a.txt" still reaches the PDF reader.
  const std::string ext = text::lower(files::extension(path));
  if (is_workbook_ext(ext)) return excel_payloads(path);
  if (ext == ".pdf" || is_pdf_file(path)) return pdf_payloads(api, path);
  // No result or an empty one falls through to read_payload, which refuses a file that is not text
  // with a message that can include a notice about images.
  if (auto ocr = ocr_image_payloads(api, path); ocr && !ocr->empty()) return *ocr;
  json list = json::array();
  list.push_back(read_payload(path));
  return list;
}

json read_payload(const std::string& path) {
  const std::string abs = files::absolute(path);
  // Checked before reading so that a huge file is refused with its size. The limit is passed to
  // the read again, which covers a file that grows in between or whose size is unknown.
  if (const auto size = files::file_size(abs); size && *size > TEXT_LIMIT)
    throw Refusal(fmt::format("大きすぎるため開けません（{:.1f} MB。テキストとして開けるのは {} MB までです）。\n\n{}",
                              static_cast<double>(*size) / 1e6, TEXT_LIMIT >> 20, text::utf8_replace(abs)));
  std::string bytes;
  // The stamp comes from the same call as the bytes, so it describes the version of the file whose
  // text is in the tab.
  const keep::DiskStamp disk = keep::read_stamped(abs, &bytes, TEXT_LIMIT);
  const std::string_view data = bytes;
  // payloads_for has already sent PDFs elsewhere, but op_reload calls this function directly, and
  // the file may have become a PDF since.
  if (data.starts_with("%PDF-")) throw Refusal(pdf_notice(abs));
  auto sniffed = sniff_text(data);
  if (!sniffed) throw Refusal(fmt::format(fmt::runtime(NOT_TEXT), text::utf8_replace(abs)) + image_notice(abs));
  json p = {{"name", text::utf8_replace(files::file_name(abs))}, {"path", path_value(abs)}, {"text", nullptr},
            {"encoding", sniffed->encoding}, {"disk", keep::to_json(disk)}};
  p["text"] = std::move(sniffed->text);  // after the keys: growing the record would copy it
  return p;
}

// Builds the tab that stands in for a file that failed. Line ends are unified and lines of blanks
// emptied, so that they work as paragraph breaks in Markdown: "a\r\n  \r\nb" becomes "a\n\nb".
json cannot_open_doc(const std::string& path, const std::string& err) {
  std::string body;
  std::string e = err;
  for (std::size_t k; (k = e.find("\r\n")) != std::string::npos;) e.replace(k, 2, "\n");
  std::size_t start = 0;
  while (true) {
    const std::size_t k = e.find('\n', start);
    std::string line = e.substr(start, k == std::string::npos ? std::string::npos : k - start);
    if (text::trim(line).empty()) line.clear();
    if (start > 0) body += "\n";
    body += line;
    if (k == std::string::npos) break;
    start = k + 1;
  }
  json p;
  p["name"] = "開けませんでした.md";
  // Without a path the tab is not tied to any file, so it cannot be taken for the document that
  // failed to open.
  p["path"] = nullptr;
  p["text"] = text::utf8_replace("# 開けませんでした\n\n**" + files::file_name(path) + "**\n\n" + body +
                                 "\n\n---\n\n> このタブは知らせるためのものです。閉じて構いません。");
  p["encoding"] = "utf-8";
  return p;
}

std::string local_path(std::string_view s) {
  if (s.empty()) return "";
  if (s.size() >= 5 && text::lower_ascii(s.substr(0, 5)) == "file:") {
    std::string_view rest = s.substr(5);
    std::string host;
    if (rest.starts_with("//")) {
      rest.remove_prefix(2);
      const auto slash = rest.find('/');
      // With no slash after the host, substr takes all that is left as the host and the path
      // becomes empty.
      host = std::string(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      if (text::lower_ascii(host) == "localhost") host.clear();
    }
    std::string path = text::percent_decode(rest);
    if (!host.empty()) return "//" + host + path;
    // A drive letter written the Windows way (/C:/Docs/a.md) loses its leading "/".
    if (path.size() >= 3 && path[0] == '/' && path[2] == ':') path.erase(0, 1);
    return path;
  }
  return std::string(s);
}

// "Excel (*.xlsx;*.xls)" gives ".xlsx" and ".xls", and "*.*" gives ".*", which open_filter_for
// reads as the catch-all. An entry without a proper pair of parentheses gives an empty list.
std::vector<std::string> filter_exts(std::string_view entry) {
  const auto open = entry.rfind('(');
  const auto close = entry.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return {};
  std::vector<std::string> out;
  std::string_view inner = entry.substr(open + 1, close - open - 1);
  while (true) {
    const auto k = inner.find(';');
    std::string piece = text::lower(text::trim(inner.substr(0, k)));
    // Removes the leading stars. A piece made of nothing but stars is erased completely and then
    // left out.
    piece.erase(0, piece.find_first_not_of('*') == std::string::npos ? piece.size() : piece.find_first_not_of('*'));
    if (!piece.empty()) out.push_back(piece);
    if (k == std::string_view::npos) break;
    inner.remove_prefix(k + 1);
  }
  return out;
}

// Moves the filter that fits the extension to the front, where the dialog is expected to preselect
// it. For "png" the first entry does not match, entry 4 does, and the order becomes 4, 0, 1, 2, 3,
// 5. An extension the first entry covers, or none, keeps the list as it is.
std::vector<std::string> open_filter_for(std::string_view ext_in) {
  std::string ext = text::lower(text::trim(ext_in));
  if (!ext.empty() && ext[0] != '.') ext.insert(0, ".");
  const auto contains = [](const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  if (ext.empty() || contains(filter_exts(OPEN_FILTER[0]), ext)) return OPEN_FILTER;
  std::optional<std::size_t> catch_all, best;
  std::size_t best_count = 0;
  for (std::size_t i = 0; i < OPEN_FILTER.size(); ++i) {
    const auto exts = filter_exts(OPEN_FILTER[i]);
    if (contains(exts, ".*")) {
      if (!catch_all) catch_all = i;
      continue;
    }
    // Among several matches the one with the fewest extensions wins, being the most specific; on a
    // tie the earlier one stays.
    if (contains(exts, ext) && (!best || exts.size() < best_count)) {
      best = i;
      best_count = exts.size();
    }
  }
  // An extension that no group names, such as ".zip", leads to the catch-all entry, as the file
  // would be hidden under the others.
  if (!best) best = catch_all;
  if (!best || *best == 0) return OPEN_FILTER;
  std::vector<std::string> out = {OPEN_FILTER[*best]};
  for (std::size_t i = 0; i < OPEN_FILTER.size(); ++i)
    if (i != *best) out.push_back(OPEN_FILTER[i]);
  return out;
}

json startup_tabs(Api& api, const std::vector<std::string>& paths) {
  json out = json::array();
  for (const std::string& p : paths)
    if (files::is_file(p)) payloads_or_error_tab(api, p, out);
  return out;
}

// Prepares the start tabs early when that is cheap, and returns their JSON. An empty string means
// that nothing was prepared and op_startup will do the work.
std::string quick_startup_text(Api& api) noexcept {
  std::optional<std::vector<std::string>> paths;
  try {
    // The paths are taken all together or not at all. One workbook, PDF, image or file of unknown
    // size is enough to leave them for op_startup.
    paths = api.take_startup_paths_if([](const std::vector<std::string>& all) {
      std::uint64_t total = 0;
      for (const std::string& p : all) {
        if (!files::is_file(p)) continue;  // passed over either way
        const auto size = files::file_size(p);
        const std::string ext = text::lower(files::extension(p));
        // The sizes are added up, so several small files can exceed the limit together. The cheap
        // tests stand before those that have to look into the file.
        if (!size || (total += *size) > QUICK_STARTUP_LIMIT || is_workbook_ext(ext) || ext == ".pdf" || is_pdf_file(p) ||
            !image_kind(p).empty())
          return false;
      }
      return !all.empty();
    });
    if (paths) {
      json tabs = startup_tabs(api, *paths);
      std::string text = json_out::dump(tabs);
      // Handed over only after the text has been made, because the move empties `tabs`. If an
      // earlier step throws, the paths go back instead.
      api.keep_startup_tabs(std::move(tabs));
      return text;
    }
  } catch (...) {
    if (paths) api.give_back_startup_paths(std::move(*paths));  // the call reads them after all
  }
  return "";
}

json op_startup(Api& api, const Args&) {
  // Tabs prepared by quick_startup_text are used first, so the files are not read a second time.
  if (auto made = api.take_startup_tabs()) return std::move(*made);
  return startup_tabs(api, api.take_startup_paths());
}

json op_poll(Api& api, const Args& a) {
  auto& s = api.services();
  if (s.beat) s.beat();
  // An empty array is still reported and says that nothing is unsaved, whereas any other value
  // leaves the last report as it was.
  if (a.at(0).is_array()) {
    std::vector<std::string> names;
    for (const json& n : a.at(0)) names.push_back(n.is_string() ? n.get<std::string>() : n.dump());
    if (s.report_unsaved) s.report_unsaved(names);
  }
  json out = json::array();
  // Draining happens at each poll, so a path handed out here has to become a tab now. Entries that
  // are no longer files are passed over.
  if (s.drain_queue)
    for (const std::string& p : s.drain_queue())
      if (!p.empty() && files::is_file(p)) payloads_or_error_tab(api, p, out);
  return out;
}

// The reply has four forms: null when cancelled, one record for a single tab, an array for
// several, and an error record. The first file that fails ends the operation, and tabs already
// read from the same selection are not returned.
json op_open_dialog(Api& api, const Args& a) {
  platform::FileDialog d;
  const std::string dir = local_path(a.str(0));
  if (!dir.empty() && files::is_dir(dir)) d.directory = dir;
  d.filters = open_filter_for(a.str(1));
  d.multiple = true;
  d.title = "開く";
  const auto chosen = api.dialogs().open_files(d);
  if (!chosen || chosen->empty()) return nullptr;
  json out = json::array();
  for (const std::string& p : *chosen) {
    json docs;
    if (auto err = refused([&] { docs = payloads_for(api, p); })) return json{{"error", *err}};
    for (auto& doc : docs) out.push_back(std::move(doc));
  }
  // Counts tabs, not files: one file can yield several records and then gives an array.
  if (out.size() == 1) return out[0];
  return out;
}

json op_open_paths(Api& api, const Args& a) {
  json docs = json::array(), missing = json::array(), errors = json::array();
  for (const std::string& item : a.str_list(0)) {
    const std::string p = local_path(item);
    if (p.empty() || !files::is_file(p)) {
      // Returns the text the page sent, not the converted path, so the page can match it to its
      // own entry.
      missing.push_back(item);
      continue;
    }
    json got;
    if (auto err = refused([&] { got = payloads_for(api, p); })) {
      errors.push_back(files::file_name(p) + ": " + *err);
    } else {
      for (auto& d : got) docs.push_back(std::move(d));
    }
  }
  // Keys first, values moved in afterwards: growing an ordered record copies its values, and
  // a tab can hold hundreds of megabytes.
  json out = {{"docs", nullptr}, {"missing", nullptr}, {"errors", nullptr}};
  out["docs"] = std::move(docs);
  out["missing"] = std::move(missing);
  out["errors"] = std::move(errors);
  return out;
}

// Writes dropped bytes to a temporary folder so that payloads_for can treat them like any file on
// disk. The copy keeps its name because the extension takes part in choosing the reader.
json op_open_bytes(Api& api, const Args& a) {
  const std::string name = a.str(0);
  std::string bytes;
  try {
    bytes = base64::decode(a.str(1));
  } catch (const std::invalid_argument& e) {
    return {{"error", std::string("落とされた中身を読み解けませんでした。\n\n") + e.what()}};
  }
  if (bytes.empty()) return {{"error", "落とされたファイルの中身が空でした。"}};
  // The name is cut twice, before and after backslashes are turned into slashes, so "C:\x\a.md"
  // becomes "a.md" on a system where the backslash is an ordinary character.
  std::string base = files::file_name(std::string(name));
  for (char& c : base)
    if (c == '\\') c = '/';
  base = files::file_name(base);
  // "." and ".." would point to a folder instead of a new file inside the temporary one.
  if (base.empty() || base == "." || base == "..") base = "dropped";
  std::string dir;
  json docs;
  std::optional<std::string> err;
  try {
    dir = files::make_temp_dir("pennoak_drop_");
    const std::string path = files::join(dir, base);
    files::write_file(path, bytes);
    err = refused([&] { docs = payloads_for(api, path); });
  } catch (const FsError& e) {
    // This failure continues to the common clean-up below, while any other exception removes the
    // folder itself before passing on.
    err = e.what();
  } catch (...) {
    if (!dir.empty()) files::remove_all_quietly(dir);
    throw;
  }
  if (!dir.empty()) files::remove_all_quietly(dir);
  if (err) return {{"error", *err}};
  for (auto& d : docs) {
    // The folder is already deleted, so a path would lead nowhere. Without one, the page cannot
    // save back to the temporary copy.
    d["path"] = nullptr;
    d.erase("excel");
    d.erase("disk");  // the dropped copy is gone already
  }
  return docs;
}

json op_reload(Api&, const Args& a) {
  json p;
  // Reads the file as text and does not go through payloads_for, so a workbook or image is not
  // converted here but refused as not being text.
  if (auto err = refused([&] { p = read_payload(local_path(a.str(0))); })) return {{"error", *err}};
  return p;
}

json op_exists(Api&, const Args& a) {
  const std::string given = a.str(0);
  const std::string p = local_path(given);
  if (p.empty()) return {{"ok", false}, {"kind", "none"}, {"path", ""}, {"message", "場所が空です"}};
  const std::string abs = files::absolute(p);
  // The folder test comes first because exists is also true for folders. "file" therefore means
  // anything else that exists, and a place that is missing is still "ok", with kind "none".
  const char* kind = files::is_dir(abs) ? "dir" : files::exists(abs) ? "file" : "none";
  return {{"ok", true}, {"kind", kind}, {"path", text::utf8_replace(abs)}, {"message", ""}};
}

}  // namespace pennoak::bridge
