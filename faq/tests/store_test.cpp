// The FAQ store on a temporary database: listing, saving, deleting, moving, the copy text,
// import and export, seeding, bad databases and saves from several threads.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <functional>
#include <random>
#include <set>
#include <thread>

#include "common/base64.h"
#include "common/failure.h"
#include "common/files.h"
#include "common/test_support/test_support.h"
#include "common/text.h"
#include "faq/faq.h"

namespace pennoak::faq {
namespace {

// Each test works on its own database file under data/ in a temporary folder, configured through
// the component's setup and cleared by reset. Most checks go through the public calls; sql opens a
// second connection to the same file to prepare states those calls would not make, or to look at
// the result. Setting the path creates no file: the first call that needs the database does, so a
// test can place a foreign file, a FIFO or an older schema at db beforehand, or remove the file
// midway and carry on with a new one.
class FaqStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // The configuration lives outside the fixture, so it is cleared before a test as well as after
    // it. Otherwise a table name or seed path set by one test would reach the next in the same
    // process.
    reset();
    db = files::join(tmp.path(), "data/faq.db");
    // The seed path is one of the words that turn seeding off, so a test starts from an empty list
    // unless it sets a seed file itself.
    setup({.app = "Pennoak", .db_path = db, .here = tmp.path(), .seed_path = "なし"});
  }
  void TearDown() override { reset(); }

  // Saves through the public call, so the trimming and duplicate rules apply to test data too. The
  // check is EXPECT because the ASSERT macros return without a value and do not compile in a
  // function that returns one.
  long long add(const std::string& q, const std::string& a = "", const std::string& c = "") {
    const json r = save({{"question", q}, {"answer", a}, {"category", c}});
    EXPECT_TRUE(r["ok"]) << r.dump();
    return r["id"].get<long long>();
  }
  std::vector<std::string> questions(const std::string& q = "", const std::string& c = "") {
    std::vector<std::string> out;
    // The listing is kept in a named value for the length of the loop. Looping over list_items(q,
    // c)["items"] directly would walk a reference into a temporary that is already destroyed.
    const json listed = list_items(q, c);
    for (const json& it : listed["items"]) out.push_back(it["question"]);
    return out;
  }
  // Runs SQL on the database file beside the component, as another program would.
  void sql(const std::string& statement) {
    // SQLite creates a missing database file but not its folder, and some tests run SQL before the
    // component has made either.
    files::make_dirs(files::parent(db));
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
    char* err = nullptr;
    // One call may hold several statements separated by semicolons. Rows of a SELECT are dropped,
    // so such a statement only checks that it runs, for example that the table it names exists.
    EXPECT_EQ(sqlite3_exec(h, statement.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "");
    sqlite3_free(err);
    sqlite3_close(h);
  }

  testing::TempDir tmp;
  std::string db;
};

TEST_F(FaqStore, FreshFolderGivesAnEmptyListAndTheTables) {
  const json r = list_items("", "");
  // The dumps are compared because they are stricter than values: 0 and 0.0 are equal as json
  // numbers but print differently. The image base is the database's own folder, which is where a
  // reference such as img/a.png is looked up.
  EXPECT_EQ(r.dump(), json({{"ok", true}, {"items", json::array()}, {"categories", json::array()}, {"total", 0}, {"hit", 0},
                            {"app", "Pennoak"}, {"image_base", files::join(tmp.path(), "data")}})
                          .dump());
  EXPECT_TRUE(files::is_file(db));
  // The insert succeeds only if listing has already created faq_meta with these two columns.
  sql("INSERT INTO faq_meta (k, v) VALUES ('probe', '1')");
  sql("SELECT * FROM sqlite_master WHERE name = 'ix_faq_sort'");
}

TEST_F(FaqStore, SearchAndCategoryFilter) {
  // The word apple stands in the question of the first item, the answer of the second and the
  // category of the third, in differing letter case, so one search shows that the three fields are
  // covered and ASCII case is ignored.
  add("Apple の質問", "", "果物");
  add("二つ目", "answer with aPPle", "");
  add("三つ目", "", "apple箱");
  add("全角", "ＡＢＣ", "果物");
  add("wild", "100% done", "");
  EXPECT_EQ(questions("apple"), (std::vector<std::string>{"Apple の質問", "二つ目", "三つ目"}));
  EXPECT_EQ(questions("ａｂｃ"), std::vector<std::string>{});   // no case folding outside ASCII
  EXPECT_EQ(questions("ＡＢＣ"), std::vector<std::string>{"全角"});
  // The search text is trimmed and both filters must hold: apple alone finds three items, and the
  // category leaves one of them.
  EXPECT_EQ(questions("  apple ", "果物"), std::vector<std::string>{"Apple の質問"});
  EXPECT_EQ(questions("", "果"), std::vector<std::string>{});   // a category matches whole
  EXPECT_EQ(questions("0%"), std::vector<std::string>{"wild"});
  const json r = list_items("apple", "果物");
  // The category list is taken from the whole table, not from the hits: apple箱 is there although
  // the filter excludes its item. 果物 is used by two items and appears once, and items without a
  // category add no entry.
  EXPECT_EQ(r["categories"], json({"apple箱", "果物"}));
  // The total counts the table and the hit count the filtered items, here 5 and 1.
  EXPECT_EQ(r["total"], 5);
  EXPECT_EQ(r["hit"], 1);
  const json item = r["items"][0];
  EXPECT_EQ(item["sort"], 1);
  // Nineteen characters with a T at index 10 is the length and shape of a date and time to the
  // second, without fraction or zone.
  EXPECT_EQ(item["created_at"].get<std::string>().size(), 19u);
  EXPECT_EQ(item["created_at"].get<std::string>()[10], 'T');
}

TEST_F(FaqStore, SearchTextWithANulOrTooLong) {
  // The question is the single letter a so that a pattern cut at the NUL would show: "a\0" would
  // become a and find this item.
  add("a", "b");
  // LIKE would read the pattern only up to the NUL, and so find everything.
  for (const std::string q : {std::string("\0", 1), std::string("a\0", 2)}) EXPECT_EQ(list_items(q, "")["hit"], 0);
  // Ten thousand characters in any script are searched; more are refused with the whole
  // list's counts, not with the database's own complaint.
  std::string longest;
  // This character takes four bytes in UTF-8, so the longest accepted text is 40000 bytes. The
  // limit must therefore count characters; a limit of 10000 bytes would refuse it.
  for (int i = 0; i < 10000; ++i) longest += "𝄞";
  EXPECT_EQ(list_items(longest, "")["ok"], true);
  const json r = list_items(longest + "a", "");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["message"], "検索する文字が長すぎます。10000字までにしてください");
  EXPECT_EQ(r["total"], 1);
  EXPECT_EQ(r["hit"], 0);
  // Copying and exporting apply the same limit with the same message, so a search that the list
  // refuses cannot get through by another call.
  EXPECT_EQ(to_text(std::string(60000, 'x'), "")["message"], r["message"]);
  EXPECT_EQ(export_md(files::join(tmp.path(), "out.md"), std::string(60000, 'x'), "")["message"], r["message"]);
}

