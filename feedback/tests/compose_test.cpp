// Subject and body composition, the padding of environment names, local copies with their
// image limits and pruning, the draft message's bytes, the Teams shapes and the PNG encoder.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <zlib.h>

#include <filesystem>

#include "common/base64.h"
#include "common/files.h"
#include "common/user_folders.h"
#include "common/test_support/test_support.h"
#include "feedback/feedback.h"

namespace pennoak::feedback {
namespace {

class Compose : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    set_hooks({.here = tmp.path()});
  }
  void TearDown() override { reset(); }
  void ini(std::string_view text) {
    tmp.write("feedback.ini", text);
    reload_config();
  }
  testing::TempDir tmp;
};

TEST_F(Compose, Subjects) {
  setup("Pennoak", "10.35", "", {});
  reload_config();
  struct Case {
    json payload;
    std::string tmpl, subject;
  } cases[] = {
      {{{"title", "保存できない"}}, "", "[問合せ] Pennoak v10.35 保存できない"},
      {{{"kind", "  "}, {"title", "t"}}, "", "[問合せ] Pennoak v10.35 t"},
      {{{"kind", "要望"}, {"version", "v2.0"}, {"title", "a　b\nc"}}, "", "[要望] Pennoak v2.0 a b c"},
      {{{"version", "2.0"}, {"app", "X"}}, "", "[問合せ] X v2.0 （標題なし）"},
      {{{"title", "t"}, {"feature", "表"}}, "{対象機能}:{種別}", "表:問合せ"},
      {{{"title", "t"}, {"kind", 5}}, "", "[問合せ] Pennoak v10.35 t"},
  };
  for (const Case& c : cases) {
    ini(c.tmpl.empty() ? "" : "[settings]\nmail_subject = " + c.tmpl + "\n");
    EXPECT_EQ(build_subject(c.payload), c.subject) << c.payload.dump();
  }
}

TEST_F(Compose, BodyLayout) {
  setup("Pennoak", "10.35", "画面 v1.0", {});
  reload_config();
  const json env = json::array({{{"name", "PC名"}, {"value", "pc1"}}, {{"name", "OS"}, {"value", "Linux"}},
                                {{"name", "とても長い名前の環境"}, {"value", "v"}}});
  const json payload = {{"kind", "不具合"}, {"title", "落ちる"}, {"body", "手順\n1. 開く  \n\n\n"},
                        {"images", json::array({{{"name", "a.png"}}, {{"data", ""}}})}};
  EXPECT_EQ(build_body(payload, &env),
            "【対象アプリ名】Pennoak\n"
            "【バージョン　】10.35（画面 v1.0）\n"
            "【対象機能　　】\n"
            "【種別　　　　】不具合\n"
            "【標題　　　　】落ちる\n"
            "\n"
            "手順\n1. 開く\n"
            "\n"
            "【添付画像　　】2 枚\n"
            "　 1. a.png\n"
            "　 2. image.png\n"
            "\n"
            "──────────────────────────────\n"
            "＜環境＞\n"
            "　PC名　　　　 : pc1\n"
            "　OS　　　　　 : Linux\n"
            "　とても長い名前の環境 : v\n");
  reset();
  set_hooks({.here = tmp.path()});
  const std::string bare = build_body({{"body", "x"}}, &env);
  EXPECT_NE(bare.find("【バージョン　】\n"), std::string::npos) << "no version and no screen label";
  EXPECT_NE(bare.find("x\n\n───"), std::string::npos) << "no images: one empty line, then the rule";
}

TEST_F(Compose, PaddingAndEnvironment) {
  EXPECT_EQ(pad("PC名"), "PC名　　　　");
  EXPECT_EQ(pad("OS"), "OS　　　　　");
  EXPECT_EQ(pad("ユーザー名"), "ユーザー名　");
  EXPECT_EQ(pad("画面HTML"), "画面HTML　　");
  EXPECT_EQ(display_width("画面HTML") + 2 * 2, 12u);
  EXPECT_EQ(pad("とても長い名前です"), "とても長い名前です");
  setup("", "", "", {{"画面HTML", "/p.html"}, {"設定", "s"}});
  const json env = env_lines();
  std::vector<std::string> names;
  for (const json& e : env) names.push_back(e["name"]);
  ASSERT_GE(names.size(), 4u);
  EXPECT_EQ(names.front(), "PC名");
  EXPECT_EQ(names.back(), "日時");
  EXPECT_EQ(names[names.size() - 3], "画面HTML");
}

