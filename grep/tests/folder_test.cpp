/*
 * Runs the folder search over temporary folders and pins what it lists, reports, skips and
 * remembers between runs. The fixtures build on one another: Here redirects the program's own
 * folder, Cache adds a counting OCR engine, and Many adds 300 numbered files for the threaded
 * cases. A test writes files, searches, and compares the JSON that comes back, whose hits must
 * follow the order in which grep_files lists. Progress and cancelling are shared by the whole
 * process, so a test with a second thread joins it before reading its answer. Learned speeds and
 * OCR texts pass between searches through JSON files in the redirected folder.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "common/failure.h"
#include "common/files.h"
#include "common/test_support/test_support.h"
#include "grep/grep.h"
#include "grep/progress_state.h"
#include "grep/store.h"
#include "common/app.h"

namespace pennoak::grep {
namespace {

using testing::TempDir;

// Cuts the root and the slash after it, so "/tmp/x/sub/a.md" under "/tmp/x" becomes "sub/a.md".
// Each path must lie below the root, and the root must be given without a trailing slash, or the
// first letter of the name is lost.
std::vector<std::string> rels(const std::string& root, const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.substr(root.size() + 1));
  return out;
}

// A folder's own files come before those of its subfolders, and both are in byte order, so
// capitals sort first: "A.md" before "a.md", "Sub2" before "sub". Missing from the expected list
// are the .git folder, the "~$" file, the .doc extension, the folder link, the looping link and
// the pipe.
TEST(GrepFiles, OrderAndExclusions) {
  TempDir d;
  for (const char* n : {"b.md", "A.md", "a.md", "sub/a.md", "sub/deeper/z.txt", "Sub2/x.md", ".git/x.md", "~$book.xlsx",
                        "note.TXT", "other.doc", "img.PNG", ".hidden.md"})
    d.write(n, "x");
  // A link to a folder is not followed, or the files of sub would be listed a second time under
  // link_dir. The link to a file on the next line is listed, under its own name.
  ASSERT_EQ(::symlink((d.path() + "/sub").c_str(), (d.path() + "/link_dir").c_str()), 0);
  ASSERT_EQ(::symlink((d.path() + "/b.md").c_str(), (d.path() + "/c_link.md").c_str()), 0);
  ASSERT_EQ(::symlink((d.path() + "/loop").c_str(), (d.path() + "/loop").c_str()), 0);  // a link to itself
  // The pipe has a fitting extension, so only its file type can keep it out. Opening a pipe for
  // reading normally blocks until a writer comes, which would hang the search.
  ASSERT_EQ(::mkfifo((d.path() + "/fifo.md").c_str(), 0600), 0);
  const std::vector<std::string> all = {".hidden.md", "A.md", "a.md", "b.md", "c_link.md", "img.PNG", "note.TXT",
                                        "Sub2/x.md", "sub/a.md", "sub/deeper/z.txt"};
  EXPECT_EQ(rels(d.path(), grep_files(d.path(), true, GREP_EXTS)), all);
  const std::vector<std::string> top = {".hidden.md", "A.md", "a.md", "b.md", "c_link.md", "img.PNG", "note.TXT"};
  EXPECT_EQ(rels(d.path(), grep_files(d.path(), false, GREP_EXTS)), top);
  // The extension is compared without regard to case on either side: ".TXT" finds both note.TXT
  // and z.txt.
  EXPECT_EQ(rels(d.path(), grep_files(d.path(), true, {".TXT"})), (std::vector<std::string>{"note.TXT", "sub/deeper/z.txt"}));
}

// The walk itself hears a stop: a search stopped while its files are listed ends there.
TEST(GrepFiles, StopEndsTheWalk) {
  TempDir d;
  for (int i = 0; i < 5; ++i) files::write_file(d.path() + "/f" + std::to_string(i) + ".txt", "x");
  int asked = 0;
  // The first question is answered with false and the second with true. The count must then stay
  // at 2, which shows that the walk asks nothing more once it has been told to stop.
  EXPECT_THROW(grep_files(d.path(), true, GREP_EXTS, nullptr, [&] { return ++asked == 2; }), SearchStopped);
  EXPECT_EQ(asked, 2);
}

// A folder that cannot be listed is passed over in a recursive walk, even when it is the root, but
// is an error when only that one folder was asked for.
TEST(GrepFiles, UnlistableFolder) {
  EXPECT_TRUE(grep_files("/nonexistent/folder", true, GREP_EXTS).empty());
  EXPECT_THROW(grep_files("/nonexistent/folder", false, GREP_EXTS), FsError);
}

// The executable's folder points at a temporary folder, so the search files land there.
class Here : public ::testing::Test {
 protected:
  // The old folders are saved before they are replaced, and TearDown puts them back. Without that,
  // later tests in the process would keep using a temporary folder that is already gone.
  void SetUp() override {
    saved_ = app::folders();
    app::set_folders({here_.path(), testing::build_dir() + "/_internal", "pennoak", here_.path() + "/pennoak"});
  }
  void TearDown() override { app::set_folders(saved_); }
  std::string here(const std::string& name) const { return here_.path() + "/" + name; }
  // The program's own files go to here_ and the searched documents to docs_, so a cache or speed
  // file written by a search never turns up among the files being counted.
  TempDir here_, docs_;
  app::Folders saved_;
};

json search(const std::string& folder, const std::string& pattern, GrepOptions o = {}) {
  return grep_folder(folder, pattern, o);
}

std::vector<std::string> skipped(const json& r) { return r["skipped"].get<std::vector<std::string>>(); }

class Folder : public Here {};

// Files that make a backtracking engine run for minutes: each is skipped with a reason, and
// the other files are still searched.
TEST_F(Folder, ARunawayExpressionSkipsItsFileOnly) {
  // Many lines that each backtrack heavily, so the time has to be summed over the file. The other
  // case is one line of a million a's without a b, where "a.*a.*b" tries the possible splits in
  // vain.
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += "aaaaaaaaaaaaaaaaaaaab\n";
  const struct {
    std::string text, pattern, skip;
    std::size_t hits;  // in z.md
  } cases[] = {
      {std::string(1'000'000, 'a'), "a.*a.*b", "hostile.md（正規表現の照合に時間がかかりすぎる）", 1},
      {lines, "(a+)+$", "hostile.md（正規表現の照合に時間がかかりすぎる）", 0},
  };
  for (const auto& c : cases) {
    docs_.write("hostile.md", c.text);
    docs_.write("z.md", "aab\n");
    GrepOptions o;
    o.regex = true;
    // A short limit per file keeps the test quick, since both hostile files are meant to use it
    // up.
    o.match_seconds = 0.3;
    const json r = search(docs_.path(), c.pattern, o);
    ASSERT_EQ(skipped(r).size(), 1u) << c.pattern << r.dump();
    EXPECT_TRUE(skipped(r)[0].starts_with(c.skip)) << skipped(r)[0];
    // The z.md line "aab" fits "a.*a.*b" and gives one hit. It gives none for "(a+)+$", because
    // its run of a's does not reach the end of the line.
    EXPECT_EQ(r["hits"].size(), c.hits) << c.pattern;
  }
}

// A stop reaches a match that runs inside one file.
TEST_F(Folder, StopEndsAMatchInsideAFile) {
  std::string lines;
  for (int i = 0; i < 20000; ++i) lines += "aaaaaaaaaaaaaaaaaaaab\n";
  docs_.write("hostile.md", lines);
  GrepOptions o;
  o.regex = true;
  // Ten minutes, so that the time limit cannot be what ends the match. Only the cancel can end it
  // before then.
  o.match_seconds = 600;
  json r;
  // The wait for the running flag matters: a cancel reaches only searches already running, so one
  // sent too early would be lost. The thread writes r, which is therefore read only after the
  // join.
  std::thread t([&] { r = search(docs_.path(), "(a+)+$", o); });
  while (!grep_progress_snapshot().running) std::this_thread::yield();
  EXPECT_TRUE(grep_cancel());
  t.join();
  EXPECT_TRUE(r["stopped"].get<bool>()) << r.dump();
  // The file in which the stop fell is not reported as skipped; the stopped flag alone tells of
  // it.
  EXPECT_TRUE(skipped(r).empty()) << r.dump();
}

// The search run by an ordinary user, for what only root could read anyway.
json search_as_user(const std::string& folder, const std::string& pattern) {
  // Root passes over permission bits, so the search has to run as somebody else. Its result comes
  // back as text, which is why it is dumped inside the call and parsed outside.
  return json::parse(testing::as_other_user([&] { return grep_folder(folder, pattern, {}).dump(); }));
}

TEST_F(Folder, UnreadableFoldersAndFilesSaySo) {
  // The other user needs read and execute permission on the folder itself to list it and to enter
  // it.
  ASSERT_EQ(::chmod(docs_.path().c_str(), 0755), 0);
  docs_.write("ok.md", "find\n");
  docs_.write("shut/a.md", "find\n");
  // One closed file for each kind of reader: text, image, PDF and workbook. All four must give the
  // same permission reason, not a complaint about a damaged document.
  for (const char* n : {"no.md", "no.png", "no.pdf", "no.xlsx"}) {
    docs_.write(n, "find\n");
    ASSERT_EQ(::chmod((docs_.path() + "/" + n).c_str(), 0), 0);
  }
  ASSERT_EQ(::chmod((docs_.path() + "/ok.md").c_str(), 0644), 0);
  // A link into the closed folder says so; a link that leads nowhere is passed over.
  ASSERT_EQ(::symlink("shut/a.md", (docs_.path() + "/to_shut.md").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere.md", (docs_.path() + "/gone.md").c_str()), 0);
  // Closed last, after a.md has been written into it. From here on the folder cannot be listed,
  // and the link to_shut.md cannot be resolved by the other user.
  ASSERT_EQ(::chmod((docs_.path() + "/shut").c_str(), 0), 0);
  const json r = search_as_user(docs_.path(), "find");
  // The closed folder comes first although "shut" sorts after "no.md": folders that fail are noted
  // during the walk, before any file is searched. The files follow in list order, and gone.md does
  // not appear at all.
  EXPECT_EQ(skipped(r), (std::vector<std::string>{"shut/（フォルダを開けない: 権限がない）",
                                                  "no.md（ファイルを読めない: 権限がない）",
                                                  "no.pdf（ファイルを読めない: 権限がない）",
                                                  "no.png（ファイルを読めない: 権限がない）",
                                                  "no.xlsx（ファイルを読めない: 権限がない）",
                                                  "to_shut.md（ファイルを読めない: 権限がない）"}))
      << r.dump();
  EXPECT_EQ(r["files"], 1);
  // Opened again so that the temporary folder can be emptied even when the tests do not run as
  // root.
  ASSERT_EQ(::chmod((docs_.path() + "/shut").c_str(), 0700), 0);
}

// A hit in a file whose name is not UTF-8 carries a path that opens that very file.
TEST_F(Folder, ANameThatIsNotUtf8TravelsAsAFileUrl) {
  // The byte E9 followed by a dot is not valid UTF-8 and cannot stand in JSON as it is. The path
  // keeps it as "%E9" and so still names the file, while the display name gets U+FFFD in its place
  // and cannot be turned back.
  docs_.write("caf\xE9.md", "find\n");
  const json r = search(docs_.path(), "find");
  ASSERT_EQ(r["hits"].size(), 1u);
  EXPECT_EQ(r["hits"][0]["path"], "file://" + docs_.path() + "/caf%E9.md");
  EXPECT_EQ(r["hits"][0]["name"], "caf\xEF\xBF\xBD.md");
}

TEST_F(Folder, TextHitsAndTheirFields) {
  docs_.write("a.md", "first\n\xF0\x9F\x98\x80 find me\r\nno\nfind\n");
  // The literal is split after the byte order mark because the "f" of "find" is a hex digit and
  // would otherwise be read as part of the escape "\xBF".
  docs_.write("sub/b.txt", "\xEF\xBB\xBF" "find at start");
  const json r = search(docs_.path(), "FIND");
  ASSERT_TRUE(r["ok"]) << r.dump();
  EXPECT_EQ(r["files"], 2);
  EXPECT_EQ(r["matched_files"], 2);
  ASSERT_EQ(r["hits"].size(), 3u);
  const json& h = r["hits"][0];
  // Columns count UTF-16 units from zero, with the end exclusive: the emoji takes two units and
  // the space one, so "find" runs from 3 to 7. The carriage return is not part of the reported
  // text.
  EXPECT_EQ(h.dump(), json({{"path", docs_.path() + "/a.md"}, {"name", "a.md"}, {"rel", "a.md"}, {"line", 2},
                            {"cols", json::array({json::array({3, 7})})}, {"text", "\xF0\x9F\x98\x80 find me"}})
                          .dump());
  EXPECT_EQ(r["hits"][2]["rel"], "sub/b.txt");
  EXPECT_EQ(r["hits"][2]["cols"].dump(), "[[0,4]]");  // the mark is not part of the line
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(r["folder"], docs_.path());
  // These members are present in a finished search even when they are empty or zero, so a reader
  // of the result need not test for them.
  for (const char* key : {"ok", "folder", "hits", "files", "matched_files", "skipped", "truncated", "ocr_new", "exts"})
    EXPECT_TRUE(r.contains(key)) << key;
}

TEST_F(Folder, EncodingsAreDecodedBeforeMatching) {
  docs_.write("sjis.txt", "\x93\xfa\x96\x7b\x8c\xea\x82\xcc\x95\xb6\n");  // 日本語の文 in code page 932
  // The mark FF FE says little endian, so the pair E5 65 is U+65E5 and 2C 67 is U+672C.
  docs_.write("le.txt", std::string("\xFF\xFE\xE5\x65\x2C\x67", 6));          // 日本 in UTF-16
  const json r = search(docs_.path(), "日本");
  EXPECT_EQ(r["files"], 2);
  ASSERT_EQ(r["hits"].size(), 2u) << r.dump();
  // le.txt sorts before sjis.txt, so the UTF-16 text comes first. Both hits come back as UTF-8,
  // whatever the encoding of the file.
  EXPECT_EQ(r["hits"][0]["text"], "日本");
  EXPECT_EQ(r["hits"][1]["text"], "日本語の文");
}

TEST_F(Folder, SkipReasons) {
  // Four bytes are replaced by four, so the size stays exactly at the limit and the file still
  // holds a line to find. The limit itself is allowed; over.txt is one byte longer and is refused.
  std::string at_limit(GREP_MAX_BYTES, 'x');
  at_limit.replace(0, 4, "hit\n");
  docs_.write("exact.txt", at_limit);
  docs_.write("over.txt", at_limit + "x");
  // The length 10 is given because the bytes include a zero, at which a plain C string would end.
  // The word "hit" is in there too, so a hit would show that the file had been read as text after
  // all.
  docs_.write("binary.txt", std::string("\x01\x02\x03\x00\x04hit\xff\xfe", 10) + std::string(101, '\x05'));
  docs_.write("book.xlsx", "not a workbook hit");
  docs_.write("paper.pdf", "%PDF-1.4 broken hit");
  docs_.write("empty.md", "");
  const json r = search(docs_.path(), "hit");
  // An empty file counts as searched. The six files divide into two searched and four skipped.
  EXPECT_EQ(r["files"], 2) << r.dump();  // exact.txt and empty.md
  ASSERT_EQ(r["hits"].size(), 1u);
  EXPECT_EQ(r["hits"][0]["rel"], "exact.txt");
  const auto s = skipped(r);
  ASSERT_EQ(s.size(), 4u) << r.dump();
  EXPECT_EQ(s[0], "binary.txt（テキストとして読めない）");
  // Only the start is compared, as the rest of the reason is the detail given for the failed
  // workbook. The same holds for the PDF below.
  EXPECT_TRUE(s[1].starts_with("book.xlsx（Excel として読めない: ")) << s[1];
  EXPECT_EQ(s[2], "over.txt（大きすぎる）");
  EXPECT_TRUE(s[3].starts_with("paper.pdf（PDF として読めない: ")) << s[3];
}

// A PDF with one line of Helvetica text on each page.
std::string text_pdf(const std::vector<std::string>& lines) {
  // Objects 1 to 3 are the catalog, the page tree and the font. The page tree stays blank until
  // the pages are numbered, because it has to list them.
  std::vector<std::string> objs = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                   "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (const auto& line : lines) {
    // Each line adds two objects, a page and then its content. PDF numbers objects from 1, so with
    // three objects present the first page is 4 and its content 5; the next pair is 6 and 7.
    const std::size_t page = objs.size() + 1;
    kids += fmt::format("{} 0 R ", page);
    objs.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /Font << /F1 3 0 R >> >>"
                               " /Contents {} 0 R >>",
                               page + 1));
    // The line goes into a PDF string in parentheses without escaping, so it must be plain text
    // with no parentheses or backslashes.
    const std::string body = "BT /F1 12 Tf 10 100 Td (" + line + ") Tj ET";
    objs.push_back(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", body.size(), body));
  }
  // For three lines this gives "4 0 R 6 0 R 8 0 R " and a count of 3.
  objs[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, lines.size());
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < objs.size(); ++i) {
    // The offset is taken before the object is appended, since the cross-reference table must
    // point at the first byte of "N 0 obj".
    at.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objs[i]);
  }
  const std::size_t xref = out.size();
  // The table has one entry more than there are objects, because entry 0 heads the free list.
  // Entries must be exactly 20 bytes long, hence the ten padded digits and the space before the
  // line feed.
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objs.size() + 1);
  for (std::size_t a : at) out += fmt::format("{:010} 00000 n \n", a);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objs.size() + 1, xref);
  return out;
}

// A PDF's pages are read one by one, each after asking the search's stop: a stop ends the
// reading between pages instead of after the whole document.
// LeakSanitizer (clang 14) crashes in its own tracer at exit, reading the thread-local storage
// of a library the component loader opened (poppler, through pdf2md); the test passes under
// AddressSanitizer without the leak check. Can go when the sanitizer build's clang is newer.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PENNOAK_LEAK_TRACER_CRASHES_ON_DLOPENED_TLS 1
#endif
#endif

TEST_F(Folder, StopIsHeardBetweenAPdfsPages) {
#ifdef PENNOAK_LEAK_TRACER_CRASHES_ON_DLOPENED_TLS
  GTEST_SKIP() << "leak check of a process that loaded poppler through dlopen";
#endif
  const std::string path = docs_.write("three.pdf", text_pdf({"first page text", "second page needle", "third page text"}));
  Pattern p("needle", false, false);
  Matcher m(p);
  std::string note;
  const auto found = grep_pdf(path, m, 10, note, [] { return false; });
  ASSERT_EQ(found.size(), 1u);
  // Pages count from 1, so the needle on the middle page is reported as page 2.
  EXPECT_EQ(found[0].page, 2);
  // The answer false to the first question lets page one be read; true to the second ends the
  // reading before page two.
  int asked = 0;
  EXPECT_THROW(grep_pdf(path, m, 10, note, [&] { return ++asked > 1; }), SearchStopped);
  EXPECT_EQ(asked, 2);  // the second page was never read
}

// Here a single line is enough: 40 a's can be divided among the nested repeats in about 2^39 ways,
// and the final b makes each of them fail. The time limit is left at its default. In b.txt the a's
// reach the end of the line, so it matches at once.
TEST_F(Folder, RunawayRegexSkipsTheFileAndGoesOn) {
  docs_.write("a.txt", std::string(40, 'a') + "b\n");
  docs_.write("b.txt", "aaa\n");
  GrepOptions o;
  o.regex = true;
  const json r = search(docs_.path(), "(a+)+$", o);
  ASSERT_EQ(skipped(r).size(), 1u) << r.dump();
  EXPECT_EQ(skipped(r)[0], "a.txt（正規表現の照合に時間がかかりすぎる）");
  ASSERT_EQ(r["hits"].size(), 1u);
  EXPECT_EQ(r["hits"][0]["rel"], "b.txt");
}

// Three hits from a.md and one from b.md make the limit of 4. The file in which the limit falls
// still counts as searched and as matched.
TEST_F(Folder, HitLimitStopsInTheMiddleOfAFile) {
  docs_.write("a.md", "x\nx\nx\n");
  docs_.write("b.md", "x\nx\nx\n");
  docs_.write("c.md", "x\n");
  GrepOptions o;
  o.max_hits = 4;
  const json r = search(docs_.path(), "x", o);
  EXPECT_EQ(r["hits"].size(), 4u);
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["matched_files"], 2);
  EXPECT_EQ(r["files"], 2);  // c.md is never started
  EXPECT_EQ(grep_progress_snapshot().done, 2u);
  EXPECT_FALSE(grep_progress_snapshot().running);
}

// Bad input is answered with a message in the result, not with an exception. The first comparison
// takes the whole object, so a refusal holds nothing but "ok" and "message".
TEST_F(Folder, EarlyRefusals) {
  EXPECT_EQ(search("", "x").dump(), json({{"ok", false}, {"message", "フォルダが見つかりません: "}}).dump());
  EXPECT_EQ(search(docs_.path() + "/none", "x")["message"], "フォルダが見つかりません: " + docs_.path() + "/none");
  EXPECT_EQ(search(docs_.path(), "")["message"], "探す文字が空です");
  GrepOptions o;
  o.regex = true;
  EXPECT_TRUE(search(docs_.path(), "(", o)["message"].get<std::string>().starts_with("正規表現の書き方が正しくありません: "));
}

TEST_F(Folder, EstimateAndLearning) {
  for (int i = 0; i < 10; ++i) docs_.write("t" + std::to_string(i) + ".md", "x");
  docs_.write("a.xlsx", "x");
  docs_.write("b.xlsm", "x");
  for (const char* n : {"p.png", "q.jpg", "r.tiff"}) docs_.write(n, "x");
  // With the built-in speeds, 10 texts at 0.01 s, 2 workbooks at 0.4 s and 3 new images at 4.0 s
  // make 0.1 + 0.8 + 12 = 12.9. The contents are no real workbooks or images, so the kind comes
  // from the name. Kinds without files are left out.
  const json e = grep_estimate(docs_.path(), true, GREP_EXTS);
  EXPECT_EQ(e.dump(), json::parse(R"({"ok":true,"files":15,"seconds":12.9,"kinds":[
      {"kind":"text","label":"テキスト","n":10},{"kind":"book","label":"Excel","n":2},
      {"kind":"img_new","label":"画像（初めて読む）","n":3}]})").dump());

  Spent spent;
  spent.seconds[static_cast<int>(Kind::img_new)] = 24;
  spent.files[static_cast<int>(Kind::img_new)] = 3;
  grep_speed_save(spent);
  const SpeedTable t = grep_speed_load();
  EXPECT_DOUBLE_EQ(t[static_cast<int>(Kind::img_new)], 4.923077);  // (4.0 × 10 + 24) / 13
  // No PDF was among the files spent, so its speed keeps the built-in value.
  EXPECT_DOUBLE_EQ(t[static_cast<int>(Kind::pdf)], 0.4);
  // The built-in speeds count as if learned from 10 files. That weight is stored beside them and
  // grows only for the kind that was measured, here from 10 to 13.
  EXPECT_EQ(files::read_file(here("grep_speed.json")),
            "{\n \"text\": 0.01,\n \"book\": 0.4,\n \"pdf\": 0.4,\n \"img_new\": 4.923077,\n \"img_cached\": 0.01,\n"
            " \"files\": {\n  \"text\": 10,\n  \"book\": 10,\n  \"pdf\": 10,\n  \"img_new\": 13,\n  \"img_cached\": 10\n }\n}\n");
  EXPECT_FALSE(files::exists(here("grep_speed.json.new")));
}

// One search of one slow file hardly moves the table; a search of many files teaches it.
TEST_F(Folder, EstimateStaysNearTheRealTime) {
  const int text = static_cast<int>(Kind::text);
  Spent slow;
  slow.seconds[text] = 23;
  slow.files[text] = 1;
  grep_speed_save(slow);
  // A plain average would give (0.01 × 10 + 23) / 11, about 2.1 s for each text. The bound allows
  // 0.02, so one slow file may at most double the value.
  EXPECT_LE(grep_speed_load()[text] * 50000, 50000 * 0.01 * 2);
  Spent many;
  many.seconds[text] = 5.5;
  many.files[text] = 50000;
  grep_speed_save(many);
  // The 50000 files took 0.00011 s each and far outweigh the little learned before. The estimate
  // must land between 2.75 and 11 s, so the value has to be free to fall a long way in one save.
  const double estimate = grep_speed_load()[text] * 50000;
  EXPECT_GT(estimate, 5.5 / 2);
  EXPECT_LT(estimate, 5.5 * 2);
}

TEST_F(Folder, SpeedFileMembersAreCheckedOneByOne) {
  // Negative numbers, strings and booleans are refused and leave the built-in 0.4 in place, but
  // zero is a valid speed. A bad member does not spoil the others, and a file that is not an
  // object gives the built-in table.
  const std::pair<const char*, double> cases[] = {
      {R"({"pdf": -1, "book": "0.9", "other": 3, "text": 0.5})", 0.4},
      {R"({"pdf": true})", 0.4},
      {R"([1, 2])", 0.4},
      {"{broken", 0.4},
      {R"({"pdf": 0})", 0.0},
  };
  for (const auto& [body, pdf] : cases) {
    files::write_file(here("grep_speed.json"), body);
    const SpeedTable t = grep_speed_load();
    EXPECT_DOUBLE_EQ(t[static_cast<int>(Kind::pdf)], pdf) << body;
    EXPECT_DOUBLE_EQ(t[static_cast<int>(Kind::book)], 0.4) << body;
  }
  files::write_file(here("grep_speed.json"), R"({"text": 0.5})");
  EXPECT_DOUBLE_EQ(grep_speed_load()[0], 0.5);
}

TEST(Progress, RemainingTimeScalesWithTheSpeedSoFar) {
  EXPECT_EQ(grep_progress_record(Progress{}, 0).dump(), R"({"running":false})");
  struct Case {
    double est_total, est_done, elapsed, rest;
  } cases[] = {
      {10, 0.4, 5, 9.6},   // too little done to judge: the table as it stands
      {10, 0.5, 5, 9.5},
      {10, 1.0, 2, 18.0},  // twice as slow as the table
      {10, 12, 3, 0.0},
  };
  // Once enough is done, the rest is scaled by elapsed time over estimated time done: (10 − 1) × 2
  // / 1 = 18. At 0.5 done after 5 s the same sum would give 95, so the plain difference 9.5 is
  // used. Work beyond the estimate gives 0, never a negative time.
  for (const auto& c : cases) {
    // The search starts at 100 on the clock and is asked about at 100 + elapsed, so only the
    // difference between the two may matter.
    const json r = grep_progress_record(Progress{true, true, 3, 9, 100, c.est_total, c.est_done}, 100 + c.elapsed);
    EXPECT_DOUBLE_EQ(r["rest"].get<double>(), c.rest) << c.est_done;
    EXPECT_DOUBLE_EQ(r["elapsed"].get<double>(), c.elapsed);
    EXPECT_EQ(r["done"], 3);
    EXPECT_EQ(r["total"], 9);
  }
}

// Two searches at once: the record shows the later one, the earlier one's end does not mark
// the later one done, and a cancel reaches every search running at the time, none after.
TEST(Progress, OverlappingSearchesKeepTheirOwnRecordAndCancel) {
  const ProgressTicket first = progress_start(6, 6);
  const ProgressTicket second = progress_start(2, 2);
  progress_file_done(first, 1);
  EXPECT_EQ(grep_progress_snapshot().done, 0u);
  EXPECT_EQ(grep_progress_snapshot().total, 2u);
  // The record belongs to the search started last, so it now says that nothing runs although the
  // first search still does. Cancelling must therefore go by the tickets and not by this record.
  progress_end(second);
  EXPECT_FALSE(grep_progress_snapshot().running);
  EXPECT_TRUE(grep_cancel());  // the first still runs
  EXPECT_TRUE(cancel_requested(first));
  const ProgressTicket third = progress_start(1, 1);
  EXPECT_FALSE(cancel_requested(third));
  progress_end(first);
  EXPECT_TRUE(grep_progress_snapshot().running);  // the third's record
  progress_end(third);
  // With all three tickets ended there is nothing to cancel, and no running search is left behind
  // for the tests that follow.
  EXPECT_FALSE(grep_cancel());
}

// An OCR engine that counts its readings and answers with a fixed text per file name.
class CountingOcr final : public ocr_win::Adapter {
 public:
  // Atomic because a reading can run on another thread while the test looks at the count, and
  // mutable because image_to_text is const.
  mutable std::atomic<int> reads{0};
  bool usable = true;
  std::vector<std::string> languages() const override { return {"ja"}; }
  std::optional<std::string> japanese_tag() const override { return "ja"; }
  std::optional<std::string> english_tag() const override { return std::nullopt; }
  bool available() const override { return usable; }
  std::string unavailable_reason() const override { return usable ? "" : "no"; }
  std::string state() const override { return ""; }
  int max_dimension() const override { return 1000; }
  bool english_enabled() const override { return false; }
  double image_scale() const override { return 1.0; }
  std::function<void()> on_read;  // runs while an image is being read
  std::string image_to_text(const std::string& path, const std::optional<std::string>&, double) const override {
    // Counted before the hook runs, so a test can see that a reading has begun while the hook
    // still holds it up.
    ++reads;
    if (on_read) on_read();
    if (files::file_name(path) == "bad.png") throw Refusal("画像として読めません");
    // The blanks in front and the line feed at the end are there to be trimmed. The words "find
    // me" stand on the second line, which is the line number the hits report.
    return "  請求書 " + files::file_name(path) + "\nfind me\n";
  }
  ocr_win::Last last() const override { return {}; }
};

class Cache : public Here {
 protected:
  GrepOptions opts() {
    GrepOptions o;
    // The options carry only a pointer; the engine belongs to the fixture and must outlive every
    // reading started with them.
    o.ocr_import = [this] { return &ocr_; };
    return o;
  }
  CountingOcr ocr_;
};

void set_mtime(const std::string& path, long seconds) {
  // utimes takes the access time first and the modification time second; both are set to the same
  // whole second.
  timeval tv[2] = {{seconds, 0}, {seconds, 0}};
  ::utimes(path.c_str(), tv);
}

// A stop ends the wait for an image being read; the reading left running makes the next
// search's image a skip at once instead of a second wait on the busy engine.
TEST_F(Cache, StopEndsTheWaitForAnImage) {
  docs_.write("a.png", "one");
  std::atomic<bool> release{false}, done{false};
  // Runs on the reading thread and holds it until the test lets go. The loop gives up after 6000 ×
  // 10 ms, one minute, so a failing test cannot hang for good.
  ocr_.on_read = [&] {
    for (int i = 0; i < 6000 && !release; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));  // hang guard
    done = true;
  };
  GrepOcr o("", [this] { return &ocr_; });
  bool stop = false;
  // Becomes true only once the reading has begun. A stop before that would leave no reading
  // running, and the second half of the test would have nothing to find busy.
  o.set_stop([&] { return stop = ocr_.reads > 0; });
  EXPECT_THROW(o.raw_text(docs_.path() + "/a.png"), SearchStopped);
  // Cleared so that the next call is refused because the engine is busy and not because of the old
  // stop.
  o.set_stop({});
  try {
    o.raw_text(docs_.path() + "/a.png");
    ADD_FAILURE() << "read while busy";
  } catch (const Refusal& e) {
    EXPECT_EQ(std::string(e.what()), "前の画像の文字認識がまだ終わっていない");
  }
  // Still one reading: the refused call never reached the engine.
  EXPECT_EQ(ocr_.reads, 1);
  release = true;
  while (!done) std::this_thread::yield();  // the reading ends before the test's engine goes
  EXPECT_TRUE(stop);
}

TEST_F(Cache, SecondSearchReadsNoImage) {
  const std::string a = docs_.write("a.png", "one"), b = docs_.write("b.png", "two");
  const json first = search(docs_.path(), "find", opts());
  EXPECT_EQ(first["ocr_new"], 2);
  ASSERT_EQ(first["hits"].size(), 2u);
  EXPECT_EQ(first["hits"][0].dump(), json({{"path", a}, {"name", "a.png"}, {"rel", "a.png"}, {"line", 2}, {"ocr", true},
                                           {"cell", "OCR 2"}, {"cols", json::array({json::array({0, 4})})}, {"text", "find me"}})
                                         .dump());
  const json second = search(docs_.path(), "find", opts());
  EXPECT_EQ(second["ocr_new"], 0);
  EXPECT_EQ(second["hits"].size(), 2u);
  EXPECT_EQ(ocr_.reads, 2);
  // Only images are in the folder and both are in the cache, so the cached kind is the first and
  // only entry.
  EXPECT_EQ(grep_estimate(docs_.path(), true, GREP_EXTS)["kinds"][0]["kind"], "img_cached");
  // The cache keeps the trimmed raw text under the absolute path.
  const json cache = read_json_object(here("grep_ocr_cache.json"));
  EXPECT_EQ(cache[a]["text"], "請求書 a.png\nfind me");
  EXPECT_EQ(cache[a]["size"], 3);

  // One image keeps its size and gets another time, the other gets another size: six bytes instead
  // of three. Either change makes the stored text stale, so the next search reads both again.
  set_mtime(a, 1000000000);  // touched
  files::write_file(b, "longer");  // replaced by another of a different size
  EXPECT_EQ(grep_estimate(docs_.path(), true, GREP_EXTS)["kinds"][0]["n"], 2);
  EXPECT_EQ(search(docs_.path(), "find", opts())["ocr_new"], 2);
}

TEST_F(Cache, DictionaryAppliesWithoutReadingAgain) {
  docs_.write("a.png", "one");
  // Fills the cache; the pattern is of no matter. The cache holds the text as the engine gave it,
  // which is why a dictionary written afterwards can still change what is found without a new
  // reading.
  search(docs_.path(), "x", opts());
  files::write_file(here("ocr_fix.csv"), "誤読,正しい\r\n請求書,御請求書\r\n");
  const json r = search(docs_.path(), "御請求", opts());
  EXPECT_EQ(r["hits"].size(), 1u);
  EXPECT_EQ(r["ocr_new"], 0);
  EXPECT_EQ(ocr_.reads, 1);
}

TEST_F(Cache, UnusableOcrSkipsOnlyImagesWithoutText) {
  docs_.write("a.png", "one");
  search(docs_.path(), "x", opts());
  docs_.write("b.png", "two");
  docs_.write("bad.png", "three");
  ocr_.usable = false;
  const json r = search(docs_.path(), "find", opts());
  EXPECT_EQ(r["hits"].size(), 1u);
  // The image a.png is still searched, from its cached text. The other two have none and need the
  // engine, so bad.png is refused for the same reason as b.png and not for its content.
  EXPECT_EQ(skipped(r), (std::vector<std::string>{"b.png（この PC では文字認識が使えない）", "bad.png（この PC では文字認識が使えない）"}));
  ocr_.usable = true;
  const json again = search(docs_.path(), "find", opts());
  // With the engine back, b.png is read, and bad.png now shows the engine's own complaint. A skip
  // for want of an engine is therefore not remembered.
  ASSERT_EQ(skipped(again).size(), 1u);
  EXPECT_EQ(skipped(again)[0], "bad.png（文字認識できない: 画像として読めません）");
  EXPECT_EQ(again["files"], 2);
}

TEST_F(Cache, DamagedCacheFilesCountAsEmpty) {
  const std::string a = docs_.write("a.png", "one");
  for (const char* body : {"{not json", "[1,2,3]", "{\"x\": 1}", ""}) {
    files::write_file(here("grep_ocr_cache.json"), body);
    // A new object for each body, so that the answer comes from the file just written and not from
    // a cache loaded earlier.
    GrepOcr o("", [this] { return &ocr_; });
    EXPECT_FALSE(o.has_cache(a)) << body;
  }
  // Entries under the right path but with the wrong shape: not an object, members missing, or the
  // size given as a string. None may count as cached, and the image is simply read again.
  const json entries[] = {json("text"), json{{"size", 3}}, json{{"size", "3"}, {"mtime", 0}}, json::array()};
  for (const json& e : entries) {
    files::write_file(here("grep_ocr_cache.json"), json{{a, e}}.dump());
    GrepOcr o("", [this] { return &ocr_; });
    EXPECT_FALSE(o.has_cache(a)) << e.dump();
    EXPECT_EQ(o.raw_text(a), "請求書 a.png\nfind me");
  }
}

TEST_F(Cache, KeysAreAbsoluteAndKeepLetterCase) {
  const std::string a = docs_.write("A.png", "one");
  docs_.write("a.png", "other");
  docs_.write("sub/x.md", "");
  GrepOcr o("", [this] { return &ocr_; });
  o.raw_text(a);
  // The path is tidied before it is looked up, so a detour through "./sub/.." finds the same
  // entry. Letter case is kept: A.png and a.png are different files here.
  EXPECT_TRUE(o.has_cache(docs_.path() + "/./sub/../A.png"));
  EXPECT_FALSE(o.has_cache(docs_.path() + "/a.png"));
}

TEST_F(Cache, TwoSavesKeepBothEntries) {
  const std::string a = docs_.write("a.png", "one"), b = docs_.write("b.png", "two");
  GrepOcr first("", [this] { return &ocr_; }), second("", [this] { return &ocr_; });
  // Both objects load the cache while it is still empty. The second save must therefore merge with
  // what the file holds by then; writing only what it loaded and read itself would drop the entry
  // of a.png.
  first.load();
  second.load();
  first.raw_text(a);
  second.raw_text(b);
  first.save();
  second.save();
  GrepOcr after("", [this] { return &ocr_; });
  EXPECT_TRUE(after.has_cache(a));
  EXPECT_TRUE(after.has_cache(b));
}

TEST_F(Cache, AFailedSaveLeavesTheOldFile) {
  const std::string a = docs_.write("a.png", "one");
  files::write_file(here("grep_ocr_cache.json"), "{}");
  // A directory in the place of the ".new" file makes the write fail even for root. The save must
  // swallow that, as an exception would fail the test, and must leave the old file untouched.
  ASSERT_EQ(::mkdir(here("grep_ocr_cache.json.new").c_str(), 0700), 0);  // cannot be replaced by a file
  GrepOcr o("", [this] { return &ocr_; });
  o.raw_text(a);
  o.save();
  EXPECT_EQ(files::read_file(here("grep_ocr_cache.json")), "{}");
}

TEST_F(Cache, OpeningAHitShowsTheCorrectedTextWithTheNote) {
  const std::string a = docs_.write("scan.png", "\x89PNG\r\n\x1A\n...");
  files::write_file(here("ocr_fix.csv"), "誤読,正しい\r\n請求書,御請求書\r\n");
  GrepOcr o("", [this] { return &ocr_; });
  const json docs = grep_ocr_payloads(a, o);
  const std::string t = docs[0]["text"];
  EXPECT_TRUE(t.starts_with("> この画像（scan.png・PNG）を Tesseract の文字認識（OCR）で読み取ったものです。\n")) << t;
  EXPECT_NE(t.find("> Grep から開いたため、誤読辞書（ocr_fix.csv）を当ててあります。\n"), std::string::npos);
  // The dictionary is applied to the text shown, and the engine's trimmed text gets one closing
  // line feed.
  EXPECT_TRUE(t.ends_with("御請求書 scan.png\nfind me\n")) << t;
  // Opening a hit stores the text by itself; the test never calls save.
  EXPECT_TRUE(read_json_object(here("grep_ocr_cache.json")).contains(a));
}

// Several threads search a folder's files ahead of the one that takes their outcomes. The
// image "a.png" comes first and is read on the search's own thread; while it is read, the
// others can be no more than a window of files ahead, so files far down the list can be
// changed under the search meanwhile.
class Many : public Cache {
 protected:
  static constexpr int N = 300;
  void SetUp() override {
    Cache::SetUp();
    docs_.write("a.png", "image");
    for (int i = 0; i < N; ++i) {
      const std::string n = fmt::format("f{:03}.md", i);
      if (i % 10 == 9) docs_.write(n, std::string("\x01\x02\x03\x00\x04hit\xff\xfe", 10) + std::string(101, '\x05'));
      else docs_.write(n, fmt::format("hit {}\nno\nhit {}\n", i, i));
    }
  }
  std::vector<std::string> hit_rels(const json& r) {
    std::vector<std::string> out;
    for (const auto& h : r["hits"]) out.push_back(h["rel"].get<std::string>() + ":" + std::to_string(h["line"].get<int>()));
    return out;
  }
};

TEST_F(Many, OutcomesComeInListOrderWhateverTheThreadsDo) {
  // Runs after the walk has listed the files but before the search reaches numbers 250 and 260, so
  // both change between being listed and being opened.
  ocr_.on_read = [this] {
    ::unlink((docs_.path() + "/f250.md").c_str());  // vanishes
    ::unlink((docs_.path() + "/f260.md").c_str());
    ::mkfifo((docs_.path() + "/f260.md").c_str(), 0600);  // a pipe in a file's place is never read
  };
  const json r = search(docs_.path(), "hit", opts());
  std::vector<std::string> want_hits, want_skips;
  for (int i = 0; i < N; ++i) {
    const std::string n = fmt::format("f{:03}.md", i);
    if (i % 10 == 9) want_skips.push_back(n + "（テキストとして読めない）");
    else if (i == 260) want_skips.push_back(n + "（通常のファイルではない）");
    else if (i != 250) want_hits.insert(want_hits.end(), {n + ":1", n + ":3"});
  }
  EXPECT_EQ(hit_rels(r), want_hits);
  auto skips = skipped(r);
  ASSERT_EQ(skips.size(), want_skips.size() + 1) << r.dump();
  // The vanished file is looked up by name and taken out, because the wording of its reason is not
  // pinned. The remaining skips can then be compared exactly.
  const auto vanished = std::find_if(skips.begin(), skips.end(), [](const std::string& s) { return s.starts_with("f250.md（"); });
  ASSERT_NE(vanished, skips.end());
  EXPECT_EQ(vanished - skips.begin(), 25);  // after the binary f249.md, in list order
  skips.erase(vanished);
  EXPECT_EQ(skips, want_skips);
  // The image and 300 files less 30 binaries and the two changed ones: 269 searched. The image
  // holds no "hit", so one fewer matched. Progress counts skipped files as well and reaches 301.
  EXPECT_EQ(r["files"], 1 + N - 30 - 2);
  EXPECT_EQ(r["matched_files"], N - 30 - 2);
  EXPECT_EQ(r["truncated"], false);
  EXPECT_EQ(grep_progress_snapshot().done, N + 1u);
}

TEST_F(Many, TheLimitCutsInListOrder) {
  GrepOptions o = opts();
  o.max_hits = 101;
  const json r = search(docs_.path(), "hit", o);
  const auto got = hit_rels(r);
  ASSERT_EQ(got.size(), 101u);
  EXPECT_EQ(got.front(), "f000.md:1");
  EXPECT_EQ(got.back(), "f055.md:1");  // 50 text files of two hits each (5 binaries among them), then one
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["matched_files"], 51);
  EXPECT_EQ(r["files"], 52);  // the image and 51 texts: f056.md on is never taken
  EXPECT_EQ(skipped(r).size(), 5u);
  // Progress also counts the skipped files: 52 searched and 5 binaries make 57, which is the image
  // and f000 to f055.
  EXPECT_EQ(grep_progress_snapshot().done, 1 + 56u);
}

TEST_F(Many, AStopWhileOthersSearchAheadReturnsOnlyWhatWasTaken) {
  ocr_.on_read = [] { EXPECT_TRUE(grep_cancel()); };
  const json r = search(docs_.path(), "hit", opts());
  EXPECT_EQ(r["stopped"], true);
  EXPECT_EQ(r["truncated"], true);
  // The image during whose reading the cancel came still counts. Texts that other threads may
  // already have searched are dropped, since their outcomes were never taken.
  EXPECT_EQ(r["files"], 1);
  EXPECT_TRUE(r["hits"].empty()) << r.dump();
  EXPECT_EQ(r["note"], fmt::format("途中で止めました（1 / {} ファイルまで調べました）", N + 1));
  // The next search starts afresh.
  ocr_.on_read = nullptr;
  // The cancel belonged to the earlier search alone. All 270 texts are found now, with two hits
  // each.
  EXPECT_EQ(search(docs_.path(), "hit", opts())["hits"].size(), 2u * (N - 30));
}

TEST_F(Many, TwoSearchesAtOnceEachGetTheirOwnAnswer) {
  TempDir other;
  for (int i = 0; i < 100; ++i) other.write(fmt::format("g{:03}.txt", i), fmt::format("other {}\n", i));
  json a, b;
  std::thread t([&] { a = search(docs_.path(), "hit", opts()); });
  b = search(other.path(), "OTHER 4");
  t.join();
  EXPECT_EQ(a["hits"].size(), 2u * (N - 30));
  // The numbers in the texts have no leading zeros, so "other 4" fits 4 and 40 to 49: eleven
  // files. A hit from the other search's folder would show that the two had mixed.
  EXPECT_EQ(hit_rels(b), (std::vector<std::string>{"g004.txt:1", "g040.txt:1", "g041.txt:1", "g042.txt:1", "g043.txt:1",
                                                   "g044.txt:1", "g045.txt:1", "g046.txt:1", "g047.txt:1", "g048.txt:1",
                                                   "g049.txt:1"}));
}

}  // namespace
}  // namespace pennoak::grep
