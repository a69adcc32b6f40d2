// Start-up and shutdown of the local store: the configuration (with its
// fallback), the database beside it, the repositories and the workspace
// service; the database closes last but one at shutdown.
#include <chrono>
#include <cstdio>
#include <memory>

#include "app/app.h"
#include "app/lifecycle.h"
#include "config/config.h"
#include "core/format.h"
#include "publish/import.h"
#include "store/db.h"
#include "store/project_repo.h"
#include "store/task_repo.h"
#include "store/workspace_repo.h"
#include "workspace/import.h"
#include "workspace/migrate.h"
#include "workspace/set_aside.h"
#include "workspace/service.h"
#include "workspace/storage.h"

namespace tavio::app {
namespace {

Status loadConfiguration(App& app) {
  auto cfg = config::LoadConfig();
  if (!cfg) {
    std::fputs(format("加载配置失败，使用默认配置: %v\n", cfg.error()).c_str(), stdout);
    std::fflush(stdout);
    // The defaults alone: no environment overrides, no storage folders.
    app.cfg = std::make_shared<config::Config>(config::DefaultConfig());
    return {};
  }
  app.cfg = std::make_shared<config::Config>(std::move(*cfg));
  return {};
}

Status openDatabase(App& app) {
  auto db = store::OpenDB(config::GetConfigFilePath().parent_path() / "tavio_data.db");
  if (!db) {
    std::fputs(format("初始化数据库失败: %v\n", db.error()).c_str(), stdout);
    std::fflush(stdout);
    return fail(db.error());
  }
  app.db = *db;
  app.projectRepo = std::shared_ptr<store::ProjectRepo>(store::NewProjectRepo(app.db));
  return {};
}

Status buildWorkspace(App& app) {
  std::string root = workspace::StoragePath(app.cfg ? app.cfg->StoragePath : std::string());
  app.setWork(workspace::New(std::shared_ptr<store::ProjectRepo>(store::NewProjectRepo(app.db)),
                             std::make_shared<store::WorkspaceRepo>(app.db), std::make_shared<store::TaskRepo>(app.db),
                             root));
  return {};
}

// A kill between an import's copy and its row (an asset's or a publish
// draft's), during a delete or during a move of the storage root leaves
// files that nothing lists, or a project without its files; they are
// settled before anything can import again.
Status sweepImports(App& app) {
  auto w = app.work();
  if (!w || !app.db) return {};
  const auto start = std::chrono::system_clock::now();
  auto moves = workspace::settleStorageMoves(w->StorageRoot());
  auto deletes = workspace::sweepSetAsideProjects(*w);
  auto assets = workspace::sweepImportLeftovers(*w, start);
  auto drafts = publish::sweepImportLeftovers(*w, *app.db, start);
  for (const auto* st : {&moves, &deletes, &assets, &drafts}) {
    if (*st) continue;
    std::fputs(format("清理未完成的导入失败: %v\n", st->error()).c_str(), stdout);
    std::fflush(stdout);
  }
  return {};
}

}  // namespace

TAVIO_STARTUP_STEP(Config, loadConfiguration);
TAVIO_STARTUP_STEP(Database, openDatabase);
TAVIO_STARTUP_STEP(Workspace, buildWorkspace);
TAVIO_STARTUP_STEP(Workspace, sweepImports);
TAVIO_SHUTDOWN_STEP(CloseDatabase, [](App& app) {
  if (app.db) (void)app.db->Close();
});

}  // namespace tavio::app