TEST_F(FaqStore, SaveInsertsLastAndUpdatesInPlace) {
  // Trimming comes before the one-line check: this text contains a newline, yet it is reported as
  // an empty question.
  EXPECT_EQ(save({{"question", "  \n "}})["message"], "質問を書いてください");
  const long long first = add("Q1");
  EXPECT_EQ(list_items("", "")["items"][0]["sort"], 1);
  // The only item is put at place 7 to tell two rules apart: a new item goes to the highest place
  // plus one, 8, and not to the number of items plus one, 2.
  sql("UPDATE faq SET sort = 7");
  const long long second = add("Q2");
  EXPECT_EQ(list_items("", "")["items"][1]["sort"], 8);

  // An id may arrive as a string of digits. Question and category lose their outer spaces, the
  // answer loses its outer blank lines, and the item keeps place 7, since an update does not touch
  // the order.
  const json r = save({{"id", std::to_string(first)}, {"question", " Q1b "}, {"answer", "\n\n本文\n\n"}, {"category", " c "}});
  EXPECT_EQ(r, json({{"ok", true}, {"id", first}, {"message", "書き換えました"}}));
  const json it = list_items("", "")["items"][0];
  EXPECT_EQ(it["question"], "Q1b");
  EXPECT_EQ(it["answer"], "本文");
  EXPECT_EQ(it["category"], "c");
  EXPECT_EQ(it["sort"], 7);
  // An id of no row changes nothing and still says so; 0, "" and false mean a new item.
  EXPECT_EQ(save({{"id", 999}, {"question", "x"}})["message"], "書き換えました");
  EXPECT_EQ(list_items("", "")["total"], 2);
  for (const json id : {json(0), json(""), json(false)})
    EXPECT_EQ(save({{"id", id}, {"question", "new " + id.dump()}})["message"], "登録しました");
  // A question or category is one line; an answer keeps LF line ends only.
  EXPECT_EQ(save({{"question", "Question with\nnewline"}})["message"], "質問は改行のない 1 行で書いてください");
  // The CR at the end of the question is trimmed away, so the question passes and the complaint is
  // about the category, whose line break lies inside the text.
  EXPECT_EQ(save({{"question", "Q\r"}, {"category", "cat\r\nline2"}})["message"], "分類は改行のない 1 行で書いてください");
  // CRLF and a lone CR both become LF. The code fence left open in the answer gains a closing line
  // when saved; without it, an export would let this answer swallow the questions written after
  // it.
  const long long crlf = add("CR LF", "a\r\nb\rc\n```\ncode");
  EXPECT_EQ(list_items("CR LF", "")["items"][0]["answer"], "a\nb\nc\n```\ncode\n```");
  delete_items(json::array({crlf}));
  // A value of the wrong kind throws ArgumentError, while text a user can correct, such as an
  // empty question, comes back as ok false with a message. Callers have to handle both ways.
  EXPECT_THROW(save({{"id", "abc"}, {"question", "x"}}), ArgumentError);
  EXPECT_THROW(save({{"question", 5}}), ArgumentError);
  EXPECT_NE(first, second);
}

TEST_F(FaqStore, DeleteCountsTheIdsGiven) {
  const long long a = add("A");
  add("B");
  const long long c = add("C");
  // The count is the number of ids passed in, not of rows removed: 99 belongs to no item, yet the
  // answer is 2.
  EXPECT_EQ(delete_items(json::array({c, 99})), json({{"ok", true}, {"count", 2}, {"message", "2件を消しました"}}));
  EXPECT_EQ(delete_items(json::array({std::to_string(a)}))["count"], 1);
  EXPECT_EQ(questions(), std::vector<std::string>{"B"});
  EXPECT_EQ(delete_items(json::array())["message"], "選ばれていません");
  // Null is treated like an empty list, while an id that is not a number throws.
  EXPECT_EQ(delete_items(nullptr)["message"], "選ばれていません");
  EXPECT_THROW(delete_items(json::array({"x"})), ArgumentError);
  // Ids are never reused after a delete.
  EXPECT_GT(add("D"), c);
}

// The exchange file tells items apart by their question: the store keeps one item per
// question, as trimming leaves it.
TEST_F(FaqStore, SaveRefusesASecondItemWithTheSameQuestion) {
  const long long q = add("Q", "first");
  const long long other = add("Other");
  // The four spellings are equal once trimmed, and trimming covers the tab and the full-width
  // space U+3000 as well as the ASCII space.
  for (const char* same : {"Q", "Q ", "\u3000Q", "\tQ\u3000"}) {
    const json r = save({{"question", same}, {"answer", "second"}});
    EXPECT_EQ(r, json({{"ok", false}, {"message", "同じ質問の項目がすでにあります（id " + std::to_string(q) +
                                                      ":「Q」）。質問を変えるか、その項目を書き換えてください"}}))
        << same;
    // The rule holds for updates too: renaming another item to a question already taken is refused
    // like a new item.
    EXPECT_FALSE(save({{"id", other}, {"question", same}})["ok"]) << same;
  }
  EXPECT_TRUE(save({{"question", "q"}})["ok"]) << "letter case tells questions apart";
  EXPECT_TRUE(save({{"id", q}, {"question", " Q "}, {"answer", "edited"}})["ok"]) << "an item keeps its own question";
  EXPECT_EQ(questions(), (std::vector<std::string>{"Q", "Other", "q"}));
  // Items that already share a question (another program wrote them) can still be edited.
  sql("INSERT INTO faq (question, sort, created_at, updated_at) VALUES ('Other', 9, 'x', 'x')");
  EXPECT_TRUE(save({{"id", other}, {"question", "Other"}, {"answer", "kept"}})["ok"]);
}

