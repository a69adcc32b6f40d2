// A Cloud service wired to in-memory stand-ins for the application object's
// fields: the token, the saved session, the configuration's server address
// and folder, and counters for the scheduler and media-tools hooks.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>

#include "apiclient/cloud.h"
#include "test_env.h"

namespace tavio::cloudtest {

struct CloudHarness {
  mutable std::mutex mu;
  std::string tokenValue;
  std::map<std::string, std::string> saved;  // server -> token
  bool failSave = false;
  std::optional<std::string> serverURL = std::string("https://cloud.test");
  std::filesystem::path configDir = test::tempDir("config");
  std::atomic<int> schedulerStarts{0}, schedulerStops{0}, mediaToolsStarts{0};
  apiclient::Cloud cloud;

  explicit CloudHarness(bool cloudEdition, std::shared_ptr<apiclient::Client> client, std::string initErr = "",
                        std::string production = "", std::string legacy = "") {
    apiclient::CloudHooks h;
    h.cloudEdition = cloudEdition;
    h.productionURL = production;
    h.legacyURL = legacy;
    h.token = [this] {
      std::lock_guard lk(mu);
      return tokenValue;
    };
    h.setToken = [this](std::string t) {
      std::lock_guard lk(mu);
      tokenValue = std::move(t);
    };
    h.serverURL = [this] {
      std::lock_guard lk(mu);
      return serverURL;
    };
    h.configDir = [this] { return configDir; };
    h.sessions.save = [this](std::string_view server, std::string_view token) -> Status {
      std::lock_guard lk(mu);
      if (failSave) return fail(Error("disk full"));
      saved[std::string(server)] = std::string(token);
      return {};
    };
    h.sessions.load = [this](std::string_view server) -> Result<std::string> {
      std::lock_guard lk(mu);
      auto it = saved.find(std::string(server));
      return it == saved.end() ? std::string() : it->second;
    };
    h.sessions.clear = [this]() -> Status {
      std::lock_guard lk(mu);
      saved.clear();
      return {};
    };
    h.startScheduler = [this] { schedulerStarts++; };
    h.stopScheduler = [this] { schedulerStops++; };
    h.startMediaToolsDownload = [this] { mediaToolsStarts++; };
    cloud.configure(std::move(h));
    cloud.attach(std::move(client), std::move(initErr));
  }

  std::string token() const {
    std::lock_guard lk(mu);
    return tokenValue;
  }
  void setToken(std::string t) {
    std::lock_guard lk(mu);
    tokenValue = std::move(t);
  }
};

// A token of three dotted parts whose middle part carries the user id.
std::string tokenFor(std::int64_t userID, const std::string& extra = "");

}  // namespace tavio::cloudtest
