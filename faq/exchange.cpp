// FAQ items as Markdown: reading (lenient, for hand-edited files), writing, import, export
// and the one-time initial FAQ.
#include <iconv.h>

#include <fmt/format.h>

#include <cerrno>

#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"
#include "faq/internal.h"

namespace pennoak::faq {
namespace {

constexpr std::uint64_t FILE_LIMIT = 512ull * 1024 * 1024;

std::optional<std::string> euc_jp_decode_strict(std::string_view in) {
  iconv_t cd = ::iconv_open("UTF-8", "EUC-JP");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out(in.size() * 3 + 16, '\0');
  char* src = const_cast<char*>(in.data());
  std::size_t src_left = in.size();
  char* dst = out.data();
  std::size_t dst_left = out.size();
  const std::size_t rc = ::iconv(cd, &src, &src_left, &dst, &dst_left);
  ::iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1) || src_left != 0) return std::nullopt;
  out.resize(out.size() - dst_left);
  return out;
}

// "##" and a white space character (any Unicode white space): the form of a question line.
bool question_form(std::string_view line) {
  if (line.size() < 3 || line[0] != '#' || line[1] != '#') return false;
  std::size_t i = 2;
  return text::is_space(text::next_code_point(line, i));
}

// "## " (any Unicode white space after the two marks) and the question; nullopt otherwise.
std::optional<std::string> question_of(std::string_view line) {
  if (!question_form(line)) return std::nullopt;
  return text::trim(line.substr(2));
}

// An answer line that would read as a question is written with one more leading space
// ("## x" as " ## x", which Markdown shows as the same heading); reading takes it off again.
std::size_t protected_heading_spaces(std::string_view line) {
  std::size_t n = 0;
  while (n < line.size() && line[n] == ' ') ++n;
  return question_form(line.substr(n)) ? n : std::string_view::npos;
}

// ---- fenced code, as CommonMark counts it ----

struct Fence {
  char mark = 0;
  std::size_t length = 0;
};

// Up to three spaces, then a run of at least three backticks or tildes; a backtick fence's
// info text holds no backtick.
std::optional<Fence> fence_opener(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i > 3 || i == line.size() || (line[i] != '`' && line[i] != '~')) return std::nullopt;
  const char mark = line[i];
  std::size_t j = i;
  while (j < line.size() && line[j] == mark) ++j;
  if (j - i < 3) return std::nullopt;
  if (mark == '`' && line.find('`', j) != std::string_view::npos) return std::nullopt;
  return Fence{mark, j - i};
}

// The length of the closing fence of `mark` this line is (up to three spaces, the run, then
// only spaces or tabs), or 0.
std::size_t closer_length(std::string_view line, char mark) {
  std::size_t i = 0;
  while (i < line.size() && line[i] == ' ') ++i;
  if (i > 3) return 0;
  std::size_t j = i;
  while (j < line.size() && line[j] == mark) ++j;
  if (j - i < 3) return 0;
  for (std::size_t k = j; k < line.size(); ++k)
    if (line[k] != ' ' && line[k] != '\t') return 0;
  return j - i;
}

enum class Kind : unsigned char { text, code, question };

struct Lines {
  std::vector<Kind> kinds;
  Fence open_at_end;  // the fence an answer ends inside (length 0: none)
};

// Marks the lines of fenced code (fences included). A fence runs to its closing fence. Where
// it has none: in a whole file (`questions` true) it ends before the next question line, so
// a fence left open by hand does not swallow the questions after it; in one answer it runs
// to the end, as Markdown shows it. Linear: where a closer exists is known in advance.
Lines classify(const std::vector<std::string_view>& lines, bool questions) {
  const std::size_t n = lines.size();
  // The longest closer of each mark at or after each line.
  std::vector<std::size_t> ticks(n + 1, 0), tildes(n + 1, 0);
  for (std::size_t i = n; i-- > 0;) {
    ticks[i] = std::max(ticks[i + 1], closer_length(lines[i], '`'));
    tildes[i] = std::max(tildes[i + 1], closer_length(lines[i], '~'));
  }
  Lines out{std::vector<Kind>(n, Kind::text), {}};
  const auto is_question = [&](std::size_t i) { return questions && question_form(lines[i]); };
  for (std::size_t i = 0; i < n;) {
    if (is_question(i)) {
      out.kinds[i++] = Kind::question;
      continue;
    }
    const auto f = fence_opener(lines[i]);
    if (!f) {
      ++i;
      continue;
    }
    out.kinds[i++] = Kind::code;
    if ((f->mark == '`' ? ticks : tildes)[i] >= f->length) {
      while (closer_length(lines[i], f->mark) < f->length) out.kinds[i++] = Kind::code;
      out.kinds[i++] = Kind::code;
    } else {
      while (i < n && !is_question(i)) out.kinds[i++] = Kind::code;
      if (!questions) out.open_at_end = *f;
    }
  }
  return out;
}