// Ids past the 64-bit integers are not numbers the store can hold: a move cannot be made, a
// delete or save says what is wrong.
TEST_F(FaqStore, IdsOutOfRangeAreRefusedByTheRules) {
  const long long a = add("A");
  add("B");
  // The values come as strings, as an unsigned integer and as floating point, since json keeps
  // these apart and each needs its own range check. A plain cast would turn 18446744073709551615
  // into -1, a valid delta that means one place up.
  const json too_big[] = {"9999999999999999999", "-9223372036854775809", json(18446744073709551615ull), json(1e19), json(-1e19)};
  for (const json& id : too_big) {
    // A move reports a bad id or delta with a bare ok false, without a message or an exception,
    // unlike delete and save below.
    EXPECT_EQ(move(a, id), json({{"ok", false}})) << id;
    EXPECT_EQ(move(id, 1), json({{"ok", false}})) << id;
    for (const auto& call : std::initializer_list<std::function<void()>>{
             [&] { delete_items(json::array({id})); }, [&] { save({{"id", id}, {"question", "x"}}); }}) {
      // The exception is caught by hand so that the start of its message can be checked;
      // EXPECT_THROW looks at the type alone.
      try {
        call();
        ADD_FAILURE() << "accepted " << id;
      } catch (const ArgumentError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("FAQ の id が大きすぎます")) << e.what();
      }
    }
  }
  // The ends of the range, a plus sign and leading zeros are numbers.
  for (const json id : {json("-9223372036854775808"), json("9223372036854775807"), json(" +0000000000000000000001 ")})
    EXPECT_EQ(delete_items(json::array({id}))["count"], 1) << id;
  // A had id 1, so its absence shows that the padded string was read as 1 although it has more
  // digits than the largest id. The two ends of the range matched no row and were merely counted.
  EXPECT_EQ(questions(), std::vector<std::string>{"B"});
  EXPECT_THROW(delete_items(json::array({"+-1"})), ArgumentError);
}

TEST_F(FaqStore, MoveSwapsInTheWholeTableAndRenumbers) {
  const long long a = add("A", "", "x");
  const long long b = add("B", "", "y");
  const long long c = add("C", "", "x");
  // Places become 10, 20 and 30. A move has to find the neighbour by order, since looking for the
  // place one above or below would find nothing.
  sql("UPDATE faq SET sort = sort * 10");
  const struct {
    json fid, delta;
    bool ok;
  } refused[] = {{a, -1, false}, {c, 1, false}, {12345, 1, false}, {"x", 1, false}, {a, "x", false}, {c, 0, false}, {nullptr, 1, false}};
  // Refused are the first item going up, the last going down, an unknown id, an id or delta that
  // is no number, and a null id. A delta of zero on the last item fails as well, because zero
  // counts as down.
  for (const auto& r : refused) EXPECT_EQ(move(r.fid, r.delta), json({{"ok", false}})) << r.fid << " " << r.delta;
  EXPECT_EQ(questions(), (std::vector<std::string>{"A", "B", "C"}));
  // With the filter on category x, C still swaps with its hidden neighbour B.
  EXPECT_EQ(move(c, -1), json({{"ok", true}}));
  EXPECT_EQ(questions(), (std::vector<std::string>{"A", "C", "B"}));
  EXPECT_EQ(move(std::to_string(a), 5), json({{"ok", true}}));  // any positive delta is one place down
  EXPECT_EQ(questions(), (std::vector<std::string>{"C", "A", "B"}));
  EXPECT_EQ(move(a, 0), json({{"ok", true}}));  // zero moves down
  EXPECT_EQ(questions(), (std::vector<std::string>{"C", "B", "A"}));
  EXPECT_EQ(move(a, -1), json({{"ok", true}}));
  std::vector<long long> sorts;
  const json listed = list_items("", "");
  for (const json& it : listed["items"]) sorts.push_back(it["sort"]);
  // The places were 10, 20 and 30 before the moves and are now 1, 2 and 3: a move renumbers the
  // whole table rather than exchanging two values.
  EXPECT_EQ(sorts, (std::vector<long long>{1, 2, 3}));
  (void)b;
}

TEST_F(FaqStore, CopyTextNumbersItems) {
  // An empty list still gives the heading line, so the text is not empty.
  EXPECT_EQ(to_text("", "")["text"], "FAQ（0件）\n");
  add("Q1", "A1\n続き", "基本");
  add("Q2");
  EXPECT_EQ(to_text("", "")["text"], "FAQ（2件）\n\n1. Q1  ［基本］\nA1\n続き\n\n2. Q2\n（回答はまだありません）\n");
  // Numbers count within the copied selection: Q2 is item 2 in the full text and item 1 here.
  EXPECT_EQ(to_text("q2", "")["text"], "FAQ（1件）\n\n1. Q2\n（回答はまだありません）\n");
}

TEST_F(FaqStore, HugeQuestionAndAnswerAreKeptWhole) {
  const std::string big(10 * 1024 * 1024, 'a');
  const long long id = add("大" + big, big + "\n![x](img/a.png)");
  const json it = list_items("", "")["items"][0];
  EXPECT_EQ(it["id"], id);
  // The extra 3 is the leading 大, which takes three bytes in UTF-8; size() counts bytes.
  EXPECT_EQ(it["question"].get<std::string>().size(), big.size() + 3);
  const std::string out = files::join(tmp.path(), "big.md");
  EXPECT_TRUE(export_md(out, "", "")["ok"]);
  // The extra 16 is the newline plus the 15 characters of the image reference. No such image
  // exists in the data folder, so the export leaves the reference as written and the length does
  // not change.
  EXPECT_EQ(parse_md(files::read_file(out))[0].answer.size(), big.size() + 16);
}

