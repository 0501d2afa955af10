/*
 * Picks the editor page from versioned file names alone, without opening the files. choose_viewer
 * lists both folders through viewer_list, which keeps the names parse_page_name accepts and sorts
 * them newest first, so comparing the two front entries settles the choice. viewer_label parses
 * the chosen file's name again to build its label.
 */
#include "host/page_select.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/files.h"
#include "common/text.h"
#include "platform/texts.h"

namespace pennoak::host {
namespace {

// Digits to a number, saturating: a hundred-digit version still sorts last-but-highest.
bool read_number(std::string_view s, std::size_t& i, std::uint64_t& out) {
  const std::size_t start = i;
  out = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    const std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
    // The test comes before the multiplication, so the product cannot wrap: 1844674407370955161
    // followed by 5 fits exactly, followed by 6 it saturates.
    out = out > (UINT64_MAX - d) / 10 ? UINT64_MAX : out * 10 + d;
    ++i;
  }
  return i > start;
}

bool same_path(const std::string& a, const std::string& b) { return text::lower(a) == text::lower(b); }

}  // namespace

bool parse_page_name(const std::string& name, PageFile& out) {
  const std::string n = text::lower_ascii(name);
  static const std::string prefix = "pennoak_page_v", suffix = ".html";
  if (!n.starts_with(prefix) || !n.ends_with(suffix)) return false;
  std::string_view mid(n);
  // The prefix ends in "v" and the suffix starts with ".", so they cannot overlap and this length
  // cannot go below zero; "pennoak_page_v27_1.html" leaves "27_1".
  mid = mid.substr(prefix.size(), mid.size() - prefix.size() - suffix.size());
  std::size_t i = 0;
  if (!read_number(mid, i, out.major)) return false;
  out.minor = 0;
  if (i < mid.size()) {
    if (mid[i] != '.' && mid[i] != '_') return false;
    ++i;
    if (!read_number(mid, i, out.minor)) return false;
  }
  // Refuses leftovers such as the ".2" of "27.1.2". The numbers in out may have changed by then,
  // so they count only when the result is true.
  if (i != mid.size()) return false;
  out.name = name;
  return true;
}

std::vector<PageFile> viewer_list(const std::string& folder) {
  std::vector<PageFile> out;
  std::vector<std::string> names;
  try {
    names = files::list_dir(folder);
  } catch (const std::exception&) {
    return out;
  }
  for (const auto& name : names) {
    PageFile f;
    if (parse_page_name(name, f)) {
      f.path = files::join(folder, name);
      out.push_back(std::move(f));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const PageFile& a, const PageFile& b) {
    return std::tie(a.major, a.minor) > std::tie(b.major, b.minor);
  });
  return out;
}

Viewer choose_viewer(const std::string& here, const std::string& bundle) {
  const auto beside = viewer_list(here);
  // When both folders are the same the built-in list stays empty; otherwise each file would
  // compete with itself and the note would compare two versions.
  const auto built_in = same_path(here, bundle) ? std::vector<PageFile>{} : viewer_list(bundle);
  const auto name_or_none = [](const std::vector<PageFile>& l) { return l.empty() ? std::string("（なし）") : l.front().name; };
  Viewer v;
  if (!beside.empty() && !built_in.empty()) {
    const auto& b = beside.front();
    const auto& i = built_in.front();
    if (std::tie(b.major, b.minor) >= std::tie(i.major, i.minor)) {
      v.path = b.path;
      v.note = fmt::format(texts::PAGE_BESIDE_NEWER, name_or_none(built_in));
    } else {
      v.path = i.path;
      v.note = fmt::format(texts::PAGE_BUILT_IN_NEWER, name_or_none(beside));
    }
  } else if (!beside.empty()) {
    v.path = beside.front().path;
    v.note = texts::PAGE_BESIDE;
  } else if (!built_in.empty()) {
    v.path = built_in.front().path;
    v.note = texts::PAGE_BUILT_IN;
  } else {
    v.path = files::join(bundle, "pennoak_page.html");
    v.note = "見つかりません";
    return v;
  }
  // If a built-in page won, no path here matches it and the files beside are all listed as unused.
  for (const auto& f : beside)
    if (!same_path(f.path, v.path)) v.unused.push_back(f.name);
  return v;
}

std::string viewer_label(const std::string& viewer_path) {
  PageFile f;
  if (!parse_page_name(files::file_name(viewer_path), f)) return "";
  return fmt::format("画面 v{}.{}", f.major, f.minor);
}

}  // namespace pennoak::host
