/*
 * Calls the storage methods by name through app::App, with a JSON array of arguments and a JSON
 * text as the result, and checks that they follow the configuration the app currently holds. The
 * second test also loads a configuration from disk and checks that the loader, the app and the
 * workspace service agree on one root.
 */
#include <gtest/gtest.h>

#include "app/app.h"
#include "config/config.h"
#include "workspace/service.h"
#include "test_env.h"

using namespace tavio;
namespace fs = std::filesystem;

TEST(StorageRootMethods, AnswerTheConfiguredRootAndItsSize) {
  app::App a;
  auto path = a.call("GetStoragePath", "[]");
  ASSERT_TRUE(path.ok) << path.error;
  EXPECT_EQ(path.result, "\"./user_data\"");  // no configuration loaded

  fs::path root = test::tempDir("root");
  // 786432 bytes, which is 0.75 MiB.
  test::writeFile(root / "projects/p/a.bin", std::string(3 * 1024 * 1024 / 4, 'x'));
  auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
  cfg->StoragePath = root.string();
  a.cfg = cfg;
  path = a.call("GetStoragePath", "[]");
  EXPECT_EQ(path.result, json::encode(Json(root.string())));
  auto size = a.call("GetStorageSizeMB", "[]");
  ASSERT_TRUE(size.ok) << size.error;
  EXPECT_EQ(size.result, "0.75");

  // A fresh copy is changed and swapped in, so the configuration object the app already holds
  // stays as it was.
  cfg = std::make_shared<config::Config>(*cfg);
  cfg->StoragePath = (root / "missing").string();
  a.cfg = cfg;
  size = a.call("GetStorageSizeMB", "[]");
  EXPECT_EQ(size.result, "0");
}

TEST(StorageRootMethods, AnEmptyConfiguredRootIsTheDefaultOneForEveryReader) {
  fs::path before = fs::current_path();
  fs::path cwd = fs::canonical(test::tempDir("cwd"));
  fs::path configDir = test::tempDir("config");
  test::writeFile(configDir / "config.json", R"({"storage_path":""})");
  ::setenv("TAVIO_CLIENT_CONFIG_DIR", configDir.c_str(), 1);
  // The default root is relative, so the working folder must be set before the configuration is
  // loaded and the folders are created.
  fs::current_path(cwd);

  auto cfg = config::LoadConfig();
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_TRUE(fs::is_directory(cwd / "user_data" / "projects"));
  EXPECT_FALSE(fs::exists(cwd / "projects")) << "the storage folders went into the working folder";

  app::App a;
  a.cfg = std::make_shared<config::Config>(*cfg);
  auto work = workspace::New(nullptr, nullptr, nullptr, cfg->StoragePath);
  EXPECT_EQ(a.call("GetStoragePath", "[]").result, "\"./user_data\"");
  auto file = work->ResolveMediaPath("projects/p/a.mp4");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(*file, cwd / "user_data" / "projects/p/a.mp4");

  // The working folder and the environment belong to the whole process, so later tests would
  // inherit them.
  fs::current_path(before);
  ::unsetenv("TAVIO_CLIENT_CONFIG_DIR");
}
