// The storage root as the page reads it: its configured path and the size of
// its files. Each call reads the current configuration once, so a migration
// that swaps the configuration is seen whole or not at all.
#include "app/methods.h"
#include "config/config.h"
#include "workspace/storage.h"

namespace tavio::app {
namespace {

std::string configuredRoot(App& app) {
  std::shared_ptr<config::Config> cfg = app.currentCfg();
  return workspace::StoragePath(cfg ? cfg->StoragePath : std::string());
}

Result<std::string> GetStoragePath(App& app) { return configuredRoot(app); }

Result<double> GetStorageSizeMB(App& app) { return workspace::StorageSizeMB(configuredRoot(app)); }

}  // namespace
TAVIO_BIND(GetStoragePath);
TAVIO_BIND(GetStorageSizeMB);
}  // namespace tavio::app
