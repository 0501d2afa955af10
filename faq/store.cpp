// The parameters, the connection and the record operations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <mutex>

#include "common/failure.h"
#include "common/files.h"
#include "common/text.h"
#include "faq/internal.h"

namespace pennoak::faq {
namespace {

std::mutex g_params_mutex;
std::shared_ptr<const Params> g_params = std::make_shared<const Params>();

constexpr int BUSY_WAIT_MS = 5000;

std::string sql_name(const std::string& identifier) { return "\"" + identifier + "\""; }

// An id as the page or a file may give it: a number, numeric text or true. nullopt for
// anything else.
std::optional<long long> to_integer(const json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9e18) return std::nullopt;
    return static_cast<long long>(d);
  }
  if (v.is_string()) {
    const std::string s = text::trim(v.get<std::string>());
    if (s.empty()) return std::nullopt;
    std::size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
    if (i == s.size() || s.size() > 19) return std::nullopt;
    for (std::size_t k = i; k < s.size(); ++k)
      if (s[k] < '0' || s[k] > '9') return std::nullopt;
    return std::stoll(s);
  }
  return std::nullopt;
}

std::string field(const json& item, const char* name) {
  if (!item.contains(name) || item[name].is_null()) return "";
  if (!item[name].is_string()) throw ArgumentError(fmt::format("FAQ の {} には文字列を渡してください", name));
  return text::trim(item[name].get<std::string>());
}

// The first `n` code points, for log lines and messages.
std::string head(const std::string& s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k) text::next_code_point(s, i);
  return s.substr(0, i);
}

json item_record(const Statement& s) {
  return {{"id", s.integer(0)},        {"question", s.text(1)},   {"answer", s.text(2)},
          {"category", s.text(3)},     {"sort", s.integer(4)},    {"created_at", s.text(5)},
          {"updated_at", s.text(6)}};
}

struct Listing {
  json items = json::array();
  json categories = json::array();
  long long total = 0;
};

Listing read_list(const std::string& q_in, const std::string& category_in) {
  const std::string q = text::trim(q_in), category = text::trim(category_in);
  Db db(*params());
  db.begin_read();
  Listing out;
  // LIKE keeps the wildcards a user types: "%" and "_" search as SQLite defines them.
  Statement s = db.prepare("SELECT id, question, answer, category, sort, created_at, updated_at FROM " + db.table() +
                           " WHERE (?1 = '' OR question LIKE ?2 OR answer LIKE ?2 OR category LIKE ?2)"
                           " AND (?3 = '' OR category = ?3) ORDER BY sort, id");
  s.bind(1, q).bind(2, "%" + q + "%").bind(3, category);
  while (s.step()) out.items.push_back(item_record(s));
  Statement c = db.prepare("SELECT DISTINCT category FROM " + db.table() + " WHERE category <> '' ORDER BY category");
  while (c.step()) out.categories.push_back(c.text(0));
  Statement n = db.prepare("SELECT COUNT(*) FROM " + db.table());
  if (n.step()) out.total = n.integer(0);
  db.commit();
  return out;
}

}  // namespace

// ---- parameters ----

std::shared_ptr<const Params> params() {
  std::lock_guard lock(g_params_mutex);
  return g_params;
}

bool plain_identifier(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  const auto alpha = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!alpha(name[0])) return false;
  for (const char c : name)
    if (!alpha(c) && !(c >= '0' && c <= '9')) return false;
  // SQLite keeps names beginning with sqlite_ for itself.
  return text::lower_ascii(name.substr(0, 7)) != "sqlite_";
}

json setup(const Setup& s) {
  {
    std::lock_guard lock(g_params_mutex);
    if (!s.table.empty() && !plain_identifier(s.table))
      throw Refusal(fmt::format("FAQ の表の名前には英字・数字・「_」だけが使えます: {}", text::utf8_replace(s.table)));
    auto p = std::make_shared<Params>(*g_params);
    for (auto [from, to] : {std::pair{&s.app, &p->app}, {&s.version, &p->version}, {&s.db_path, &p->db_path},
                            {&s.table, &p->table}, {&s.image_dir, &p->image_dir}, {&s.here, &p->here},
                            {&s.bundle, &p->bundle}})
      if (!from->empty()) *to = *from;
    if (s.seed_path && !s.seed_path->empty()) p->seed_path = *s.seed_path;
    if (s.log) p->log = s.log;
    g_params = std::move(p);
  }
  const auto p = params();
  return {{"app", p->app}, {"version", p->version}, {"db", db_file()}, {"ui", ui_file()}, {"image_dir", image_base()}};
}

