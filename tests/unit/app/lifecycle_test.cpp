// Start-up and shutdown of the application object: the stages run in their
// fixed order, a failing database stage ends the start-up, and the shutdown
// cancels first, drains the calls before the database closes and clears the
// in-memory token last. The close decision follows the tray and the update.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/lifecycle.h"
#include "app/shell_services.h"
#include "app/tray.h"
#include "config/session.h"
#include "fake_shell.h"

namespace tavio::app {
namespace {

// Drives the application object, its lifecycle and the tray through recorders, then compares the
// recorded texts with the exact expected sequence, so a missing, extra or misplaced step fails.
// The start-up and shutdown tests register stages that append their names to a shared list. The
// tray tests use a fake backend, which decides whether the icon is ready, and a fake shell, which
// logs the window requests. The start-up test runs once with a working database stage and once
// with a failing one.
TEST(Lifecycle, StartupRunsStagesInOrderAndStopsWithoutDatabase) {
  for (bool dbFails : {false, true}) {
    SCOPED_TRACE(dbFails ? "database fails" : "database opens");
    std::vector<std::string> seen;
    Lifecycle steps;
    // The returned stage holds name and ok by value, since rec's parameters are gone when it runs,
    // and seen by reference, since it must outlive the call to startup.
    auto rec = [&](const char* name, bool ok = true) {
      return [&seen, name, ok](App&) -> Status {
        seen.push_back(name);
        // The name is recorded before the failure, so "database" still ends the list in the
        // failing pass.
        if (!ok) return fail("初始化数据库失败");
        return {};
      };
    };
    // Registered out of order on purpose: the stage decides, not the order of registration.
    steps.add(StartupStage::Scheduler, rec("scheduler"));
    steps.add(StartupStage::MediaTools, rec("tools"));
    steps.add(StartupStage::Media, rec("media"));
    steps.add(StartupStage::Workspace, rec("workspace"));
    steps.add(StartupStage::Database, rec("database", !dbFails));
    steps.add(StartupStage::Cloud, rec("cloud"));
    steps.add(StartupStage::Config, rec("config"));
    App app;
    app.setLifecycle(&steps);
    Context shellCtx = Context::background().child();
    app.startup(shellCtx);
    if (dbFails) {
      EXPECT_EQ(seen, (std::vector<std::string>{"config", "cloud", "database"}));
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{"config", "cloud", "database", "workspace", "media", "tools",
                                                "scheduler"}));
    }
    // The application context derives from the shell's.
    EXPECT_FALSE(app.ctx.done());
    // The check for a live context just before this shows that the cancel, and not start-up
    // itself, ends the application context. It holds in the failing pass too.
    shellCtx.cancel();
    EXPECT_TRUE(app.ctx.done());
  }
}

TEST(Lifecycle, ShutdownStopsEverythingInOrderAndKeepsNothingButTheSavedSession) {
  std::vector<std::string> seen;
  Lifecycle steps;
  App app;
  auto rec = [&](std::string name) {
    return [&seen, name](App& a) {
      // Each entry carries the state seen at that moment: a stage run before the cancel would read
      // "browsers (context live) (token set)" and break the comparison.
      seen.push_back(name + (a.ctx.done() ? "" : " (context live)"));
      if (!a.currentTokenText().empty()) seen.back() += " (token set)";
    };
  };
  // Registered in exactly the reverse of the expected order, so running the stages as registered
  // would fail.
  steps.add(ShutdownStage::CloseDatabase, rec("database"));
  steps.add(ShutdownStage::StopScheduler, rec("scheduler"));
  steps.add(ShutdownStage::PauseRecognition, rec("recognition"));
  steps.add(ShutdownStage::CloseDouyin, rec("douyin"));
  steps.add(ShutdownStage::CloseBrowsers, rec("browsers"));
  app.setLifecycle(&steps);
  // No start-up stages are registered here; the call passes through start-up before shutdown is
  // tested.
  app.startup(Context::background());
  // An assertion that ends the test, because the later check for the session file means nothing if
  // saving failed.
  ASSERT_TRUE(config::SaveSession("http://127.0.0.1:8080", "tok"));
  app.setToken("tok");
  app.shutdown();
  app.shutdown();  // runs once
  // A second run would add five more entries. "token set" on the database entry shows that the
  // token is cleared only after that stage.
  EXPECT_EQ(seen, (std::vector<std::string>{"browsers (token set)", "douyin (token set)", "recognition (token set)",
                                            "scheduler (token set)", "database (token set)"}));
  EXPECT_EQ(app.currentTokenText(), "");
  // Only the in-memory token is cleared: the saved session stays.
  EXPECT_TRUE(std::filesystem::exists(config::sessionPath()));
  auto refused = app.call("GetVersion", "[]");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, kNotReadyText);
}

using RecordingShell = testing::FakeShell;

class FakeBackend : public TrayBackend {
 public:
  bool connect = true;
  int stops = 0;
  // Readiness is reported inside start, so the tray's state is settled without waiting for a
  // thread or event.
  void start(DesktopTray& t) override { t.setReady(connect); }
  void stop() override { ++stops; }
};

// Each row sets up one reason for closing or staying open and checks both the decision and the
// shell requests it caused.
TEST(Lifecycle, CloseHidesToTrayOnlyWhileTheIconIsShownAndNotDuringUpdateRestart) {
  struct Row {
    const char* name;
    bool trayHost;
    bool exiting;
    bool restartStage;
    bool keepOpen;
  };
  const Row rows[] = {
      {"icon shown", true, false, false, true},
      {"no tray host", false, false, false, false},
      {"exit chosen", true, true, false, false},
      {"update restart", true, false, true, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto shell = std::make_shared<RecordingShell>();
    auto backend = std::make_shared<FakeBackend>();
    backend->connect = r.trayHost;
    DesktopTray tray(backend, shell);
    App app;
    app.tray = &tray;
    tray.start(Context::background());
    if (r.exiting) tray.exitFromMenu();
    if (r.restartStage) {
      // The lock ends with this block, so updateMu is free again when desktopBeforeClose runs.
      std::lock_guard lock(app.updateMu);
      app.updateProgress.active = true;
      app.updateProgress.stage = "restart";
    }
    EXPECT_EQ(app.desktopBeforeClose(), r.keepOpen);
    // The first row expects only "hide", the exit row only "quit", and the other two no requests
    // at all.
    std::vector<std::string> want;
    if (r.exiting) want.push_back("quit");
    if (r.keepOpen) want.push_back("hide");
    EXPECT_EQ(shell->calls, want);
  }
}

TEST(Lifecycle, TrayShowsWindowAfterStartAndStopsOnce) {
  auto shell = std::make_shared<RecordingShell>();
  auto backend = std::make_shared<FakeBackend>();
  DesktopTray tray(backend, shell);
  tray.show();  // before start: no context yet, nothing shown
  EXPECT_TRUE(shell->calls.empty());
  tray.start(Context::background());
  tray.show();
  // Exactly one "show" means the request made before start was dropped, not kept for later.
  EXPECT_EQ(shell->calls, std::vector<std::string>{"show"});
  tray.stop();
  EXPECT_TRUE(tray.exiting());
  EXPECT_FALSE(tray.ready());
  EXPECT_FALSE(tray.beforeClose());
  // Read while tray is still in scope, so the count covers the explicit stop and nothing its
  // destruction might add.
  EXPECT_EQ(backend->stops, 1);
}

}  // namespace
}  // namespace tavio::app