TEST_F(FaqStore, SavesFromManyThreadsAreAllKeptInOrder) {
  constexpr int THREADS = 8, EACH = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < EACH; ++i) {
        const std::string q = "t" + std::to_string(t) + "-" + std::to_string(i);
        const json r = save({{"question", q}, {"answer", "answer of " + q}});
        ASSERT_TRUE(r["ok"]) << r.dump();
        // Listings on every fifth round, four in each thread, put reads between the writes of the
        // other threads.
        if (i % 5 == 0) list_items("t", "");
      }
    });
  for (auto& th : threads) th.join();
  const json items = list_items("", "")["items"];
  ASSERT_EQ(items.size(), static_cast<std::size_t>(THREADS * EACH));
  // The set drops equal places, so its size falls below the item count if two saves read the same
  // highest place before either inserted.
  std::set<long long> sorts;
  for (const json& it : items) {
    EXPECT_EQ(it["answer"], "answer of " + it["question"].get<std::string>());
    sorts.insert(it["sort"].get<long long>());
  }
  EXPECT_EQ(sorts.size(), items.size()) << "two saves took the same place";
}

TEST_F(FaqStore, ImportMergesByQuestion) {
  add("既存", "古い", "旧");
  // The new question occurs twice on purpose. Without overwriting, the first one is added and the
  // second is skipped as existing, so an import checks against its own additions too: 1 added, 2
  // skipped.
  const std::string md = tmp.write("in/faq.md", "# t\n## 既存\n分類: 新\n新しい\n## 新規\n本文\n## 新規\n二度目\n");
  EXPECT_EQ(import_md(md, false)["message"], "1件を追加しました／2件は同じ質問があるので飛ばしました");
  EXPECT_EQ(list_items("", "")["items"][0]["answer"], "古い");
  const json r = import_md(md, true);
  EXPECT_EQ(r["message"], "0件を追加しました／3件を書き換えました");
  EXPECT_EQ(r["updated"], 3);
  const json items = list_items("", "")["items"];
  EXPECT_EQ(items[0]["answer"], "新しい");
  EXPECT_EQ(items[0]["category"], "新");
  EXPECT_EQ(items[1]["answer"], "二度目");  // the second of two equal questions overwrote the first

  // These bytes are not valid UTF-8. The import reads them as Shift_JIS with CRLF line ends, and
  // the search below finds the question as 質問.
  const std::string sjis = tmp.write("in/sjis.md", "## \x8E\xBF\x96\xE2\r\n\x93\x9A\x82\xA6\r\n");
  EXPECT_EQ(import_md(sjis, false)["message"], "1件を追加しました");
  EXPECT_EQ(questions("質問"), std::vector<std::string>{"質問"});

  const std::string none = tmp.write("in/none.md", "# 題だけ\n本文\n");
  EXPECT_EQ(import_md(none, false), json({{"ok", false}, {"path", none}, {"message", "「## 」で始まる質問が見つかりませんでした"}}));
  const json missing = import_md(files::join(tmp.path(), "nope.md"), false);
  EXPECT_FALSE(missing["ok"]);
  EXPECT_TRUE(missing["message"].get<std::string>().starts_with("読み込めません: ")) << missing.dump();
  const std::string fifo = files::join(tmp.path(), "fifo.md");
  // A plain open of a FIFO for reading waits until somebody writes, so the import has to refuse it
  // by its kind; otherwise this test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(import_md(fifo, false)["message"].get<std::string>().starts_with("読み込めません: "));
  EXPECT_TRUE(import_md(tmp.path(), false)["message"].get<std::string>().starts_with("読み込めません: "));
}

TEST_F(FaqStore, ExportThenImportGivesTheSameItemsWithImages) {
  tmp.write("data/img/a.png", "\x89PNG\r\n\x1A\nDATA");
  // The first reference is an image and gets embedded. The second stands in a code span, where
  // Markdown shows it as text, so it has to survive unchanged.
  add("Q1", "図:\n\n![a](img/a.png)\n\n`![code](img/a.png)`", "基本");
  add("Q2", "", "");
  add("Q3", "| a | b |\n|---|---|\n| 1 | 2 |", "表");
  const std::string out = files::join(tmp.path(), "out/FAQ.md");
  files::make_dirs(files::parent(out));
  EXPECT_EQ(export_md(out, "", ""), json({{"ok", true}, {"path", out}, {"count", 3}, {"message", "3件を書き出しました"}}));
  const std::string written = files::read_file(out);
  EXPECT_TRUE(written.starts_with("# FAQ（Pennoak）\n"));
  EXPECT_NE(written.find("![a](data:image/png;base64,"), std::string::npos);
  EXPECT_NE(written.find("`![code](img/a.png)`"), std::string::npos);

  const json before = list_items("", "")["items"];
  // This removes the database and the image together. The import starts from an empty table, and
  // the picture can come only from the data inside the exported file.
  files::remove_all_quietly(files::join(tmp.path(), "data"));
  EXPECT_EQ(import_md(out, false)["added"], 3);
  const json after = list_items("", "")["items"];
  ASSERT_EQ(after.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(after[i]["question"], before[i]["question"]);
    EXPECT_EQ(after[i]["category"], before[i]["category"]);
  }
  // This answer differs from the original by design: the reference to img/a.png comes back as
  // embedded data, which is why the loop above compares questions and categories only.
  EXPECT_NE(after[0]["answer"].get<std::string>().find("![a](data:image/png;base64,"), std::string::npos);
  EXPECT_EQ(after[2]["answer"], before[2]["answer"]);

  EXPECT_EQ(export_md(out, "該当なし", ""), json({{"ok", false}, {"message", "書き出す対象がありません"}}));
  const json to_folder = export_md(tmp.path(), "", "");
  EXPECT_TRUE(to_folder["message"].get<std::string>().starts_with("書き出せません: ")) << to_folder.dump();
  const std::string fifo = files::join(tmp.path(), "out.fifo");
  // A plain open for writing would wait for a reader, and writing a new file and renaming it over
  // the target would silently replace the FIFO, so the kind is checked again afterwards.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_TRUE(export_md(fifo, "", "")["message"].get<std::string>().starts_with("書き出せません: "));
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
}

