// Attaching the FAQ operations: the host's own operations stay, the placeholders give way.
#include <gtest/gtest.h>

#include "bridge/faq_ops.h"
#include "common/files.h"
#include "common/test_support/test_support.h"
#include "common/app.h"

namespace pennoak::bridge {
namespace {

TEST(FaqAttach, KeepsTheHostsOwnOperationsAndAddsTheRest) {
  testing::TempDir tmp;
  app::Folders f = app::detect_folders();
  f.here = tmp.path();
  f.bundle = files::join(testing::build_dir(), "_internal");
  app::set_folders(f);
  Api api({}, {});
  api.add_operation({"faq_list", {}, [](Api&, const Args&) { return json("the host's own"); }});
  ASSERT_TRUE(attach_faq(api));
  EXPECT_EQ(api.call("faq_list", nullptr), json("the host's own"));
  EXPECT_EQ(api.call("faq_save", json::array({{{"question", "Q"}}}))["message"], "登録しました");
  EXPECT_EQ(api.call("faq_text", nullptr)["text"], "FAQ（1件）\n\n1. Q\n（回答はまだありません）\n");
  EXPECT_TRUE(files::is_file(files::join(tmp.path(), "faq.db")));
  // Without a window the dialogs cannot be shown: the operation says so.
  EXPECT_EQ(api.call("faq_import", nullptr)["message"], "ファイルを選ぶ窓を出せませんでした");
  EXPECT_EQ(api.call("faq_export", nullptr)["message"], "保存先を選ぶ窓を出せませんでした");
  const auto names = api.names();
  for (const char* n : {"faq_ui", "faq_open", "faq_image", "faq_list", "faq_save", "faq_delete", "faq_move", "faq_text", "faq_import", "faq_export"})
    EXPECT_EQ(std::count(names.begin(), names.end(), n), 1) << n;
  app::set_folders(app::detect_folders());
}

}  // namespace
}  // namespace pennoak::bridge
