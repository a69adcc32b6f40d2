/*
 * Chooses at call time between a runner installed for this app and the built-in video task body.
 * The installed set lives in the app's state, where a mutex guards both replacing it and reading
 * it.
 */
#include "app/project/cloud_runners.h"

#include "app/app.h"
#include "app/video/video_tasks.h"
#include "core/format.h"

namespace tavio::app {

namespace {

struct InstalledRunners {
  std::mutex mu;
  CloudRunners runners;
};

// Returns a copy, so the lock is released before the runner starts and a long run does not hold up
// setCloudRunners. An empty copy sends the caller to the built-in body.
TaskRunner installed(App& app, TaskRunner CloudRunners::*member) {
  auto& slot = app.state<InstalledRunners>();
  std::lock_guard lk(slot.mu);
  return slot.runners.*member;
}


}  // namespace

void setCloudRunners(App& app, CloudRunners runners) {
  auto& slot = app.state<InstalledRunners>();
  std::lock_guard lk(slot.mu);
  slot.runners = std::move(runners);
}

::tavio::Result<scheduler::Result> runImageVideo(App& app, const Context& ctx, const store::Task& task) {
  if (auto run = installed(app, &CloudRunners::imageVideo)) return run(app, ctx, task);
  return runImageVideoTask(app, ctx, task);
}

::tavio::Result<scheduler::Result> runReplacement(App& app, const Context& ctx, const store::Task& task) {
  if (auto run = installed(app, &CloudRunners::replacement)) return run(app, ctx, task);
  return runReplacementTask(app, ctx, task);
}

::tavio::Result<scheduler::Result> runCloneCompose(App& app, const Context& ctx, const store::Task& task) {
  if (auto run = installed(app, &CloudRunners::cloneCompose)) return run(app, ctx, task);
  return runCloneComposeTask(app, ctx, task);
}

}  // namespace tavio::app