// The export dialog opens in the database's folder: the database itself, the files SQLite
// keeps beside it and every other name of them are refused, and the database stays whole.
TEST_F(FaqStore, ExportNeverWritesOverTheDatabase) {
  add("大事", "本文");
  const std::string folder = files::parent(db);
  // A symbolic link and a hard link reach the same file under names that share no text with its
  // path. Comparing path strings would miss both; the target has to be compared as a file.
  ASSERT_EQ(::symlink(db.c_str(), files::join(folder, "link.md").c_str()), 0);
  ASSERT_EQ(::link(db.c_str(), files::join(folder, "hard.md").c_str()), 0);
  const std::string before = files::read_file(db);
  for (const std::string& target : {db, "file://" + folder + "/faq%2Edb", files::join(folder, "link.md"),
                                    files::join(folder, "hard.md"), files::join(folder, "../data/./faq.db"),
                                    db + "-wal", db + "-shm", db + "-journal"}) {
    // The search matches the stored item, so the refusal comes from the target and not from an
    // empty selection.
    const json r = export_md(target, "大事", "");
    EXPECT_EQ(r["ok"], false) << target;
    EXPECT_TRUE(r["message"].get<std::string>().starts_with("書き出せません: FAQ のデータベースのファイルです。")) << r.dump();
  }
  EXPECT_EQ(files::read_file(db), before);
  EXPECT_FALSE(files::exists(db + "-journal"));
  EXPECT_EQ(questions(), std::vector<std::string>{"大事"});
  EXPECT_TRUE(export_md(db + ".md", "", "")["ok"]) << "a name beside it is fine";
}

// A fence left open by hand takes the questions up to the next closing fence into one
// answer, as Markdown reads it; the message says so and where.
TEST_F(FaqStore, ImportSaysWhenQuestionLinesLieInCode) {
  const std::string md = tmp.write("in/hand.md",
                                   "# 手で直した\n\n## Q1\n\n```\nsome code\n\n## Q2\n\n## Q3\n\n## Q4\n\n```bash\necho\n```\n\n## Q5\nA\n");
  const json r = import_md(md, false);
  EXPECT_EQ(r["added"], 2);
  EXPECT_EQ(r["message"], "2件を追加しました／3件の「## 」行はコードブロックの中にあるため質問として読みませんでした（最初は 8 行目）");
  EXPECT_EQ(questions(), (std::vector<std::string>{"Q1", "Q5"}));
  EXPECT_EQ(import_md(tmp.write("in/plain.md", "## Q6\n```\n### code\n```\n"), false)["message"], "1件を追加しました");
}

// The eight bytes of the PNG signature plus filler, enough for the file to be embedded as
// image/png. The size must be at least 8, since the subtraction is unsigned and would wrap.
std::string png_of_size(std::size_t size) { return "\x89PNG\r\n\x1A\n" + std::string(size - 8, 'x'); }

// One image named many times embeds as many copies: each answer and each call has a bound,
// and what lies past it stays a reference.
TEST_F(FaqStore, EmbeddedImagesAreBoundedPerAnswerAndPerCall) {
  // An image of exactly IMAGE_LIMIT bytes is still accepted; what stops the later copies is the
  // bound on the answer.
  const std::string big = png_of_size(IMAGE_LIMIT);
  // An import looks images up beside the Markdown file, while an export, further down, takes them
  // from the database's folder.
  tmp.write("in/big.png", big);
  std::string answer;
  for (int i = 0; i < 30; ++i) answer += "![](big.png)\n";
  const json r = import_md(tmp.write("in/amp.md", "## amplified\n\n" + answer), false);
  EXPECT_EQ(r["message"], "1件を追加しました／28件の画像は埋め込める量（1 つの回答に 30MB、1 回の取り込みに 192MB まで）を超えるため、元の参照のまま残しました");
  const std::string stored = list_items("", "")["items"][0]["answer"];
  const std::string uri = "![](data:image/png;base64," + base64::encode(big) + ")";
  // Two of the 30 copies fit and 28 references stay, in their original order. Skipping two
  // references' worth of text gives the expected rest, trimmed because saving drops the last
  // newline.
  EXPECT_EQ(stored, uri + "\n" + uri + "\n" + text::trim(answer.substr(2 * std::string("![](big.png)\n").size())));

  // Export: the same.
  tmp.write("data/img/big.png", big);
  add("Q", "![](img/big.png) ![](img/big.png) ![](img/big.png)");
  const std::string out = files::join(tmp.path(), "out.md");
  EXPECT_EQ(export_md(out, "Q", "")["message"],
            "1件を書き出しました／1件の画像は埋め込める量（1 つの回答に 30MB、1 回の書き出しに 192MB まで）を超えるため、元の参照のまま残しました");
  EXPECT_TRUE(files::read_file(out).ends_with(uri.substr(0, uri.size() - 1) + ") ![](img/big.png)\n"));
}