TEST_F(Compose, HostileBodyText) {
  const json payload = {{"title", "t"}, {"body", std::string("a\0b\xED\xA0\x80z", 7)}};
  const std::string body = build_body(payload);
  EXPECT_NE(body.find("a\xEF\xBF\xBD" "b\xEF\xBF\xBD"), std::string::npos);
  EXPECT_NO_THROW((void)json(body).dump());
}

// ---- local copies ----

json image(const std::string& name, std::size_t size, const std::string& mime = "") {
  json im = {{"name", name}, {"data", base64::encode(std::string(size, 'x'))}};
  if (!mime.empty()) im["mime"] = mime;
  return im;
}

TEST_F(Compose, ImageLimits) {
  ini("[settings]\nsave_dir = " + tmp.path() + "/copies\n");
  const auto cfg = load_config(false);
  const std::size_t MiB = 1024 * 1024;
  Stored s = store(*cfg, {{"images", json::array({image("a.png", 9 * MiB), image("b.png", 5 * MiB), image("c.png", 5 * MiB)})}}, "s", "b");
  ASSERT_EQ(s.files.size(), 2u);
  EXPECT_EQ(files::file_name(s.files[0].path), "02_b.png");
  EXPECT_EQ(files::file_name(s.files[1].path), "03_c.png");
  EXPECT_EQ(s.notes, std::vector<std::string>{"a.png は大きすぎるので外しました"});

  s = store(*cfg, {{"images", json::array({image("a.png", 8 * MiB), image("b.png", 8 * MiB), image("c.png", 8 * MiB),
                                           image("d.png", 1)})}}, "s", "b");
  EXPECT_EQ(s.files.size(), 2u);
  EXPECT_EQ(s.notes, std::vector<std::string>{"c.png 以降は合計が大きすぎるので外しました"});

  s = store(*cfg, {{"kind", "要 望/x"}, {"images", json::array({image("a/b:c.png", 3), {{"data", "%%%"}}, image("e.png", 0),
                                                                 {{"name", "p.JPG"}, {"data", "eHh4"}},
                                                                 {{"data", "data:image/gif;base64,eHh4"}}})}},
            "件名", "本文\n二行目");
  ASSERT_EQ(s.files.size(), 3u);
  EXPECT_EQ(files::file_name(s.files[0].path), "01_a_b_c.png");
  EXPECT_EQ(s.files[1].mime, "image/jpeg");
  EXPECT_EQ(s.files[2].mime, "image/gif");
  EXPECT_EQ(files::file_name(s.files[2].path), "05_image.png");
  EXPECT_EQ(s.notes, std::vector<std::string>{"画像 2 を読み取れませんでした"});
  EXPECT_TRUE(files::file_name(s.folder).ends_with("_要望x"));
  EXPECT_EQ(files::read_file(s.folder + "/本文.txt"), "件名\r\n\r\n本文\r\n二行目");
}

TEST_F(Compose, CopyFolderThatCannotBeWritten) {
  // A file where a folder should be stops even root.
  const std::string file = tmp.write("plain", "x");
  ini("[settings]\nsave_dir = " + file + "/sub\n");
  const Stored s = store(*load_config(false), {{"images", json::array({image("a.png", 3)})}}, "s", "b");
  EXPECT_EQ(s.folder, "");
  EXPECT_TRUE(s.files.empty());
  EXPECT_EQ(s.notes, std::vector<std::string>{"控えを残せませんでした"});
}