std::vector<std::string_view> split_lines(std::string_view all) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = all.find('\n', start);
    lines.push_back(all.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::string_view skip_space(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t k = i;
    if (!text::is_space(text::next_code_point(s, k))) break;
    i = k;
  }
  return s.substr(i);
}

std::optional<std::string> category_of(std::string_view line) {
  std::string_view s = skip_space(line);
  std::size_t label = 0;
  for (std::string_view l : {std::string_view("分類"), std::string_view("カテゴリ")})
    if (s.starts_with(l)) label = l.size();
  if (!label && s.size() >= 8 && text::lower_ascii(s.substr(0, 8)) == "category") label = 8;
  if (!label) return std::nullopt;
  s = skip_space(s.substr(label));
  if (s.starts_with(":")) {
    s.remove_prefix(1);
  } else if (s.starts_with("：")) {
    s.remove_prefix(std::string_view("：").size());
  } else {
    return std::nullopt;
  }
  return text::trim(s);
}

std::string rstrip(std::string s) {
  // Unicode white space at the end, as trim does at both ends.
  std::size_t keep = 0, i = 0;
  while (i < s.size()) {
    if (!text::is_space(text::next_code_point(s, i))) keep = i;
  }
  s.resize(keep);
  return s;
}

std::string answer_of(const std::vector<std::string_view>& lines) {
  std::string a;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) a += '\n';
    a += lines[i];
  }
  const std::size_t first = a.find_first_not_of('\n');
  if (first == std::string::npos) return "";
  a.erase(0, first);
  return rstrip(std::move(a));
}

// An answer as the file carries it: protected lines lose their added space, code stays as
// it is.
std::string answer_from_file(const std::vector<std::string_view>& lines, const std::vector<Kind>& kinds, std::size_t from,
                             std::size_t to) {
  std::vector<std::string_view> body;
  for (std::size_t i = from; i < to; ++i) {
    std::string_view line = lines[i];
    if (kinds[i] == Kind::text) {
      const std::size_t spaces = protected_heading_spaces(line);
      if (spaces != std::string_view::npos && spaces > 0) line.remove_prefix(1);
    }
    body.push_back(line);
  }
  return answer_of(body);
}

// The answer as the file carries it: every line that would read as a question, outside
// code, gets one more leading space.
std::string answer_to_file(const std::string& stored) {
  const std::vector<std::string_view> lines = split_lines(stored);
  const Lines l = classify(lines, false);
  std::string out;
  out.reserve(stored.size() + 16);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    if (l.kinds[i] == Kind::text && protected_heading_spaces(lines[i]) != std::string_view::npos) out += ' ';
    out += lines[i];
  }
  return out;
}

// A question or category on its one line: a line break from another program's row becomes
// a space, so that the file still reads back into the same number of items.
std::string one_line(const std::string& s) {
  std::string out = text::trim(s);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

std::string read_failure(const std::exception& e) { return e.what(); }

std::vector<Item> read_md_file(const std::string& path) {
  return parse_md(decode_bytes(files::read_file(path, FILE_LIMIT)));
}

std::string local_or_url(const std::string& given) {
  const std::string p = path_from_url(given);
  return p.empty() ? p : files::absolute(p);
}

}  // namespace

std::string decode_bytes(std::string_view raw) {
  std::string_view body = raw;
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  if (text::is_valid_utf8(body)) return std::string(body);
  // The code page's lone bytes 0xA0 and 0xFD-0xFF decode to private-use characters that no
  // Shift_JIS text holds; where they appear the file is more likely EUC-JP (or not text).
  const auto lone_byte_marks = [](const std::string& s) {
    for (const char* mark : {"\xEF\xA3\xB0", "\xEF\xA3\xB1", "\xEF\xA3\xB2", "\xEF\xA3\xB3"})
      if (s.find(mark) != std::string::npos) return true;
    return false;
  };
  if (auto s = text::cp932_decode_strict(raw); s && !lone_byte_marks(*s)) return *s;
  if (auto s = euc_jp_decode_strict(raw)) return *s;
  return text::utf8_replace(body);
}

