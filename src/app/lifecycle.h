// Start-up and shutdown steps of the application object, by stage.
//
// The order of the stages is fixed here; each module registers what it does
// in its stage from its own file in src/app, for example
//
//   // src/app/store_lifecycle.cpp
//   #include "app/lifecycle.h"
//   TAVIO_STARTUP_STEP(Database, [](tavio::app::App& app) -> tavio::Status { ... });
//   TAVIO_SHUTDOWN_STEP(CloseDatabase, [](tavio::app::App& app) { ... });
//
// A stage with no step is skipped (its module is not built yet). A failing
// start-up step ends the start-up there when its stage says so (the database:
// without it no workspace, media manager, tools download or scheduler).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tavio::app {

class App;

// In the order they run. Before Config the application context is made.
enum class StartupStage {
  Config,      // configuration (with its fallback)
  Cloud,       // cloud client, AI client, route selection
  Database,    // database and repositories; a failure ends the start-up
  Workspace,   // workspace service
  Media,       // media tool manager
  MediaTools,  // media-tools download
  Scheduler,   // scheduler (started outside the cloud edition)
};
// In the order they run. First the application context is cancelled; last the
// in-memory session token is cleared. The calls in flight are drained right
// before CloseDatabase.
enum class ShutdownStage {
  CloseBrowsers,     // every site window, each awaited, then its imports
  CloseDouyin,       // the Douyin account window
  PauseRecognition,  // the drama service's speech recognition
  StopScheduler,     // waits for the loop to end
  CloseDatabase,
};

using StartupStep = std::function<Status(App&)>;
using ShutdownStep = std::function<void(App&)>;

class Lifecycle {
 public:
  void add(StartupStage stage, StartupStep step) { startup_.push_back({stage, std::move(step)}); }
  void add(ShutdownStage stage, ShutdownStep step) { shutdown_.push_back({stage, std::move(step)}); }
  // The steps of a stage, in registration order.
  std::vector<const StartupStep*> steps(StartupStage stage) const;
  std::vector<const ShutdownStep*> steps(ShutdownStage stage) const;

 private:
  std::vector<std::pair<StartupStage, StartupStep>> startup_;
  std::vector<std::pair<ShutdownStage, ShutdownStep>> shutdown_;
};

// The registry that TAVIO_STARTUP_STEP and TAVIO_SHUTDOWN_STEP fill.
Lifecycle& globalLifecycle();

struct LifecycleRegistrar {
  LifecycleRegistrar(StartupStage s, StartupStep f) { globalLifecycle().add(s, std::move(f)); }
  LifecycleRegistrar(ShutdownStage s, ShutdownStep f) { globalLifecycle().add(s, std::move(f)); }
};

}  // namespace tavio::app

#define TAVIO_LIFECYCLE_CONCAT2(a, b) a##b
#define TAVIO_LIFECYCLE_CONCAT(a, b) TAVIO_LIFECYCLE_CONCAT2(a, b)
#define TAVIO_STARTUP_STEP(stage, ...)                                                                   \
  static const ::tavio::app::LifecycleRegistrar TAVIO_LIFECYCLE_CONCAT(tavio_startup_, __COUNTER__)( \
      ::tavio::app::StartupStage::stage, __VA_ARGS__)
#define TAVIO_SHUTDOWN_STEP(stage, ...)                                                                   \
  static const ::tavio::app::LifecycleRegistrar TAVIO_LIFECYCLE_CONCAT(tavio_shutdown_, __COUNTER__)( \
      ::tavio::app::ShutdownStage::stage, __VA_ARGS__)