TEST_F(Compose, AFolderInTheWayOrALinkIsNotWrittenThrough) {
  const std::string root = tmp.path() + "/copies";
  ini("[settings]\nsave_dir = " + root + "\n");
  // A link where the copy folder goes (made the same second) is passed over for a folder of
  // our own, never written through.
  files::make_dirs(root);
  for (int i = 0; i < 3; ++i) {
    const std::string stamp = [] {
      char b[32];
      std::time_t t = std::time(nullptr);
      std::tm tm{};
      ::localtime_r(&t, &tm);
      std::strftime(b, sizeof b, "%Y%m%d_%H%M%S", &tm);
      return std::string(b);
    }();
    const std::string target = tmp.path() + "/elsewhere";
    files::make_dirs(target);
    std::filesystem::create_directory_symlink(target, root + "/" + stamp + "_問合せ");
    const Stored s = store(*load_config(false), json::object(), "s", "b");
    std::filesystem::remove(root + "/" + stamp + "_問合せ");
    if (files::file_name(s.folder).starts_with(stamp)) {
      EXPECT_EQ(files::file_name(s.folder), stamp + "_問合せ_2");
      EXPECT_FALSE(files::exists(target + "/本文.txt"));
      return;
    }
  }
  FAIL() << "the clock moved on three times";
}

TEST_F(Compose, ReportsInTheSameSecondKeepTheirOwnCopies) {
  ini("[settings]\nsave_dir = " + tmp.path() + "/copies\n");
  const auto cfg = load_config(false);
  for (int i = 0; i < 3; ++i) {
    const Stored a = store(*cfg, {{"kind", "要望"}, {"images", json::array({image("c.png", 3)})}}, "A", "一つ目");
    const Stored b = store(*cfg, {{"kind", "要望"}, {"images", json::array({image("c.png", 5)})}}, "B", "二つ目");
    if (files::file_name(a.folder).substr(0, 15) != files::file_name(b.folder).substr(0, 15)) continue;
    EXPECT_NE(b.folder, a.folder);
    EXPECT_TRUE(b.folder.ends_with("_2") || b.folder.ends_with("_3")) << b.folder;
    EXPECT_EQ(files::read_file(a.folder + "/本文.txt"), "A\r\n\r\n一つ目");
    EXPECT_EQ(files::read_file(b.folder + "/本文.txt"), "B\r\n\r\n二つ目");
    EXPECT_EQ(files::read_file(a.files.at(0).path).size(), 3u);
    return;
  }
  FAIL() << "the clock moved on three times";
}

// A copy folder as store() makes it: the mark with its place in the order of making, its
// name and the image it wrote.
std::string copy_folder(const testing::TempDir& tmp, const std::string& name, int mark) {
  tmp.write("copies/" + name + "/本文.txt", "s");
  tmp.write("copies/" + name + "/01_a.png", "x");
  if (mark > 0) tmp.write("copies/" + name + "/" + std::string(COPY_MARK), std::to_string(mark) + "\n" + name + "\n01_a.png\n");
  return tmp.path() + "/copies/" + name;
}

