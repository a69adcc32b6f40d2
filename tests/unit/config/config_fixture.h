// A configuration folder and a working folder of their own for each test,
// with the program's environment variables cleared.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "env_guard.h"
#include "test_env.h"

namespace tavio::config {

namespace fs = std::filesystem;

class ConfigFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    configDir_ = test::tempDir("config");
    workDir_ = test::tempDir("work");
    oldCwd_ = fs::current_path();
    fs::current_path(workDir_);
    env_.set("TAVIO_CLIENT_CONFIG_DIR", configDir_.string())
        .set("TAVIO_CLIENT_STORAGE_PATH", std::nullopt)
        .set("TAVIO_CLIENT_SERVER_URL", std::nullopt);
  }
  void TearDown() override { fs::current_path(oldCwd_); }

  fs::path configFile() const { return configDir_ / "config.json"; }
  // Names in the configuration folder that start with prefix.
  std::vector<std::string> leftovers(const std::string& prefix) const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(configDir_)) {
      std::string n = e.path().filename().string();
      if (n.starts_with(prefix)) out.push_back(n);
    }
    return out;
  }

  fs::path configDir_;
  fs::path workDir_;
  fs::path oldCwd_;
  test::EnvGuard env_;
};

// The file that a first start writes.
inline const char* kDefaultConfigText =
    "{\n"
    "  \"storage_path\": \"./user_data\",\n"
    "  \"server_url\": \"http://127.0.0.1:8080\",\n"
    "  \"speech\": {\n"
    "    \"region\": \"\",\n"
    "    \"bucket\": \"\"\n"
    "  }\n"
    "}";

}  // namespace tavio::config
