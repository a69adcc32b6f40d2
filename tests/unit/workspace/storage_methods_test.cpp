#include <gtest/gtest.h>

#include "app/app.h"
#include "config/config.h"
#include "test_env.h"

using namespace tavio;
namespace fs = std::filesystem;

TEST(StorageRootMethods, AnswerTheConfiguredRootAndItsSize) {
  app::App a;
  auto path = a.call("GetStoragePath", "[]");
  ASSERT_TRUE(path.ok) << path.error;
  EXPECT_EQ(path.result, "\"./user_data\"");  // no configuration loaded

  fs::path root = test::tempDir("root");
  test::writeFile(root / "projects/p/a.bin", std::string(3 * 1024 * 1024 / 4, 'x'));
  auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
  cfg->StoragePath = root.string();
  a.cfg = cfg;
  path = a.call("GetStoragePath", "[]");
  EXPECT_EQ(path.result, json::encode(Json(root.string())));
  auto size = a.call("GetStorageSizeMB", "[]");
  ASSERT_TRUE(size.ok) << size.error;
  EXPECT_EQ(size.result, "0.75");

  cfg = std::make_shared<config::Config>(*cfg);
  cfg->StoragePath = (root / "missing").string();
  a.cfg = cfg;
  size = a.call("GetStorageSizeMB", "[]");
  EXPECT_EQ(size.result, "0");
}