void reset() {
  std::lock_guard lock(g_params_mutex);
  g_params = std::make_shared<const Params>();
}

void log_line(const std::string& line) {
  const auto p = params();
  if (!p->log) return;
  try {
    p->log("[faq] " + line);
  } catch (...) {
    // A log that fails must not fail the FAQ.
  }
}

static std::string here_folder(const Params& p) {
  if (!p.here.empty()) return p.here;
  char buf[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? files::parent(std::string(buf, static_cast<std::size_t>(n))) : files::absolute(".");
}

std::string db_file() {
  const auto p = params();
  const std::string given = text::trim(p->db_path);
  if (!given.empty()) return expand_path(given);
  return files::join(here_folder(*p), "faq.db");
}

std::string find_data_file(std::string_view name) {
  const auto p = params();
  const std::string here = here_folder(*p);
  std::vector<std::string> folders = {here};
  if (!p->bundle.empty() && p->bundle != here) folders.push_back(p->bundle);
  for (const auto& f : folders) {
    const std::string path = files::join(f, name);
    if (is_regular(path)) return path;
  }
  return "";
}

std::string ui_file() { return find_data_file(UI_FILE); }

std::string image_base() {
  const auto p = params();
  const std::string dir = text::trim(p->image_dir);
  if (!dir.empty()) return expand_path(dir);
  const std::string db = db_file();
  if (db.find('/') != std::string::npos) return files::parent(db);
  return here_folder(*p);
}

bool is_regular(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string now_s() {
  const std::time_t t = std::time(nullptr);
  std::tm tm {};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

// ---- the connection ----

// Why this database cannot be written by us, or "" when it can: the file, and the folder
// where its journal goes.
static std::string unwritable(const std::string& path) {
  for (const auto& [where, what] : {std::pair{path, "ファイル"}, {files::parent(path), "フォルダ"}}) {
    if (::access(where.c_str(), W_OK) == 0) continue;
    const int err = errno;
    if (err == EROFS) return "読み取り専用の場所にあります";
    if (err == EACCES || err == EPERM) return fmt::format("{}に書き込む権限がありません", what);
    return FsError::from_errno(err, where).what();
  }
  return "";
}

// A path as the path part of an SQLite URI.
static std::string uri_path(const std::string& path) {
  std::string out;
  for (const unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Db::Db(const Params& p) : path_(db_file()), name_(p.table) {
  if (!plain_identifier(name_)) throw Refusal(fmt::format("FAQ の表の名前には英字・数字・「_」だけが使えます: {}", name_));
  table_ = sql_name(name_);
  meta_ = sql_name(name_ + "_meta");
  struct stat st {};
  const bool exists = ::stat(path_.c_str(), &st) == 0;
  if (exists) {
    if (!S_ISREG(st.st_mode))
      throw Refusal(fmt::format("FAQ のデータベースの場所にファイルではないものがあります。\n\n{}\n\n"
                                "それを別の名前に変えるか、別の場所を指定してください。",
                                text::utf8_replace(path_)));
    read_only_why_ = unwritable(path_);
  } else {
    files::make_dirs(files::parent(path_));
  }
  try {
    open(read_only(), read_only() && wal_at_rest());
    prepare_schema(!exists || st.st_size == 0);
  } catch (...) {
    close();
    throw;
  }
}

// A WAL database is read through its -shm file, which a read-only folder cannot hold and
// which, made by a reader who cannot write the database, would stop its owner writing. Where
// no writer has it open (no -wal file), it is read as it stands, without either.
bool Db::wal_at_rest() const {
  std::string head;
  try {
    head = files::read_head(path_, 20);
  } catch (const std::exception&) {
    return false;  // the open says what is wrong
  }
  return head.size() == 20 && head.starts_with("SQLite format 3") && head[18] == 2 && !files::exists(path_ + "-wal");
}

void Db::open(bool read_only, bool immutable) {
  const std::string name = read_only ? "file:" + uri_path(path_) + "?mode=ro" + (immutable ? "&immutable=1" : "") : path_;
  const int flags = SQLITE_OPEN_NOMUTEX | (read_only ? SQLITE_OPEN_READONLY | SQLITE_OPEN_URI : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  const int rc = sqlite3_open_v2(name.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) fail(rc);
  sqlite3_busy_timeout(db_, BUSY_WAIT_MS);
  sqlite3_extended_result_codes(db_, 1);
}

void Db::close() {
  // An uncommitted change is rolled back with the connection.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Db::~Db() { close(); }

std::vector<std::string> Db::schema_names() {
  std::vector<std::string> names;
  // SQLite's names ignore ASCII letter case: "FAQ" is the table "faq".
  Statement s = prepare("SELECT name FROM sqlite_master WHERE type IN ('table', 'index')");
  while (s.step()) names.push_back(text::lower_ascii(s.text(0)));
  return names;
}

// Nothing is written before the database is known to be ours or free of our names: a table
// of that name made by someone else is refused with the file as it was.
void Db::prepare_schema(bool fresh) {
  const std::vector<std::string> names = schema_names();
  const auto has = [&](const std::string& n) { return std::find(names.begin(), names.end(), text::lower_ascii(n)) != names.end(); };
  const std::string meta_name = name_ + "_meta";
  if (has(name_)) check_columns(name_, {"id", "question", "answer", "category", "sort", "created_at", "updated_at"});
  if (has(meta_name)) check_columns(meta_name, {"k", "v"});
  const std::string sort_index = "ix_" + name_ + "_sort", question_index = "ix_" + name_ + "_question";
  if (read_only()) {
    // Lists and searches work on what is there; writes say why they cannot.
    if (!has(name_) || !has(meta_name)) begin_write();
    return;
  }
  // WAL lets a list read while another call writes. Only a database made here is switched:
  // the mode of somebody else's file is theirs.
  if (fresh) sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  if (!has(name_))
    exec("CREATE TABLE IF NOT EXISTS " + table_ +
         " (id INTEGER PRIMARY KEY AUTOINCREMENT, question TEXT NOT NULL, answer TEXT NOT NULL DEFAULT '',"
         " category TEXT NOT NULL DEFAULT '', sort INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL,"
         " updated_at TEXT NOT NULL)");
  if (!has(sort_index)) exec("CREATE INDEX IF NOT EXISTS " + sql_name(sort_index) + " ON " + table_ + " (sort, id)");
  // Import looks every question up: without this index it takes time with the square of the items.
  if (!has(question_index))
    exec("CREATE INDEX IF NOT EXISTS " + sql_name(question_index) + " ON " + table_ + " (question, sort, id)");
  if (!has(meta_name)) exec("CREATE TABLE IF NOT EXISTS " + meta_ + " (k TEXT PRIMARY KEY, v TEXT)");
  // Made by another connection at the same moment: checked again.
  if (!has(name_)) check_columns(name_, {"id", "question", "answer", "category", "sort", "created_at", "updated_at"});
  if (!has(meta_name)) check_columns(meta_name, {"k", "v"});
}

void Db::begin_write() {
  if (read_only())
    throw Refusal(fmt::format("FAQ のデータベースは読むことしかできません（{}）。\n\n{}\n\n"
                              "変えるには、ファイルとフォルダに書き込めるようにしてください。",
                              read_only_why_, text::utf8_replace(path_)));
  exec("BEGIN IMMEDIATE");
}

void Db::check_columns(const std::string& table, std::initializer_list<std::string_view> columns) {
  Statement s = prepare("SELECT name FROM pragma_table_info(?1)");
  s.bind(1, table);
  std::vector<std::string> have;
  while (s.step()) have.push_back(s.text(0));
  for (const auto c : columns)
    if (std::find(have.begin(), have.end(), c) == have.end())
      throw Refusal(fmt::format("データベースには「{}」という名前の別の表があり、FAQ に使えません（{} の列がありません）。\n\n{}\n\n"
                                "FAQ の表の名前か、データベースの場所を変えてください。",
                                table, c, text::utf8_replace(path_)));
}

void Db::fail(int rc) const {
  const std::string path = text::utf8_replace(path_);
  const std::string why = text::utf8_replace(db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc));
  switch (rc & 0xff) {
    case SQLITE_NOTADB:
    case SQLITE_CORRUPT:
      throw Refusal(fmt::format("FAQ のデータベースとして読めないファイルです（{}）。\n\n{}\n\n"
                                "ファイルを別の名前に変えると、次から新しいデータベースが作られます。",
                                why, path));
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      throw Refusal(fmt::format("FAQ のデータベースがほかのプログラムに使われています（5 秒待ちました）。\n\n{}\n\n"
                                "しばらくしてから、もう一度試してください。",
                                path));
    case SQLITE_READONLY:
      throw Refusal(fmt::format("FAQ のデータベースに書き込めません（{}）。\n\n{}\n\n"
                                "ファイルとフォルダに書き込めるかを確かめてください。",
                                why, path));
    case SQLITE_FULL:
      throw Refusal(fmt::format("ディスクがいっぱいで FAQ を書き込めません。\n\n{}", path));
    default:
      throw Refusal(fmt::format("FAQ のデータベースを使えません（{}）。\n\n{}", why, path));
  }
}

void Db::exec(const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  sqlite3_free(err);
  if (rc != SQLITE_OK) fail(rc);
}

Statement Db::prepare(const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  const int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(s);
    fail(rc);
  }
  return Statement(*this, s);
}

long long Db::next_sort() {
  Statement s = prepare("SELECT COALESCE(MAX(sort), 0) + 1 FROM " + table_);
  return s.step() ? s.integer(0) : 1;
}

Statement& Statement::bind(int i, std::string_view v) {
  const int rc = sqlite3_bind_text64(s_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) db_.fail(rc);
  return *this;
}

Statement& Statement::bind(int i, long long v) {
  const int rc = sqlite3_bind_int64(s_, i, v);
  if (rc != SQLITE_OK) db_.fail(rc);
  return *this;
}

bool Statement::step() {
  const int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_.fail(rc);
}

void Statement::reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

std::string Statement::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
  if (!p) return "";
  const std::string_view v(p, static_cast<std::size_t>(sqlite3_column_bytes(s_, col)));
  // Rows written by another program may hold bytes that are not UTF-8.
  return text::is_valid_utf8(v) ? std::string(v) : text::utf8_replace(v);
}

Inserter::Inserter(Db& db, std::string now)
    : db_(db), now_(std::move(now)),
      s_(db.prepare("INSERT INTO " + db.table() +
                    " (question, answer, category, sort, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?5)")) {}

long long Inserter::operator()(const Item& item, long long sort) {
  s_.bind(1, item.question).bind(2, item.answer).bind(3, item.category).bind(4, sort).bind(5, now_).run();
  return db_.last_id();
}

// ---- records ----

json list_items(const std::string& q, const std::string& category) {
  Listing l = read_list(q, category);
  const auto hit = static_cast<long long>(l.items.size());
  return {{"ok", true},     {"items", std::move(l.items)}, {"categories", std::move(l.categories)},
          {"total", l.total}, {"hit", hit},                {"app", params()->app},
          {"image_base", image_base()}};
}

json save(const json& item) {
  if (!item.is_object()) throw ArgumentError("FAQ の項目はレコードで渡してください");
  Item it{field(item, "question"), field(item, "category"), stored_answer(field(item, "answer"))};
  if (it.question.empty()) return {{"ok", false}, {"message", "質問を書いてください"}};
  // A question or category is one line: the Markdown exchange gives each its own line.
  if (it.question.find_first_of("\r\n") != std::string::npos)
    return {{"ok", false}, {"message", "質問は改行のない 1 行で書いてください"}};
  if (it.category.find_first_of("\r\n") != std::string::npos)
    return {{"ok", false}, {"message", "分類は改行のない 1 行で書いてください"}};
  const json id_in = item.value("id", json(nullptr));
  const bool has_id = !(id_in.is_null() || (id_in.is_string() && id_in.get<std::string>().empty()) ||
                        (id_in.is_boolean() && !id_in.get<bool>()) || (id_in.is_number() && id_in.get<double>() == 0));
  std::optional<long long> id;
  if (has_id) {
    id = to_integer(id_in);
    if (!id) throw ArgumentError(fmt::format("FAQ の id が数ではありません: {}", id_in.dump()));
  }
  Db db(*params());
  db.begin_write();
  std::string message;
  const std::string now = now_s();
  if (id) {
    db.prepare("UPDATE " + db.table() + " SET question = ?1, answer = ?2, category = ?3, updated_at = ?4 WHERE id = ?5")
        .bind(1, it.question).bind(2, it.answer).bind(3, it.category).bind(4, now).bind(5, *id).run();
    message = "書き換えました";
  } else {
    id = Inserter(db, now)(it, db.next_sort());
    message = "登録しました";
  }
  db.commit();
  log_line(fmt::format("{}: {}", message, head(it.question, 40)));
  return {{"ok", true}, {"id", *id}, {"message", message}};
}

json delete_items(const json& ids_in) {
  json ids = ids_in.is_array() ? ids_in : (ids_in.is_null() ? json::array() : json::array({ids_in}));
  if (ids.empty()) return {{"ok", false}, {"message", "選ばれていません"}};
  std::vector<long long> numbers;
  for (const json& v : ids) {
    const auto n = to_integer(v);
    if (!n) throw ArgumentError(fmt::format("FAQ の id が数ではありません: {}", v.dump()));
    numbers.push_back(*n);
  }
  Db db(*params());
  db.begin_write();
  Statement s = db.prepare("DELETE FROM " + db.table() + " WHERE id = ?1");
  for (const long long n : numbers) s.bind(1, n).run();
  db.commit();
  log_line(fmt::format("削除: {}件", numbers.size()));
  return {{"ok", true}, {"count", numbers.size()}, {"message", fmt::format("{}件を消しました", numbers.size())}};
}

json move(const json& fid_in, const json& delta_in) {
  const auto fid = to_integer(fid_in);
  const auto d = to_integer(delta_in);
  // A negative delta moves up one place; zero or a positive one moves down one place.
  if (!fid || !d || fid_in.is_boolean() || delta_in.is_boolean()) return {{"ok", false}};
  const int delta = *d < 0 ? -1 : 1;
  Db db(*params());
  db.begin_write();
  std::vector<long long> order;
  {
    Statement s = db.prepare("SELECT id FROM " + db.table() + " ORDER BY sort, id");
    while (s.step()) order.push_back(s.integer(0));
  }
  const auto it = std::find(order.begin(), order.end(), *fid);
  if (it == order.end()) return {{"ok", false}};
  const auto pos = static_cast<long long>(it - order.begin());
  const long long target = pos + delta;
  if (target < 0 || target >= static_cast<long long>(order.size())) return {{"ok", false}};
  std::swap(order[static_cast<std::size_t>(pos)], order[static_cast<std::size_t>(target)]);
  Statement u = db.prepare("UPDATE " + db.table() + " SET sort = ?1 WHERE id = ?2");
  for (std::size_t i = 0; i < order.size(); ++i) u.bind(1, static_cast<long long>(i + 1)).bind(2, order[i]).run();
  db.commit();
  return {{"ok", true}};
}

json to_text(const std::string& q, const std::string& category) {
  const Listing l = read_list(q, category);
  std::string out = fmt::format("FAQ（{}件）\n\n", l.items.size());
  int n = 0;
  for (const json& it : l.items) {
    out += fmt::format("{}. {}", ++n, it["question"].get<std::string>());
    const std::string cat = it["category"].get<std::string>();
    if (!cat.empty()) out += "  ［" + cat + "］";
    out += "\n";
    const std::string answer = it["answer"].get<std::string>();
    out += answer.empty() ? "（回答はまだありません）" : answer;
    out += "\n\n";
  }
  // Every item ends with an empty line: the text ends with one line feed after the last answer.
  out.pop_back();
  return {{"ok", true}, {"text", out}};
}

}  // namespace pennoak::faq