// Awkward answers, questions and categories, drawn from a seeded generator so that a
// failure names its item and comes back the same way.
struct AwkwardItems {
  // The engine's sequence is fixed by the C++ standard, but the distributions built on it are not,
  // so a seed repeats the same items only with the same standard library.
  std::mt19937 rng;
  explicit AwkwardItems(unsigned seed) : rng(seed) {}
  // The array's length is deduced from the argument, so entries can be added to a list without
  // updating a count. The upper bound is N - 1 because the distribution includes both ends.
  template <std::size_t N>
  const char* pick(const char* const (&from)[N]) {
    return from[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
  }
  // Gives 0 to n - 1, so n must be at least 1. Used as a condition, !below(n) is true once in n
  // draws on average.
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  // Draws zero to four spaces and three to six marks, with text after them about one time in
  // three. Only the tilde form gets backticks in that text, because Markdown does not allow them
  // after a backtick fence.
  std::string fence() {
    const char mark = below(2) ? '`' : '~';
    std::string f(static_cast<std::size_t>(below(5)), ' ');  // four spaces make no fence
    f += std::string(static_cast<std::size_t>(3 + below(4)), mark);
    if (!below(3)) f += mark == '`' ? " bash" : " x ```";
    return f;
  }
  std::string answer() {
    // Many of these lines resemble the exchange file's own syntax: question headings, category
    // lines, underlines and near misses of them. An export that wrote them unprotected would read
    // them back as structure instead of answer text.
    static const char* const lines[] = {
        "## not a question", "##\u3000全角の見出し", "## ", "##\tタブ", " ## 字下げ", "   ## 三つ", "    ## コード",
        "### 小見出し", "#", "##", "##続き", "見出し", "===", "---", "分類: x", "カテゴリ：y", "Category: z",
        "日本語の回答です。", "trailing spaces   ", "\t tab", "", "  ", "\u3000", "<!-- c -->", "| a | b |",
        "|---|---|", "- item", "> 引用", "``", "`code`", "```a`b", "![x](img/none.png)", "end \\", "\r",
    };
    if (!below(10)) return "";
    std::string a;
    const int n = 1 + below(12);
    for (int i = 0; i < n; ++i) {
      if (i) a += below(4) ? "\n" : "\r\n";
      // About one line in five is a fence, drawn without regard to earlier ones, so answers also
      // contain unclosed, mismatched and nested fences.
      a += below(5) ? pick(lines) : fence();
    }
    return a;
  }
};

TEST_F(FaqStore, ExportThenImportGivesTheSameItemsForAwkwardAnswers) {
  constexpr unsigned SEED = 20240924;
  constexpr int COUNT = 300;
  AwkwardItems gen(SEED);
  static const char* const questions_from[] = {"## 二重", "# 見出し", "質問？", "分類: x", "```", "  前後  ", "~~~", "日本語 の 質問"};
  static const char* const categories[] = {"", "", "基本", "分類: x", "カテゴリ", " 前後 ", "```", "## c", "全角　空白"};
  for (int i = 0; i < COUNT; ++i) {
    // The number keeps the questions distinct, as a repeated one would be refused. Braced lists
    // are evaluated from left to right, so the draws happen in a fixed order and a seed gives the
    // same items.
    const json r = save({{"question", "Q" + std::to_string(i) + " " + gen.pick(questions_from)},
                         {"answer", gen.answer()},
                         {"category", gen.pick(categories)}});
    ASSERT_TRUE(r["ok"]) << r.dump();
  }
  // The comparison starts from what the store kept, not from the generated text, because saving
  // has already trimmed it, unified its line ends and closed its fences.
  const json before = list_items("", "")["items"];
  const std::string out = files::join(tmp.path(), "out/FAQ.md");
  files::make_dirs(files::parent(out));
  ASSERT_TRUE(export_md(out, "", "")["ok"]);

  // The import goes into a second, empty database; in the first one all the questions would be
  // skipped as existing.
  setup({.db_path = files::join(tmp.path(), "other/faq.db")});
  const json imported = import_md(out, false);
  EXPECT_EQ(imported["added"], COUNT) << imported.dump();
  const json after = list_items("", "")["items"];
  ASSERT_EQ(after.size(), before.size()) << "seed " << SEED;
  for (std::size_t i = 0; i < before.size(); ++i)
    for (const char* key : {"question", "answer", "category"})
      ASSERT_EQ(after[i][key], before[i][key]) << "seed " << SEED << ", item " << i << ", " << key;
}

TEST_F(FaqStore, SeedsOnceAndAgainOnlyForANewDatabase) {
  const std::string seed = tmp.write("seed/初期FAQ.md", "# 初期\n## S1\n分類: 基本\nA\n## S2\nB\n");
  // Settings left out keep their values: the database path from SetUp still applies, which is why
  // removing the data folder below gives a new database.
  setup({.seed_path = seed});
  EXPECT_EQ(seed_if_new(), 2);
  EXPECT_EQ(seed_if_new(), 0);
  EXPECT_EQ(list_items("", "")["items"][1]["sort"], 2);
  // Whether seeding was done is recorded in the database apart from the items, so an empty list
  // alone does not bring them back.
  delete_items(json::array({1, 2}));
  EXPECT_EQ(seed_if_new(), 0) << "emptied by the user: not seeded again";
  files::remove_all_quietly(files::join(tmp.path(), "data"));
  EXPECT_EQ(seed_if_new(), 2) << "a new database takes the initial FAQ";

  // A database the user filled first is never seeded.
  files::remove_all_quietly(files::join(tmp.path(), "data"));
  add("mine");
  EXPECT_EQ(seed_if_new(), 0);
  EXPECT_EQ(questions(), std::vector<std::string>{"mine"});

  for (const char* off : {"なし", "無し", "0", "none", "None"}) {
    setup({.seed_path = off});
    EXPECT_EQ(seed_file(), "") << off;
  }
  setup({.seed_path = files::join(tmp.path(), "missing.md")});
  // A path to a file that does not exist counts as no seed file, the same as the words that turn
  // seeding off.
  EXPECT_EQ(seed_file(), "");
}

TEST_F(FaqStore, SeedingFromManyThreadsAtOnceSeedsOnce) {
  setup({.seed_path = tmp.write("seed.md", "## S1\nA\n## S2\nB\n")});
  std::vector<std::thread> threads;
  std::atomic<int> taken = 0;
  for (int t = 0; t < 6; ++t) threads.emplace_back([&] { taken += seed_if_new(); });
  for (auto& th : threads) th.join();
  // One thread reports 2 and the other five report 0. Checking for earlier seeding and inserting
  // the items have to be one step, or two threads could both find the database new.
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(list_items("", "")["total"], 2);
}

TEST_F(FaqStore, SeedFailureLeavesNoMark) {
  std::vector<std::string> lines;
  setup({.seed_path = tmp.write("seed.md", "## S\nA\n"), .log = [&](const std::string& l) { lines.push_back(l); }});
  // The table is made by hand with the component's columns because the trigger below needs it to
  // exist before the component first opens the database.
  sql("CREATE TABLE faq_meta (k TEXT PRIMARY KEY, v TEXT)");
  sql("CREATE TRIGGER no_mark BEFORE INSERT ON faq_meta BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The trigger refuses the mark after the items could be inserted. The failure is logged and
  // reported as 0 instead of thrown, so a bad seed does not stop the caller.
  EXPECT_EQ(seed_if_new(), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().starts_with("[faq] 初期FAQを読めませんでした: ")) << lines.back();
  EXPECT_EQ(list_items("", "")["total"], 0) << "the items of a failed seeding are rolled back";
  sql("DROP TRIGGER no_mark");
  EXPECT_EQ(seed_if_new(), 1);
  EXPECT_EQ(lines.back(), "[faq] 初期FAQを取り込みました（1件）: " + files::join(tmp.path(), "seed.md"));
}

TEST_F(FaqStore, BadDatabasesAreRefusedWithAClearMessage) {
  // Returns the message of the refusal, or a text that matches none of the expected beginnings, so
  // a call that wrongly succeeds fails the check and shows why.
  const auto refusal = [](auto&& f) -> std::string {
    try {
      f();
    } catch (const Refusal& e) {
      return e.what();
    }
    return "no refusal";
  };
  files::make_dirs(files::parent(db));
  files::write_file(db, std::string(4096, 'x'));
  EXPECT_TRUE(refusal([] { list_items("", ""); }).starts_with("FAQ のデータベースとして読めないファイルです")) << refusal([] { list_items("", ""); });
  EXPECT_EQ(files::read_file(db), std::string(4096, 'x')) << "the foreign file is left as it was";

  files::remove_all_quietly(db);
  sql("CREATE TABLE faq (id INTEGER PRIMARY KEY, title TEXT)");
  const std::string foreign = files::read_file(db);
  EXPECT_TRUE(refusal([] { save({{"question", "q"}}); }).starts_with("データベースには「faq」という名前の別の表があり")) << refusal([] { list_items("", ""); });
  EXPECT_TRUE(refusal([] { list_items("", ""); }).starts_with("データベースには「faq」という名前の別の表があり"));
  EXPECT_EQ(files::read_file(db), foreign) << "a refused database was changed";
  EXPECT_FALSE(files::exists(db + "-wal"));
  // SQLite's names ignore letter case: a table "FAQ" with columns an index could use is
  // somebody else's "faq" all the same.
  files::remove_all_quietly(db);
  sql("CREATE TABLE FAQ (id INTEGER PRIMARY KEY, sort INTEGER, question TEXT)");
  const std::string upper = files::read_file(db);
  EXPECT_TRUE(refusal([] { list_items("", ""); }).starts_with("データベースには「faq」という名前の別の表があり"));
  EXPECT_EQ(files::read_file(db), upper) << "a refused database was changed";
  // A view, trigger or index of one of our names is somebody else's too: refused before any
  // of our tables is made.
  const struct {
    const char* sql;
    const char* refusal;
  } foreign_objects[] = {
      {"CREATE VIEW ix_faq_question AS SELECT 1", "データベースには「ix_faq_question」という名前の別のビューがあり"},
      {"CREATE VIEW faq AS SELECT 1 AS id, 2 AS question, 3 AS answer, 4 AS category, 5 AS sort, 6 AS created_at, 7 AS updated_at",
       "データベースには「faq」という名前の別のビューがあり"},
      {"CREATE TRIGGER Faq_Meta AFTER INSERT ON host_rows BEGIN SELECT 1; END", "データベースには「Faq_Meta」という名前の別のトリガーがあり"},
      {"CREATE INDEX ix_faq_sort ON host_rows (x)", "データベースには「ix_faq_sort」という名前の別の索引があり"},
  };
  for (const auto& f : foreign_objects) {
    files::remove_all_quietly(db);
    // The host table comes first because the trigger and the index refer to it.
    sql(std::string("CREATE TABLE host_rows (x TEXT); ") + f.sql);
    const std::string bytes = files::read_file(db);
    EXPECT_TRUE(refusal([] { list_items("", ""); }).starts_with(f.refusal)) << refusal([] { list_items("", ""); });
    EXPECT_EQ(files::read_file(db), bytes) << f.sql;
  }

  // Another table name in the same database works beside it.
  files::remove_all_quietly(db);
  sql("CREATE TABLE FAQ (id INTEGER PRIMARY KEY, sort INTEGER, question TEXT)");
  // Only the names derived from the configured table matter, so the foreign FAQ table that was
  // refused above is no obstacle once the table is faq2.
  setup({.table = "faq2"});
  EXPECT_TRUE(save({{"question", "q"}})["ok"]);

  files::remove_all_quietly(db);
  ASSERT_EQ(::mkfifo(db.c_str(), 0600), 0);
  EXPECT_TRUE(refusal([] { list_items("", ""); }).starts_with("FAQ のデータベースの場所にファイルではないものがあります"));
}

// Bytes 18 and 19 of an SQLite file: 1 for a rollback journal, 2 for WAL.
int journal_byte(const std::string& path) { return static_cast<unsigned char>(files::read_file(path).at(18)); }

TEST_F(FaqStore, OnlyADatabaseMadeHereIsSwitchedToWal) {
  add("q");
  EXPECT_EQ(journal_byte(db), 2);
  // A host application's own database gains the tables and keeps its journal.
  files::remove_all_quietly(files::parent(db));
  sql("CREATE TABLE host_rows (x TEXT)");
  add("q");
  EXPECT_EQ(journal_byte(db), 1);
  sql("SELECT x FROM host_rows");
}

TEST_F(FaqStore, ADatabaseMadeBeforeTheQuestionIndexGainsIt) {
  sql("CREATE TABLE faq (id INTEGER PRIMARY KEY AUTOINCREMENT, question TEXT NOT NULL, answer TEXT NOT NULL DEFAULT '',"
      " category TEXT NOT NULL DEFAULT '', sort INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, updated_at TEXT NOT NULL);"
      "CREATE INDEX ix_faq_sort ON faq (sort, id); CREATE TABLE faq_meta (k TEXT PRIMARY KEY, v TEXT);"
      "INSERT INTO faq (question, created_at, updated_at) VALUES ('old', 'x', 'x')");
  EXPECT_EQ(questions(), std::vector<std::string>{"old"});
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  // The fourth column of a query plan row, index 3, holds the readable description. The plan is
  // asked for on a separate connection, so it shows the index stored in the file.
  ASSERT_EQ(sqlite3_prepare_v2(h, "EXPLAIN QUERY PLAN SELECT id FROM faq WHERE question = 'x' ORDER BY sort, id LIMIT 1", -1, &s, nullptr), SQLITE_OK);
  std::string plan;
  while (sqlite3_step(s) == SQLITE_ROW) plan += reinterpret_cast<const char*>(sqlite3_column_text(s, 3)) + std::string("\n");
  sqlite3_finalize(s);
  sqlite3_close(h);
  // Covering means the query is answered from the index without reading the table, so the index
  // has to contain sort besides question; SQLite keeps the row id in it anyway.
  EXPECT_NE(plan.find("USING COVERING INDEX ix_faq_question (question=?)"), std::string::npos) << plan;
}

TEST_F(FaqStore, ADatabaseThatCannotBeWrittenIsReadAsItStands) {
  add("読める", "本文", "分類");
  const std::string folder = files::parent(db);
  // Run as root, the check runs as nobody; otherwise the file and folder lose their write bits.
  const bool root = ::geteuid() == 0;
  // The other user needs to pass through the temporary folder to reach the database inside it.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  // As root, ordinary modes suffice because nobody does not own the files. Otherwise the check
  // runs as the owner, who is held back only when the write bits are gone.
  ASSERT_EQ(::chmod(folder.c_str(), root ? 0755 : 0555), 0);
  ASSERT_EQ(::chmod(db.c_str(), root ? 0644 : 0444), 0);
  const std::string md = tmp.write("in.md", "## 新\n本文\n");
  ASSERT_EQ(::chmod(md.c_str(), 0644), 0);
  const std::string before = files::read_file(db);
  setup({.seed_path = md});
  // Another user: the file and the folder are not theirs to write.
  const std::string seen = testing::as_other_user([&] {
    std::string out = list_items("", "")["items"].dump() + "\n" + list_items("読", "分類")["hit"].dump() + "\n";
    for (const auto& write : std::initializer_list<std::function<void()>>{
             [] { save({{"question", "q"}}); }, [] { delete_items(json::array({1})); }, [] { move(1, 1); },
             [&] { import_md(md, false); }}) {
      try {
        write();
        out += "written\n";
      } catch (const Refusal& e) {
        // Only the first line of the message is kept, so details after it do not enter the
        // comparison.
        out += std::string(e.what()).substr(0, std::string(e.what()).find('\n')) + "\n";
      }
    }
    return out + std::to_string(seed_if_new());
  });
  const std::string refused = "FAQ のデータベースは読むことしかできません（ファイルに書き込む権限がありません）。\n";
  // The first line is cut off because the listed item contains its times. What remains is one hit,
  // four refusals for save, delete, move and import, and 0 from seeding, which does not throw
  // here.
  EXPECT_EQ(seen.substr(seen.find('\n') + 1), "1\n" + refused + refused + refused + refused + "0") << seen;
  EXPECT_NE(seen.find("\"question\":\"読める\""), std::string::npos) << seen;
  EXPECT_EQ(files::read_file(db), before);
  EXPECT_FALSE(files::exists(db + "-wal"));
  EXPECT_FALSE(files::exists(db + "-shm"));

  // A folder they may write: reading leaves no -wal or -shm of theirs that would stop the
  // owner writing.
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(testing::as_other_user([] { return list_items("", "")["total"].dump(); }), "1");
  EXPECT_FALSE(files::exists(db + "-wal"));
  EXPECT_FALSE(files::exists(db + "-shm"));
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  EXPECT_TRUE(save({{"question", "owner"}})["ok"]);

  // Another program's database without a FAQ table has no items to list.
  files::remove_all_quietly(db);
  sql("CREATE TABLE notes (x TEXT)");
  // The write bits go only after the table is made, since SQLite must create the file and its
  // journal in this folder.
  ASSERT_EQ(::chmod(folder.c_str(), root ? 0755 : 0555), 0);
  ASSERT_EQ(::chmod(db.c_str(), root ? 0644 : 0444), 0);
  const std::string foreign = files::read_file(db);
  EXPECT_EQ(testing::as_other_user([] { return list_items("", "").dump() + "\n" + to_text("x", "").dump(); }),
            json({{"ok", true}, {"items", json::array()}, {"categories", json::array()}, {"total", 0}, {"hit", 0},
                  {"app", "Pennoak"}, {"image_base", folder}}).dump() + "\n" +
                json({{"ok", true}, {"text", "FAQ（0件）\n"}}).dump());
  EXPECT_EQ(files::read_file(db), foreign);
  // Files cannot be deleted from a folder without its write bit, so it is given back before the
  // temporary folder is cleaned up.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
}

TEST_F(FaqStore, TableNameMustBeAPlainIdentifier) {
  // A table name cannot be bound as a parameter and becomes part of the SQL text, so it is limited
  // to ASCII letters, digits and underscores, with no leading digit and without the sqlite_ prefix
  // that SQLite reserves.
  for (const char* bad : {"faq; DROP TABLE x", "a-b", "1faq", "表", "sqlite_x", "a\"b", " faq"}) {
    EXPECT_THROW(setup({.table = bad}), Refusal) << bad;
  }
  EXPECT_TRUE(plain_identifier("_Faq_2"));
  // A refused setup leaves the earlier configuration in force, so this item goes into the table
  // faq.
  add("still the faq table");
  sql("SELECT question FROM faq");
}

TEST_F(FaqStore, ALockedDatabaseFailsAfterTheBusyWait) {
  // The listing creates the database and its tables first, so the save below meets the lock on a
  // finished database and not while creating one.
  list_items("", "");
  sqlite3* h = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &h), SQLITE_OK);
  // The second connection holds the write lock until its ROLLBACK. The save waits for its busy
  // time and then gives up with a refusal, and the same save succeeds once the lock is gone.
  ASSERT_EQ(sqlite3_exec(h, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  try {
    save({{"question", "q"}});
    ADD_FAILURE() << "saved through an exclusive lock";
  } catch (const Refusal& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("FAQ のデータベースがほかのプログラムに使われています")) << e.what();
  }
  sqlite3_exec(h, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(h);
  EXPECT_TRUE(save({{"question", "q"}})["ok"]);
}

}  // namespace
}  // namespace pennoak::faq
