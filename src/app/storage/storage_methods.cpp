// Moving the storage root: the folder dialog, and the migration that copies
// the carried folders into the new root, saves the configuration and switches
// the application's configuration and workspace service over, all under the
// storage lock, with the root held alone (workspace/writes.h) and the
// scheduler stopped. The file work itself is in
// workspace/migrate.h.
#include <memory>
#include <mutex>

#include "app/methods.h"
#include "app/project/project_methods.h"
#include "app/shell_services.h"
#include "config/config.h"
#include "core/files.h"
#include "scheduler/scheduler.h"
#include "store/project_repo.h"
#include "store/task_repo.h"
#include "store/workspace_repo.h"
#include "workspace/migrate.h"
#include "workspace/service.h"
#include "workspace/storage.h"
#include "workspace/writes.h"

namespace tavio::app {

// The program-wide lock of the storage root, taken before dramaMu. The
// migration holds it for its whole run; other operations that must not run
// during one take it too.
std::mutex& storageMu(App& app) { return app.storageMu; }

namespace {

constexpr std::string_view kDialogTitle = "选择新的本地存储目录";

// Stops the scheduler for the lifetime of the guard and starts it again with
// the application's context on every way out.
class SchedulerPause {
 public:
  explicit SchedulerPause(App& app) : app_(app), s_(app.scheduler) {
    if (s_) s_->Stop();
  }
  ~SchedulerPause() {
    if (s_) s_->Start(app_.ctx);
  }
  SchedulerPause(const SchedulerPause&) = delete;
  SchedulerPause& operator=(const SchedulerPause&) = delete;

 private:
  App& app_;
  std::shared_ptr<scheduler::Scheduler> s_;
};

std::shared_ptr<config::Config> currentConfig(App& app) { return app.currentCfg(); }

Status MigrateStoragePath(App& app, const std::string& target) {
  // A path longer than the system takes is refused before anything stops.
  TRY_STATUS(files::checkPath(target));
  // The root alone, before anything stops, so that a refusal costs the task
  // in hand nothing: refused, naming what runs (a recognition, an import, a
  // task's output), while anything writes under it; from here on no write
  // starts until the move has ended. Taken before the storage lock, so that
  // a write that holds that lock is refused rather than waited for.
  TRY(workspace::RootMove alone, workspace::takeRootAlone());
  std::lock_guard storage(storageMu(app));
  // No task runs while the files are copied: none was writing (the root
  // would not be alone), and none is claimed until the move has ended.
  SchedulerPause pause(app);

  std::shared_ptr<config::Config> current = currentConfig(app);
  std::string oldRoot = workspace::StoragePath(current ? current->StoragePath : std::string());
  TRY(workspace::PlacedRoot placed, workspace::MoveStorageFiles(oldRoot, target));

  config::Config next = current ? *current : config::DefaultConfig();
  next.StoragePath = placed.root.string();
  if (auto saved = config::SaveConfig(next); !saved) {
    placed.rollback();
    return fail(errorf("保存配置失败，迁移已完整回滚: %w", saved.error()));
  }

  placed.finish();
  // Every holder of the workspace service (the drama service's too) goes on
  // with the new root: the service is moved in place, not replaced.
  app.setCfg(std::make_shared<config::Config>(next));
  if (auto work = app.work()) work->setStorageRoot(next.StoragePath);
  return {};
}

Result<std::string> ChooseAndMigrateStorageLocation(App& app) {
  auto shell = app.shell;
  if (!shell) return fail(std::string(MsgNoFileDialog));
  TRY(std::string chosen, shell->openDirectoryDialog(FileDialogOptions{.title = std::string(kDialogTitle), .destination = true}));
  if (chosen.empty()) return fail("未选择目录");
  TRY_STATUS(MigrateStoragePath(app, chosen));
  std::shared_ptr<config::Config> cfg = currentConfig(app);
  return workspace::StoragePath(cfg ? cfg->StoragePath : std::string());
}

}  // namespace

TAVIO_BIND(ChooseAndMigrateStorageLocation);
TAVIO_BIND_AS("ChooseAndMigrateStorage", ChooseAndMigrateStorageLocation);
TAVIO_BIND(MigrateStoragePath);
TAVIO_BIND_AS("SetStoragePath", MigrateStoragePath);

}  // namespace tavio::app