TEST_F(Compose, PruneRemovesOnlyItsOwnCopiesEarliestMadeFirst) {
  const std::string root = tmp.path() + "/copies";
  // Made in this order: 5 folders while the clock said 2099, then 26 after it was set right.
  for (int i = 0; i < 5; ++i) copy_folder(tmp, "209901" + std::to_string(10 + i) + "_120000_問合せ", 1 + i);
  for (int i = 0; i < 26; ++i) copy_folder(tmp, std::to_string(20250101 + i) + "_120000_要望", 6 + i);
  // The user's own folders of the same name form are never ours: no mark, or a link.
  tmp.write("copies/20190101_090000_会議メモ/minutes.docx", "mine");
  tmp.write("copies/20190101_090001_偽/" + std::string(COPY_MARK), "x\n");
  files::make_dirs(root + "/mine");
  tmp.write("copies/19990101_000000_file", "not a folder");
  std::filesystem::create_directory_symlink(root + "/mine", root + "/19990101_000001_link");
  // Someone else's copy folder in a shared place is neither removed nor counted.
  const std::string theirs = copy_folder(tmp, "19980101_000000_theirs", 1);
  const bool chowned = ::geteuid() == 0 && ::chown(theirs.c_str(), 65534, 65534) == 0;
  if (!chowned) std::filesystem::remove_all(theirs);
  prune(root);
  EXPECT_FALSE(files::exists(root + "/20990110_120000_問合せ")) << "the earliest made goes, whatever its name says";
  EXPECT_TRUE(files::exists(root + "/20990111_120000_問合せ"));
  EXPECT_TRUE(files::exists(root + "/20250101_120000_要望"));
  EXPECT_EQ(files::read_file(root + "/20190101_090000_会議メモ/minutes.docx"), "mine");
  for (const char* kept : {"20190101_090001_偽", "mine", "19990101_000000_file", "19990101_000001_link"})
    EXPECT_TRUE(files::exists(root + "/" + kept)) << kept;
  if (chowned) {
    EXPECT_TRUE(files::exists(theirs));
  }
  EXPECT_EQ(files::list_dir(root).size(), 30u + 5u + (chowned ? 1u : 0u));

  // A copy the user added a file to stays whole, and no newer copy goes in its place: the
  // newest 30 always stay.
  tmp.write("copies/20990111_120000_問合せ/notes.txt", "mine");
  const std::string in_hand = copy_folder(tmp, "20000101_000000_不具合", 40);
  prune(root);
  EXPECT_EQ(files::read_file(root + "/20990111_120000_問合せ/notes.txt"), "mine");
  EXPECT_TRUE(files::exists(root + "/20990112_120000_問合せ"));
  EXPECT_TRUE(files::exists(in_hand));
  // The report in hand survives even a prune that keeps nothing.
  prune(root, 0, in_hand);
  EXPECT_TRUE(files::exists(in_hand + "/本文.txt"));
  EXPECT_TRUE(files::exists(root + "/20990111_120000_問合せ/notes.txt"));
  EXPECT_FALSE(files::exists(root + "/20250126_120000_要望"));
}

TEST_F(Compose, StoreMarksItsFoldersInTheOrderMade) {
  ini("[settings]\nsave_dir = " + tmp.path() + "/copies\n");
  copy_folder(tmp, "20990101_000000_問合せ", 7);  // a folder named by a clock that ran ahead
  const Stored a = store(*load_config(false), json::object(), "s", "b");
  const Stored b = store(*load_config(false), json::object(), "s", "b");
  EXPECT_EQ(files::read_file(a.folder + "/" + std::string(COPY_MARK)), "8\n" + files::file_name(a.folder) + "\n");
  EXPECT_EQ(files::read_file(b.folder + "/" + std::string(COPY_MARK)), "9\n" + files::file_name(b.folder) + "\n");
  prune(tmp.path() + "/copies", 2);
  EXPECT_FALSE(files::exists(tmp.path() + "/copies/20990101_000000_問合せ"));
  EXPECT_TRUE(files::exists(a.folder) && files::exists(b.folder));
}

// Files the user files with a report, whatever their names, and a copy of the first form
// (its mark the place alone) holding images: none of it is taken, only what a copy wrote.
TEST_F(Compose, PruneTakesOnlyTheFilesTheCopyWrote) {
  const std::string root = tmp.path() + "/copies";
  ini("[settings]\nsave_dir = " + root + "\n");
  const json report = {{"images", json::array({image("a.png", 3), image("b.png", 3)})}};
  Stored annotated = store(*load_config(false), report, "s", "b");
  Stored plain = store(*load_config(false), report, "s", "b");
  annotated.lock.reset();
  plain.lock.reset();
  ASSERT_EQ(plain.files.size(), 2u);
  for (const char* mine : {"2024_予算.xlsx", "01_メモ.txt", "03_b.png"})
    tmp.write("copies/" + files::file_name(annotated.folder) + "/" + mine, "mine");
  const std::string older_with_image = tmp.write("copies/20000101_000000_問合せ/01_a.png", "x");
  tmp.write("copies/20000101_000000_問合せ/" + std::string(COPY_MARK), "1\n");
  const std::string older_text_only = tmp.write("copies/20000101_000001_問合せ/本文.txt", "s");
  tmp.write("copies/20000101_000001_問合せ/" + std::string(COPY_MARK), "2\n");
  prune(root, 0);
  EXPECT_FALSE(files::exists(plain.folder)) << "its images are named in its mark";
  for (const char* mine : {"2024_予算.xlsx", "01_メモ.txt", "03_b.png"})
    EXPECT_EQ(files::read_file(annotated.folder + "/" + mine), "mine") << mine;
  EXPECT_TRUE(files::exists(annotated.folder + "/01_a.png"));
  EXPECT_TRUE(files::exists(older_with_image));
  EXPECT_FALSE(files::exists(files::parent(older_text_only)));
}

