// feedback.ini: sections and aliases, percent references, quotes, encodings, the states of
// a missing, unreadable or malformed file, and the form's record built from it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "common/test_support/test_support.h"
#include "feedback/feedback.h"
#include "feedback/net.h"

namespace pennoak::feedback {
namespace {

class Settings : public ::testing::Test {
 protected:
  void SetUp() override {
    reset();
    set_hooks({.here = tmp.path()});
  }
  void TearDown() override { reset(); }
  json with(std::string_view ini) {
    tmp.write("feedback.ini", ini);
    return info();
  }
  testing::TempDir tmp;
};

TEST_F(Settings, MissingFileLeavesNothingToSendTo) {
  const json i = info();
  EXPECT_EQ(i["config"], tmp.path() + "/feedback.ini");
  EXPECT_EQ(i["config_state"], "見つかりません（既定値で動作）: " + tmp.path() + "/feedback.ini");
  EXPECT_FALSE(i["mail_ready"]);
  EXPECT_EQ(i["mail_reason"], "宛先（mail_to）が未設定です");
  EXPECT_FALSE(i["teams_ready"]);
  EXPECT_FALSE(i["send_mail"]);
  EXPECT_FALSE(i["send_teams"]);
  EXPECT_EQ(i["mail_method"], "draft");
  EXPECT_EQ(i["mail_method_label"], "下書きを開く");
  EXPECT_EQ(i["module"], "1.2");
  EXPECT_EQ(i["kinds"], json({"問合せ", "要望", "不具合"}));
}

TEST_F(Settings, SectionsAndAliasesInOrder) {
  json i = with("[設定]\n宛先 = a@example.com, b@example.com\n");
  EXPECT_EQ(i["mail_to"], "a@example.com, b@example.com");
  EXPECT_TRUE(i["mail_ready"]);
  EXPECT_TRUE(i["send_mail"]);
  i = with("[settings]\nmail_to = first@example.com\n[設定]\n宛先 = second@example.com\n");
  EXPECT_EQ(i["mail_to"], "first@example.com");
  i = with("[問合せ]\nメール宛先 = x@example.com\nWebhookURL = https://Host.Example/path/secret\nTeamsに送る = しない\n");
  EXPECT_TRUE(i["teams_ready"]);
  EXPECT_FALSE(i["send_teams"]);
  EXPECT_EQ(i["teams_host"], "Host.Example");
  EXPECT_EQ(i.dump().find("secret"), std::string::npos) << "the page sees only the host";
}

TEST_F(Settings, ValuesAndWords) {
  struct Case {
    std::string ini;
    std::string field;
    json expected;
  } cases[] = {
      {"[settings]\nmail_to = \"q@example.com\"\n", "mail_to", "q@example.com"},
      {"[settings]\nmail_to = ' q@example.com '\n", "mail_to", "q@example.com"},
      {"[settings]\nmail_to = a@b\nsend_mail = たぶん\n", "send_mail", true},
      {"[settings]\nmail_to = a@b\nsend_mail = OFF\n", "send_mail", false},
      {"[settings]\nmail_to = a@b\nmail_method = 直接\n", "mail_reason", "SMTP サーバ（smtp_server）が未設定です"},
      {"[settings]\nmail_to = a@b\nmail_method = SMTP\nsmtp_server = h\n", "mail_method_label", "SMTP で直接送信"},
      {"[settings]\nmail_method = ファイル\n", "mail_method", "eml"},
      {"[settings]\nmail_to = %(x)s and %%\nx = a@b\n", "mail_to", "a@b and %"},
      {"[settings]\nmail_to = a\n  b\n", "mail_to", "a\nb"},
      {"[settings]\n; mail_to = no\n# app_name = no\napp_name = 名前\n", "app", "名前"},
  };
  for (const Case& c : cases) EXPECT_EQ(with(c.ini)[c.field], c.expected) << c.ini;
}

TEST_F(Settings, ReadingFailureKeepsEarlierKeysOnly) {
  const std::string ini =
      "[settings]\napp_name = A\nsmtp_password = pa%%ss\nmail_to = m@example.com\n"
      "teams_url = https://example.com/a%2Fb-secret\nsave_dir = /never\n";
  const json i = with(ini);
  const std::string state = i["config_state"];
  EXPECT_TRUE(state.starts_with("読み込みに失敗しました（既定値で動作）: ")) << state;
  EXPECT_NE(state.find("teams_url"), std::string::npos) << state;
  EXPECT_EQ(state.find("secret"), std::string::npos) << "a failing value is not shown: " << state;
  EXPECT_EQ(i["app"], "A");
  EXPECT_EQ(i["mail_to"], "m@example.com");
  EXPECT_FALSE(i["teams_ready"]);
  EXPECT_NE(i["save_dir"], "/never");
  const auto cfg = load_config(false);
  EXPECT_EQ(cfg->get("smtp_password"), "pa%ss");

  const json doubled = with("[settings]\nteams_url = https://example.com/a%%2Fb\n");
  EXPECT_EQ(load_config(false)->get("teams_url"), "https://example.com/a%2Fb");
  EXPECT_TRUE(doubled["config_state"].get<std::string>().starts_with("読み込みました: "));
}

TEST_F(Settings, SecretsNeverReachTheRecord) {
  // Only the host of the webhook address: no user info, path, query or fragment.
  for (const auto& [url, host] : std::vector<std::pair<std::string, std::string>>{
           {"http://user:USERKEY@hooks.example:8443/p/PATHKEY", "hooks.example:8443"},
           {"https://hooks.example?sig=QUERYKEY", "hooks.example"},
           {"HTTPS://a:b@c@hooks.example#FRAGKEY", "hooks.example"},
           // A password with "/", "?" or "#" unencoded: nothing before its "@" may show.
           {"https://USERKEY:Pa/ssKEY@hooks.example.com/h", ""},
           {"https://USERKEY:Pa#ssKEY@hooks.example.com/h", ""},
           {"https://USERKEY:Pa?ssKEY@hooks.example.com/h", ""},
           {"https://USERKEY:1234/KEY@hooks.example.com/h", ""},
           {"https://USERKEY/KEY@hooks.example.com/h", ""},
           // An "@" in a connector's path is the path's.
           {"https://x.webhook.office.com/webhookb2/PATHKEY@TENANTKEY/IncomingWebhook/K", "x.webhook.office.com"},
           {"http://[::1]:8080/PATHKEY", "[::1]:8080"}}) {
    const json i = with("[settings]\nteams_url = " + url + "\n");
    EXPECT_EQ(i["teams_host"], host) << url;
    EXPECT_EQ(i.dump().find("KEY"), std::string::npos) << i.dump();
    // Nor does the library's text on the address, which may name what precedes the first
    // "/" as the host ("Could not resolve host: user").
    const std::size_t from = url.find("//") + 2;
    const std::string said = "host: " + url.substr(from, url.find_first_of("/?#", from) - from) + " in " + url;
    EXPECT_EQ(net::scrub(said, net::url_secrets(url)).find("KEY"), std::string::npos) << net::scrub(said, net::url_secrets(url));
  }
  // A reference inside a secret is a part of it: a failure names the key alone.
  for (const char* key : {"smtp_password", "SMTPパスワード", "teams_url", "smtp_user", "proxy", "mail_from"}) {
    const json i = with(std::string("[settings]\n") + key + " = ab%(INNERKEY)scd\n");
    const std::string state = i["config_state"];
    EXPECT_TRUE(state.starts_with("読み込みに失敗しました（既定値で動作）: [settings] ")) << state;
    EXPECT_NE(state.find(key), std::string::npos) << state;
    EXPECT_EQ(state.find("INNERKEY"), std::string::npos) << state;
  }
  const json i = with("[settings]\nsmtp_password = %(inner)s\ninner = x%(DEEPKEY)s\n");
  EXPECT_EQ(i["config_state"].get<std::string>().find("DEEPKEY"), std::string::npos) << i["config_state"];
  // Other keys still say which reference is missing.
  EXPECT_NE(with("[settings]\nmail_to = %(nothere)s\n")["config_state"].get<std::string>().find("nothere"), std::string::npos);
}

TEST_F(Settings, ReferencesThatMultiplyAreRefused) {
  std::string ini = "[settings]\nv0 = xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\n";
  for (int i = 1; i <= 9; ++i) {
    ini += "v" + std::to_string(i) + " = ";
    for (int k = 0; k < 8; ++k) ini += "%(v" + std::to_string(i - 1) + ")s";
    ini += "\n";
  }
  ini += "mail_to = %(v9)s\n";
  const json i = with(ini);
  const std::string state = i["config_state"];
  EXPECT_TRUE(state.starts_with("読み込みに失敗しました（既定値で動作）: [settings] v") && state.ends_with(" の値が長すぎます")) << state;
  EXPECT_EQ(i["mail_to"], "");
}

TEST_F(Settings, MalformedFilesKeepDefaultsWithoutEchoingLines) {
  for (std::string_view ini : {"smtp_password = hunter2\n", "[settings]\nhunter2\n", "[settings]\na=1\na=2\n",
                               "[settings]\n[settings]\n"}) {
    const json i = with(ini);
    const std::string state = i["config_state"];
    EXPECT_TRUE(state.starts_with("読み込みに失敗しました（既定値で動作）: ")) << ini;
    EXPECT_EQ(state.find("hunter2"), std::string::npos) << state;
  }
}

TEST_F(Settings, ShiftJisReadsAsUtf8AndBadBytesAreUnreadable) {
  // 宛先 = 山田@example.com in code page 932.
  const json sj = with("[\x90\xdd\x92\xe8]\n\x88\xb6\x90\xe6 = \x8e\x52\x93\x63@example.com\n");
  EXPECT_EQ(sj["mail_to"], "山田@example.com");
  EXPECT_EQ(with("\xEF\xBB\xBF[設定]\n宛先 = x\n")["mail_to"], "x");
  const json bad = with("[settings]\nmail_to = \x81\n");
  EXPECT_EQ(bad["config_state"], "読めませんでした: " + tmp.path() + "/feedback.ini");
}

TEST_F(Settings, SpecialFilesAndFoldersAreUnreadableNotBlocking) {
  const std::string path = tmp.path() + "/feedback.ini";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  EXPECT_EQ(info()["config_state"], "読めませんでした: " + path) << "a FIFO is never opened for reading";
  ::unlink(path.c_str());
  ::mkdir(path.c_str(), 0700);
  EXPECT_EQ(info()["config_state"], "読めませんでした: " + path);
}

TEST_F(Settings, ConcurrentReadsSeeWholeRecords) {
  std::vector<std::thread> threads;
  std::atomic<int> mixed = 0;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 50; ++k) {
        if (t == 0) tmp.write("feedback.ini", k % 2 ? "[settings]\nmail_to=a\nmail_cc=a\n" : "[settings]\nmail_to=b\nmail_cc=b\n");
        const auto c = load_config(t == 1);
        if (c->get("mail_to") != c->get("mail_cc")) ++mixed;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(mixed, 0);
}

}  // namespace
}  // namespace pennoak::feedback