std::string stored_answer(std::string_view answer_in) {
  std::string a = text::unify_line_ends(answer_in);
  // Blank lines before the answer and white space after it go; its first line keeps its
  // indentation, which is part of the text ("    ## x" is code, not a question).
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = a.find('\n', pos);
    const std::size_t end = nl == std::string::npos ? a.size() : nl;
    if (!text::trim(std::string_view(a).substr(pos, end - pos)).empty()) break;
    if (nl == std::string::npos) return "";
    pos = end + 1;
  }
  a = rstrip(a.substr(pos));
  // Code left open at the end is closed there: Markdown shows it the same, and the answer
  // stays one answer wherever it is written.
  const Fence open = classify(split_lines(a), false).open_at_end;
  if (open.length) a += "\n" + std::string(open.length, open.mark);
  return a;
}

std::vector<Item> parse_md(std::string_view text_in) {
  // The line helpers walk code points: they are given valid UTF-8 only.
  const std::string all = text::unify_line_ends(text::is_valid_utf8(text_in) ? std::string(text_in) : text::utf8_replace(text_in));
  const std::vector<std::string_view> lines = split_lines(all);
  const std::vector<Kind> kinds = classify(lines, true).kinds;
  const std::size_t n = lines.size();
  std::vector<Item> items;
  std::size_t i = 0;
  while (i < n && kinds[i] != Kind::question) ++i;
  while (i < n) {
    Item item;
    item.question = *question_of(lines[i++]);
    while (i < n && kinds[i] != Kind::question && text::trim(lines[i]).empty()) ++i;
    if (i < n && kinds[i] == Kind::text) {
      if (auto c = category_of(lines[i])) {
        item.category = *c;
        ++i;
      }
    }
    const std::size_t from = i;
    while (i < n && kinds[i] != Kind::question) ++i;
    item.answer = answer_from_file(lines, kinds, from, i);
    if (!item.question.empty()) items.push_back(std::move(item));
  }
  return items;
}

std::string to_md(const std::vector<Item>& items, const std::string& title_in) {
  const std::string app = params()->app;
  const std::string title = !title_in.empty() ? title_in : (app.empty() ? "FAQ" : "FAQ（" + app + "）");
  std::string out = "# " + title + "\n\n";
  out += "<!-- 「## 」で始まる行が質問です。その次の「分類:」の行は任意。\n";
  out += "     回答の中で見出しを使うときは ### 以下にしてください。 -->\n\n";
  for (const Item& it : items) {
    out += "## " + one_line(it.question) + "\n";
    const std::string cat = one_line(it.category);
    const std::string answer = answer_to_file(stored_answer(it.answer));
    if (!cat.empty()) {
      out += "分類: " + cat + "\n";
    } else if (category_of(answer.substr(0, answer.find('\n')))) {
      // An answer that begins like a category line is told apart by an empty one.
      out += "分類:\n";
    }
    out += "\n";
    if (!answer.empty()) out += answer + "\n\n";
  }
  return rstrip(std::move(out)) + "\n";
}

json import_md(const std::string& path_in, bool overwrite) {
  const std::string path = local_or_url(path_in);
  std::vector<Item> items;
  try {
    items = read_md_file(path);
  } catch (const std::exception& e) {
    return {{"ok", false}, {"message", "読み込めません: " + text::utf8_replace(read_failure(e))}};
  }
  const std::string md_dir = files::parent(path);
  for (Item& it : items) it.answer = adopt_images(it.answer, md_dir);
  if (items.empty())
    return {{"ok", false}, {"path", text::utf8_replace(path)}, {"message", "「## 」で始まる質問が見つかりませんでした"}};

  for (Item& it : items) it.answer = stored_answer(it.answer);

  // Everything above ran before the database was opened: the write lock is held only for
  // the writes, each statement prepared once and the lookup served by the question index.
  Db db(*params());
  db.begin_write();
  int added = 0, updated = 0, skipped = 0;
  const std::string now = now_s();
  Statement find = db.prepare("SELECT id FROM " + db.table() + " WHERE question = ?1 ORDER BY sort, id LIMIT 1");
  Statement update = db.prepare("UPDATE " + db.table() + " SET answer = ?1, category = ?2, updated_at = ?3 WHERE id = ?4");
  Inserter insert(db, now);
  long long sort = db.next_sort();
  for (const Item& it : items) {
    find.bind(1, it.question);
    const std::optional<long long> id = find.step() ? std::optional(find.integer(0)) : std::nullopt;
    find.reset();
    if (id && !overwrite) {
      ++skipped;
    } else if (id) {
      update.bind(1, it.answer).bind(2, it.category).bind(3, now).bind(4, *id).run();
      ++updated;
    } else {
      insert(it, sort++);
      ++added;
    }
  }
  db.commit();
  log_line(fmt::format("取り込み: 追加{} 書き換え{} 飛ばし{} （{}）", added, updated, skipped, path));
  std::string message = fmt::format("{}件を追加しました", added);
  if (updated) message += fmt::format("／{}件を書き換えました", updated);
  if (skipped) message += fmt::format("／{}件は同じ質問があるので飛ばしました", skipped);
  return {{"ok", true}, {"path", text::utf8_replace(path)}, {"added", added}, {"updated", updated},
          {"skipped", skipped}, {"message", message}};
}