// Another window's report still being sent holds its copy's mark: a prune passes it by
// (without taking a newer copy instead) until that send is over.
TEST_F(Compose, PruneLeavesACopyWhoseSendIsUnderWay) {
  const std::string root = tmp.path() + "/copies";
  ini("[settings]\nsave_dir = " + root + "\n");
  const json report = {{"images", json::array({image("a.png", 3)})}};
  Stored sending = store(*load_config(false), report, "s", "b");
  Stored newer = store(*load_config(false), report, "s", "b");
  newer.lock.reset();
  prune(root, 1);
  EXPECT_TRUE(files::exists(sending.folder + "/01_a.png"));
  EXPECT_TRUE(files::exists(newer.folder));
  sending.lock.reset();
  prune(root, 1);
  EXPECT_FALSE(files::exists(sending.folder));
  EXPECT_TRUE(files::exists(newer.folder));
}

// Copies of a copy folder the user made in a file manager, or renamed ones, carry the mark
// but are the user's.
TEST_F(Compose, DuplicatedCopyFoldersAreTheUsers) {
  const std::string root = tmp.path() + "/copies";
  ini("[settings]\nsave_dir = " + root + "\n");
  Stored s = store(*load_config(false), {{"images", json::array({image("a.png", 3)})}}, "s", "b");
  s.lock.reset();
  const std::vector<std::string> duplicates = {" (copy)", " - コピー", " (2)", "_2", ".bak", "_控え"};
  for (const std::string& d : duplicates)
    std::filesystem::copy(s.folder, s.folder + d, std::filesystem::copy_options::recursive);
  // A duplicate of a copy of the first form (no name in its mark) goes by its name alone.
  const std::string first_form = tmp.write("copies/20000101_000000_問合せ/本文.txt", "s");
  tmp.write("copies/20000101_000000_問合せ/" + std::string(COPY_MARK), "1\n");
  std::filesystem::copy(files::parent(first_form), files::parent(first_form) + " (copy)",
                        std::filesystem::copy_options::recursive);
  prune(root, 0);
  EXPECT_FALSE(files::exists(s.folder));
  EXPECT_FALSE(files::exists(files::parent(first_form)));
  for (const std::string& d : duplicates) EXPECT_TRUE(files::exists(s.folder + d + "/01_a.png")) << d;
  EXPECT_TRUE(files::exists(files::parent(first_form) + " (copy)/本文.txt"));
}

TEST_F(Compose, SaveDirDefaults) {
  setenv("LOCALAPPDATA", "/la", 1);
  setup("Pennoak", "", "", {});
  EXPECT_EQ(save_dir(*reload_config()), "/la/Pennoak/feedback");
  ini("[settings]\napp_name = 問合せ*アプリ\n");
  EXPECT_EQ(save_dir(*load_config(false)), "/la/問合せ_アプリ/feedback");
  ini("[settings]\napp_name = My App v1\n");
  EXPECT_EQ(save_dir(*load_config(false)), "/la/My_App_v1/feedback");
  setenv("FB_TEST_DIR", "/x", 1);
  ini("[settings]\nsave_dir = %%FB_TEST_DIR%%/c\n");
  EXPECT_EQ(save_dir(*load_config(false)), "/x/c");
  // Relative folders belong beside the program, "~" is the home folder, "~name" that user's.
  const char* home = std::getenv("HOME");
  setenv("HOME", "/home/u", 1);
  const passwd* root = ::getpwnam("root");
  ASSERT_NE(root, nullptr);
  const std::string root_home = root->pw_dir;
  for (const auto& [set, dir] : std::vector<std::pair<std::string, std::string>>{
           {"控え", tmp.path() + "/控え"}, {"./a/b", tmp.path() + "/./a/b"}, {"~", "/home/u"},
           {"~/控え", "/home/u/控え"}, {"~root/控え", root_home + "/控え"}, {"~root", root_home},
           {"~no-such-user-here/y", tmp.path() + "/~no-such-user-here/y"}}) {
    ini("[settings]\nsave_dir = " + set + "\n");
    EXPECT_EQ(save_dir(*load_config(false)), dir) << set;
  }
  if (home) setenv("HOME", home, 1);
  unsetenv("LOCALAPPDATA");
}

