#pragma once
// What the FAQ's files share: the parameter snapshot, one SQLite connection, the log.
#include <sqlite3.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "faq/faq.h"

namespace pennoak::faq {

struct Params {
  std::string app, version, db_path, table = "faq", seed_path, image_dir, here, bundle;
  std::function<void(const std::string&)> log;
};
// The parameters as they stand; replaced whole by setup, so a call never sees half of one.
std::shared_ptr<const Params> params();
void log_line(const std::string& line);
// A data file by name: `here` first, then `bundle`; "" when it is in neither.
std::string find_data_file(std::string_view name);
bool is_regular(const std::string& path);

class Statement;

// One connection: made for one call and closed with it. Opening creates the folder and the
// tables and checks that a table already there has the columns this code reads.
class Db {
 public:
  explicit Db(const Params& p);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(const std::string& sql);
  Statement prepare(const std::string& sql);
  // A write transaction taken at once, so two saves never read the same largest sort. On a
  // database opened read-only it fails with the reason.
  void begin_write();
  void begin_read() { exec("BEGIN"); }
  void commit() { exec("COMMIT"); }
  const std::string& table() const { return table_; }  // quoted
  const std::string& meta() const { return meta_; }    // quoted
  long long next_sort();
  long long last_id() const { return sqlite3_last_insert_rowid(db_); }
  [[noreturn]] void fail(int rc) const;
  // Opened read-only because the file or its folder cannot be written (`why` says which).
  bool read_only() const { return !read_only_why_.empty(); }

 private:
  void open(bool read_only, bool immutable);
  bool wal_at_rest() const;
  void close();
  // The names of the tables and indexes the database holds.
  std::vector<std::string> schema_names();
  void check_columns(const std::string& table, std::initializer_list<std::string_view> columns);
  void prepare_schema(bool fresh);
  sqlite3* db_ = nullptr;
  std::string path_, name_, table_, meta_, read_only_why_;
  bool in_transaction() const { return db_ && !sqlite3_get_autocommit(db_); }
};

class Statement {
 public:
  Statement(Db& db, sqlite3_stmt* s) : db_(db), s_(s) {}
  Statement(Statement&& o) noexcept : db_(o.db_), s_(o.s_) { o.s_ = nullptr; }
  ~Statement() { sqlite3_finalize(s_); }
  Statement& bind(int i, std::string_view v);
  Statement& bind(int i, long long v);
  bool step();  // true while a row is there
  void reset();
  void run() { step(); reset(); }
  std::string text(int col) const;  // valid UTF-8 whatever the row holds
  long long integer(int col) const { return sqlite3_column_int64(s_, col); }

 private:
  Db& db_;
  sqlite3_stmt* s_;
};

// Inserts items through one prepared statement, both time stamps `now`; gives the new id.
class Inserter {
 public:
  Inserter(Db& db, std::string now);
  long long operator()(const Item& item, long long sort);
  const std::string& now() const { return now_; }

 private:
  Db& db_;
  std::string now_;
  Statement s_;
};

// Markdown exchange helpers the store's save, import and the seeding share.
// An answer as the store keeps it: LF line ends, no blank lines before it, no white space
// after it, and code left open at its end closed there. Such an answer reads back from an
// exported file unchanged.
std::string stored_answer(std::string_view answer);

}  // namespace pennoak::faq