json export_md(const std::string& path_in, const std::string& q, const std::string& category) {
  const json listed = list_items(q, category);
  if (listed["items"].empty()) return {{"ok", false}, {"message", "書き出す対象がありません"}};
  const std::string path = local_or_url(path_in);
  const std::string base = image_base();
  std::vector<Item> items;
  for (const json& r : listed["items"])
    items.push_back({r["question"].get<std::string>(), r["category"].get<std::string>(),
                     embed_images(r["answer"].get<std::string>(), base)});
  try {
    if (path.empty()) throw FsError::from_errno(ENOENT, path_in);
    // Never replace a device, FIFO or socket with our file.
    if (files::exists(path) && !is_regular(path)) throw FsError(fmt::format("通常のファイルではありません: '{}'", path));
    files::write_file_atomic(path, to_md(items));
  } catch (const std::exception& e) {
    return {{"ok", false}, {"message", "書き出せません: " + text::utf8_replace(e.what())}};
  }
  log_line(fmt::format("書き出し: {}件 {}", items.size(), path));
  return {{"ok", true}, {"path", text::utf8_replace(path)}, {"count", items.size()},
          {"message", fmt::format("{}件を書き出しました", items.size())}};
}

std::string seed_file() {
  const std::string given = text::trim(params()->seed_path);
  if (given == "なし" || given == "無し" || given == "0" || given == "none" || given == "None") return "";
  if (given.empty()) return find_data_file(SEED_FILE);
  const std::string path = expand_path(given);
  return is_regular(path) ? path : "";
}

int seed_if_new() {
  const std::string file = seed_file();
  if (file.empty()) return 0;
  Db db(*params());
  // A database that cannot be written cannot be seeded; it is used as it stands.
  if (db.read_only()) return 0;
  try {
    // One write transaction from the check to the mark: two starts at once seed once.
    db.begin_write();
    {
      Statement mark = db.prepare("SELECT 1 FROM " + db.meta() + " WHERE k = 'seeded'");
      Statement any = db.prepare("SELECT 1 FROM " + db.table() + " LIMIT 1");
      if (mark.step() || any.step()) return 0;
    }
    std::vector<Item> items = read_md_file(file);
    Inserter insert(db, now_s());
    long long sort = 0;
    for (Item& it : items) {
      it.answer = stored_answer(it.answer);
      insert(it, ++sort);
    }
    db.prepare("INSERT OR REPLACE INTO " + db.meta() + " (k, v) VALUES ('seeded', ?1)").bind(1, insert.now()).run();
    db.commit();
    log_line(fmt::format("初期FAQを取り込みました（{}件）: {}", items.size(), file));
    return static_cast<int>(items.size());
  } catch (const std::exception& e) {
    log_line(std::string("初期FAQを読めませんでした: ") + e.what());
    return 0;
  }
}

json ui_html() {
  const std::string path = ui_file();
  if (path.empty()) return {{"ok", false}, {"message", fmt::format("{} が見つかりません。このアプリと同じフォルダに置いてください。", UI_FILE)}};
  try {
    return {{"ok", true}, {"path", text::utf8_replace(path)}, {"html", decode_bytes(files::read_file(path, FILE_LIMIT))}};
  } catch (const std::exception& e) {
    return {{"ok", false}, {"message", std::string("読めません: ") + text::utf8_replace(e.what())}};
  }
}

}  // namespace pennoak::faq