TEST_F(Compose, SaveDirKeepsToTheUsersFolders) {
  // A relative XDG or LOCALAPPDATA value is no place (the XDG rules); a packaged program keeps
  // its copies, relative save_dir included, in its data folder, never in its own.
  const std::string home = tmp.path() + "/home", data = tmp.path() + "/data";
  const std::string packaged_program = files::parent(tmp.write("lib/pennoak/packaged", ""));
  struct Case {
    const char* what;
    std::string program, localappdata, xdg_data, save_dir, want;
  } cases[] = {
      {"folder version, XDG", tmp.path(), "", data, "", data + "/Pennoak/feedback"},
      {"folder version, relative XDG", tmp.path(), "", "rel", "", home + "/.local/share/Pennoak/feedback"},
      {"folder version, relative LOCALAPPDATA", tmp.path(), "rel", data, "", data + "/Pennoak/feedback"},
      {"folder version, relative save_dir", tmp.path(), "", data, "控え", tmp.path() + "/控え"},
      {"packaged", packaged_program, "", data, "", data + "/pennoak/feedback"},
      {"packaged, relative XDG", packaged_program, "", "rel", "", home + "/.local/share/pennoak/feedback"},
      {"packaged, relative save_dir", packaged_program, "", data, "copies", data + "/pennoak/copies"},
  };
  const char* saved_home = std::getenv("HOME");
  const char* saved_config = std::getenv("XDG_CONFIG_HOME");
  const std::string old_home = saved_home ? saved_home : "", old_config = saved_config ? saved_config : "";
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (tmp.path() + "/conf").c_str(), 1);
  setup("Pennoak", "", "", {});
  for (const Case& c : cases) {
    set_hooks({.here = c.program});
    c.localappdata.empty() ? unsetenv("LOCALAPPDATA") : setenv("LOCALAPPDATA", c.localappdata.c_str(), 1);
    setenv("XDG_DATA_HOME", c.xdg_data.c_str(), 1);
    const std::string ini_folder = user_folders::made_for_program(c.program, user_folders::Kind::config);
    files::write_file_atomic(ini_folder + "/feedback.ini", c.save_dir.empty() ? "" : "[settings]\nsave_dir = " + c.save_dir + "\n");
    EXPECT_EQ(save_dir(*reload_config()), c.want) << c.what;
  }
  saved_home ? setenv("HOME", old_home.c_str(), 1) : unsetenv("HOME");
  saved_config ? setenv("XDG_CONFIG_HOME", old_config.c_str(), 1) : unsetenv("XDG_CONFIG_HOME");
  unsetenv("LOCALAPPDATA");
  unsetenv("XDG_DATA_HOME");
}

// ---- Teams shapes ----

