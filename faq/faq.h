#pragma once
// The FAQ: questions with Markdown answers in an SQLite table, exchanged as Markdown files
// (one "## " heading per question), with the images of answers embedded as data URIs when
// they travel. Self-contained: the host gives it a name, a version and two folders through
// `setup`; everything else has defaults. Version 1.7.
//
// Loaded by the host at start through `pennoak_faq_component()` (a missing component only
// leaves the FAQ tab unusable); tests link the library directly.
//
// Failures: Refusal for a database that cannot be used (not a database, locked beyond the
// busy wait, a table of the same name with other columns; one whose file or folder cannot be
// written is read as it stands and refuses every write with the reason) and for a table name
// that is not a plain identifier; FsError for a folder that cannot be made; ArgumentError
// for an id that is not a number. Everything the user can mend in a file comes back as an
// `ok` false record instead.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pennoak::faq {

using json = nlohmann::ordered_json;

inline constexpr std::string_view FAQ_VERSION = "1.7";
inline constexpr std::uint64_t IMAGE_LIMIT = 12ull * 1024 * 1024;  // a file of exactly this size passes
inline constexpr std::string_view UI_FILE = "faq_ui.html";
inline constexpr std::string_view SEED_FILE = "初期FAQ.md";

// ---- parameters (one set per process) ----

struct Setup {
  std::string app, version, db_path, table, image_dir, here, bundle;  // "" keeps the stored value
  std::optional<std::string> seed_path;  // replaces the stored value unless nullopt or ""
  std::function<void(const std::string&)> log;  // replaces the stored callback when set
};
// Stores the parameters; returns {app, version, db, ui, image_dir}. A table name that is
// not a plain identifier is refused and nothing is changed.
json setup(const Setup& s);
// Back to the defaults (tests).
void reset();

std::string db_file();     // faq.db in `here` unless db_path says otherwise
std::string ui_file();     // faq_ui.html by the data-file lookup, or ""
std::string image_base();  // the folder relative image paths in answers start from
bool plain_identifier(std::string_view name);

// ---- the store ----

// Each opens its own connection (5 s busy wait; a database made here uses WAL) and closes it
// before returning. `save` refuses a line break in the question or category.
json list_items(const std::string& q, const std::string& category);  // ok, items, categories, total, hit, app, image_base
json save(const json& item);                                          // ok, id, message
json delete_items(const json& ids);                                   // ok, count, message
json move(const json& fid, const json& delta);                        // ok
json to_text(const std::string& q, const std::string& category);      // ok, text
// The local time as YYYY-MM-DDTHH:MM:SS.
std::string now_s();

// ---- Markdown exchange ----

struct Item {
  std::string question, category, answer;
  bool operator==(const Item&) const = default;
};
std::vector<Item> parse_md(std::string_view text);
// `title` "" gives "FAQ（<app>）", or "FAQ" when no app name was set.
std::string to_md(const std::vector<Item>& items, const std::string& title = "");
// Strict UTF-8 (BOM dropped), else CP932, else EUC-JP, else UTF-8 with U+FFFD.
std::string decode_bytes(std::string_view raw);
json import_md(const std::string& path, bool overwrite);  // ok, path, added, updated, skipped, message
json export_md(const std::string& path, const std::string& q, const std::string& category);  // ok, path, count, message
// Takes the initial FAQ into an empty, unmarked database once; returns the items taken.
// A database that cannot be opened throws; any later failure is logged and gives 0.
int seed_if_new();
std::string seed_file();  // the initial FAQ file, or "" when there is none

// ---- images ----

std::string path_from_url(std::string_view text);
// Expands a leading "~" and %NAME% environment references.
std::string expand_path(std::string_view text);
json image_data(const std::string& url_or_path);  // ok, path, data; or ok false, message
// Rewrites the source of every image reference outside code: `fn` gives the new source, or
// "" to leave the reference alone.
std::string map_images(std::string_view text, const std::function<std::string(const std::string&)>& fn);
std::string embed_images(std::string_view text, const std::string& base = "");
std::string adopt_images(std::string_view text, const std::string& md_dir);

// The FAQ page's own text: ok, path, html; or ok false, message.
json ui_html();

// The interface the component hands out. Entries throw as said above.
struct Component {
  json (*setup)(const Setup&);
  json (*list_items)(const std::string&, const std::string&);
  json (*save)(const json&);
  json (*delete_items)(const json&);
  json (*move)(const json&, const json&);
  json (*to_text)(const std::string&, const std::string&);
  json (*import_md)(const std::string&, bool);
  json (*export_md)(const std::string&, const std::string&, const std::string&);
  int (*seed_if_new)();
  json (*image_data)(const std::string&);
  json (*ui_html)();
  std::string (*expand_path)(std::string_view);
};

}  // namespace pennoak::faq

extern "C" const void* pennoak_faq_component();