TEST_F(Compose, TeamsShapes) {
  struct Case {
    std::string format, url, shape;
  } cases[] = {
      {"", "https://x.webhook.office.com/webhookb2/k", "card"},
      {"自動", "https://prod.westus.logic.azure.com/workflows/k", "adaptive"},
      {"TEXT", "https://x.webhook.office.com/k", "text"},
      {"カード", "http://127.0.0.1/", "card"},
      {"ワークフロー", "https://outlook.office.com/webhook/k", "adaptive"},
  };
  for (const Case& c : cases) {
    ini("[settings]\nteams_url = " + c.url + "\nteams_format = " + c.format + "\n");
    EXPECT_EQ(teams_shape(*load_config(false)), c.shape) << c.format << " " << c.url;
  }
  const json card = teams_json("card", "s", {{"種別", "問合せ"}}, "<b>x</b> & 'y'\nz");
  EXPECT_EQ(card["sections"][0]["text"], "&lt;b&gt;x&lt;/b&gt; &amp; &#x27;y&#x27;<br>z");
  const json ad = teams_json("adaptive", "s", {{"a", "b"}}, "1\n2");
  EXPECT_EQ(ad["attachments"][0]["content"]["body"][2]["text"], "1\n\n2");
  EXPECT_TRUE(ad["attachments"][0]["contentUrl"].is_null());
  EXPECT_EQ(teams_json("text", "s", {}, "p").dump(), R"({"text":"s\n\np"})");
}

// ---- PNG ----

TEST_F(Compose, PngOfOnePixel) {
  const Pixels p{1, 1, {0x30, 0x20, 0x10, 0xFF}};
  const std::string b = png(p);
  ASSERT_EQ(b.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(b.substr(12, 4), "IHDR");
  EXPECT_EQ(b.substr(16, 13), std::string("\0\0\0\1\0\0\0\1\x08\x02\0\0\0", 13));
  EXPECT_EQ(b.substr(37, 4), "IDAT");
  const std::uint32_t len = (std::uint8_t(b[33]) << 24) | (std::uint8_t(b[34]) << 16) | (std::uint8_t(b[35]) << 8) | std::uint8_t(b[36]);
  std::string raw(16, '\0');
  uLongf raw_len = raw.size();
  ASSERT_EQ(::uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_len, reinterpret_cast<const Bytef*>(b.data() + 41), len), Z_OK);
  EXPECT_EQ(raw.substr(0, raw_len), std::string("\0\x10\x20\x30", 4));
  EXPECT_EQ(b.substr(b.size() - 12), std::string("\0\0\0\0IEND\xae\x42\x60\x82", 12));
  EXPECT_THROW(png(Pixels{2, 2, {0, 0, 0, 0}}), std::invalid_argument) << "a buffer short of its size";
}

TEST_F(Compose, BlankTest) {
  Pixels p{100, 100, std::vector<std::uint8_t>(100 * 100 * 4, 7)};
  EXPECT_TRUE(blank(p));
  p.bgrx[3] = 99;  // the unused byte does not count
  EXPECT_TRUE(blank(p));
  p.bgrx[25 * 4 * 2 + 1] = 8;  // pixel 50 is sampled (step 25)
  EXPECT_FALSE(blank(p));
}

TEST_F(Compose, CaptureWithoutPicturesOrWithBadOnes) {
  EXPECT_EQ(capture("window")["message"], "画面を取り込めませんでした");
  Hooks h{.here = tmp.path()};
  int screens = 0;
  h.capture_window = [] { return Pixels{4, 4, std::vector<std::uint8_t>(64, 0)}; };  // blank
  h.capture_screen = [&] {
    ++screens;
    Pixels p{2, 1, {1, 2, 3, 0, 4, 5, 6, 0}};
    return std::optional<Pixels>(p);
  };
  set_hooks(h);
  json r = capture("window");
  EXPECT_TRUE(r["ok"]);
  EXPECT_EQ(screens, 1) << "a blank window picture falls back to the screen";
  EXPECT_EQ(r["message"], "画面を取り込みました（2×1）");
  EXPECT_TRUE(r["data"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGgo"));
  h.capture_screen = [] { return std::optional<Pixels>(Pixels{0, 5, {}}); };
  h.capture_window = nullptr;
  set_hooks(h);
  EXPECT_EQ(capture("screen")["message"], "撮る範囲が分かりませんでした");
  h.capture_screen = [] { return std::optional<Pixels>(Pixels{3, 3, {1, 2, 3}}); };
  set_hooks(h);
  EXPECT_EQ(capture("screen")["message"], "画面を取り込めませんでした") << "a size the pixels do not fill";
}

}  // namespace
}  // namespace pennoak::feedback
