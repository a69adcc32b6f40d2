// The task engine as the application runs it: an App over a real SQLite
// file and a storage root in a temporary folder, the media manager on
// Debian's ffmpeg, the real task handler, and a scheduler around it whose
// handler is wrapped to record what ran, in which order and how many at once.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/project/task_handler.h"
#include "config/config.h"
#include "core/context.h"
#include "core/format.h"
#include "core/json.h"
#include "media/manager.h"
#include "media_fixtures.h"
#include "scheduler/scheduler.h"
#include "store/db.h"
#include "store/project_repo.h"
#include "store/task_repo.h"
#include "store/workspace_repo.h"
#include "test_env.h"
#include "test_limits.h"
#include "workspace/import.h"
#include "workspace/service.h"

namespace tavio::enginetest {

namespace fs = std::filesystem;
using Outcome = ::tavio::Result<scheduler::Result>;

// One run of the handler as the recorder saw it.
struct RunRecord {
  // The message is the error text the task carried when it was handed in, such as one left by an
  // earlier attempt, not the error of this call; that shows only as ok being false.
  std::string id, kind, message;
  int attempt = 0;
  bool ok = false;
};

// Wraps the real handler: records every call and the most calls inside at once.
class RecordingHandler : public scheduler::Handler {
 public:
  explicit RecordingHandler(std::shared_ptr<scheduler::Handler> inner) : inner_(std::move(inner)) {}
  // Polls and runs go through the same recorder and land in one list, with nothing in a record to
  // tell them apart.
  Outcome Poll(const Context& ctx, const store::Task& t) override {
    return around(t, [&] { return inner_->Poll(ctx, t); });
  }
  Outcome Run(const Context& ctx, const store::Task& t) override {
    return around(t, [&] { return inner_->Run(ctx, t); });
  }
  // Returns a copy taken under the lock, so a test can read it while workers are still adding
  // records.
  std::vector<RunRecord> runs() {
    std::lock_guard lk(mu_);
    return runs_;
  }
  int maxInside() const { return maxInside_.load(); }
  int started() const { return started_.load(); }

 private:
  // Counts the call in, runs it without holding the lock so that calls can overlap, then stores
  // the record and counts it out.
  template <class F>
  Outcome around(const store::Task& t, F&& f) {
    int now = ++inside_;
    // Raises the maximum without a lock. A failed exchange reloads m, so with now at 2 and m at 1,
    // another thread storing 3 first makes m 3 and ends the loop, and the higher value stays.
    for (int m = maxInside_.load(); now > m && !maxInside_.compare_exchange_weak(m, now);) {
    }
    // Counted before the handler runs, so started() can be ahead of the number of records while
    // calls are in progress.
    ++started_;
    Outcome out = f();
    {
      std::lock_guard lk(mu_);
      // Appended after the handler returns, so the list is in the order calls finished; a short
      // call that began later can stand before a long one.
      runs_.push_back({t.ID, t.Kind, t.ErrorMessage, t.Attempt, out.has_value()});
    }
    --inside_;
    return out;
  }
  std::shared_ptr<scheduler::Handler> inner_;
  std::mutex mu_;
  std::vector<RunRecord> runs_;
  std::atomic<int> inside_{0}, maxInside_{0}, started_{0};
};

// Delegates to the real tools; once armed, the first ffmpeg run whose
// arguments mention `marker` blocks until its context is cancelled and then
// ends as a killed tool does.
class GateRunner : public media::Runner {
 public:
  // Decides under the lock whether this run is the one to hold, then waits or delegates with the
  // lock released, so that other tool runs and waitHeld can go on meanwhile.
  media::RunOutput Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args) override {
    bool hold = false;
    {
      std::lock_guard lk(mu);
      // An empty marker is ruled out because find("") matches every argument and would hold
      // whichever run came first.
      if (armed && !marker.empty()) {
        for (const auto& a : args)
          if (a.find(marker) != std::string::npos) hold = true;
        if (hold) {
          // Disarming under the same lock lets only one run be held per arm(), even when two
          // matching runs arrive together.
          armed = false;
          held = true;
        }
      }
    }
    cv.notify_all();
    if (hold) {
      // The limit of 30 seconds keeps a test that never cancels the context from hanging here for
      // good.
      ctx.sleepFor(std::chrono::seconds(30));
      // The context's error is wrapped, so the cancellation stays in the chain as the cause of the
      // killed tool.
      return {"", "", fail(errorf("signal: killed: %w", ctx.errOr()))};
    }
    return real.Run(ctx, program, args);
  }
  // Call it before the work that should be held begins. Clearing held makes a later waitHeld wait
  // for the new run instead of answering for an earlier one.
  void arm(std::string m) {
    std::lock_guard lk(mu);
    marker = std::move(m);
    armed = true;
    held = false;
  }
  // The flag stays set until the next arm(), so a hold that came before this call still gives true
  // at once; false means the limit passed without one.
  bool waitHeld(std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return held; });
  }

 private:
  media::ExecRunner real;
  std::mutex mu;
  std::condition_variable cv;
  std::string marker;
  bool armed = false, held = false;
};

// SetUp builds the app without a scheduler, so a test can create projects, import media and arm
// the gate before startScheduler lets tasks run. The helpers report failures through gtest, and
// those that return a value hand back a default or the input when the step failed.
class Engine : public ::testing::Test {
 protected:
  void SetUp() override {
    test::requireTool("ffmpeg");
    test::requireTool("ffprobe");
    dir = test::tempDir("engine");
    root = dir / "root";
    app = std::make_unique<app::App>();
    auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
    cfg->StoragePath = root.string();
    app->cfg = cfg;
    // The database lies beside the storage root, not inside it.
    auto opened = store::OpenDB(dir / "tavio_data.db");
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    app->db = db;
    app->projectRepo = std::make_shared<store::ProjectRepo>(db);
    work = workspace::New(std::make_shared<store::ProjectRepo>(db), std::make_shared<store::WorkspaceRepo>(db),
                          std::make_shared<store::TaskRepo>(db), root.string());
    app->setWork(work);
    // This first manager only locates the tools. The app gets a second one with the same paths but
    // with the gate as its runner, so that a test can hold a tool run.
    auto found = media::Manager::New();
    ASSERT_FALSE(found.missing) << found.missing->message();
    auto [ffmpeg, ffprobe] = found.manager->toolPaths();
    gate = std::make_shared<GateRunner>();
    app->media = media::Manager::NewWithTools(gate, ffmpeg, ffprobe);
  }
  void TearDown() override {
    // gtest calls TearDown even when an ASSERT in SetUp gave up early, hence the null checks. The
    // scheduler stops before the database closes because its tasks are read from and written to
    // it.
    if (app && app->scheduler) app->scheduler->Stop();
    if (db) (void)db->Close();
  }

  // The application's scheduler with a short tick, around a recorder of the real handler.
  void startScheduler() {
    // Recorder and scheduler are made only when absent, so a second call after a stop keeps the
    // earlier records and counts, and a test may set its own beforehand. The handler gets a plain
    // pointer to the app, which must outlive it.
    if (!recorder) recorder = std::make_shared<RecordingHandler>(std::make_shared<app::aiTaskHandler>(app.get()));
    if (!app->scheduler) {
      scheduler::Options o;
      o.interval = std::chrono::milliseconds(20);
      app->scheduler = scheduler::New(work->Tasks, recorder, o);
    }
    app->scheduler->Start(app->ctx);
  }

  // A bound call that must succeed; its JSON result.
  Json call(const std::string& method, const Json& args) {
    auto out = app->call(method, json::encode(args));
    EXPECT_TRUE(out.ok) << method << ": " << out.error;
    // An empty result is parsed as null, so a method that returns nothing does not look like
    // broken JSON.
    auto parsed = json::parse(out.result.empty() ? "null" : out.result);
    return parsed ? *parsed : Json();
  }
  std::string callError(const std::string& method, const Json& args) {
    auto out = app->call(method, json::encode(args));
    EXPECT_FALSE(out.ok) << method << " answered " << out.result;
    return out.error;
  }

  store::Project newProject(const std::string& category, const std::string& title = "测试项目") {
    store::Project p;
    p.Category = category;
    p.Title = title;
    p.Duration = "60s";
    auto created = work->CreateProject(p);
    EXPECT_TRUE(created) << created.error().message();
    return created ? *created : p;
  }
  // Reads the stored project and writes it back with only the settings replaced, so the other
  // fields keep their values. The ASSERT leaves this helper only; the test itself goes on.
  void setSettings(const std::string& projectID, const std::string& settings) {
    auto p = project(projectID);
    p.SettingsJSON = settings;
    auto st = work->UpdateProject(p);
    ASSERT_TRUE(st) << st.error().message();
  }
  store::Project project(const std::string& id) {
    // Two things can be missing: the outer check is for a failed query, the inner one for a
    // project that does not exist.
    auto p = work->Projects->GetProject(id);
    EXPECT_TRUE(p && *p);
    return p && *p ? **p : store::Project{};
  }
  store::Asset import(const std::string& projectID, const std::string& role, const fs::path& file) {
    workspace::AssetImporter im{work.get(), app->media.get()};
    auto a = im.Import(ctx, projectID, role, file);
    EXPECT_TRUE(a) << a.error().message();
    return a ? *a : store::Asset{};
  }
  store::Storyboard addStoryboard(const std::string& projectID, double seconds, const std::string& subtitle) {
    store::Storyboard s;
    s.ProjectID = projectID;
    s.DurationSeconds = seconds;
    s.SubtitleText = subtitle;
    auto got = work->AddStoryboard(s);
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : s;
  }
  void bind(const std::string& projectID, const store::Asset& a, const store::Storyboard& sb) {
    auto st = work->Workspace->AttachAssetToStoryboard(projectID, a.ID, sb.ID, "video");
    ASSERT_TRUE(st) << st.error().message();
  }
  std::vector<store::Storyboard> storyboards(const std::string& projectID) {
    auto l = work->Workspace->ListStoryboards(projectID);
    EXPECT_TRUE(l);
    return l ? *l : std::vector<store::Storyboard>{};
  }

  // Source clips go below dir/src, outside the storage root, so an import has to bring them in
  // from elsewhere.
  fs::path clip(const std::string& name, double seconds, mediatest::Sound sound = mediatest::Sound::Stereo,
                int fps = 25) {
    mediatest::ClipSpec s;
    s.seconds = seconds;
    s.sound = sound;
    s.fps = fps;
    return mediatest::makeClip(dir / "src" / name, s);
  }
  fs::path png(const std::string& name) {
    fs::path p = dir / "src" / name;
    fs::create_directories(p.parent_path());
    // The path stands in single quotes for the shell, so the name must not contain one.
    EXPECT_EQ(test::shell("ffmpeg -v error -y -f lavfi -i color=c=blue:s=32x32 -frames:v 1 '" + p.string() + "'"), 0);
    return p;
  }

  // The project's tasks in insertion order.
  std::vector<store::Task> tasksOf(const std::string& projectID) {
    auto l = work->Tasks->ListProject(projectID);
    EXPECT_TRUE(l);
    std::vector<store::Task> out = l ? *l : std::vector<store::Task>{};
    // The repository lists the newest task first; reversing it gives insertion order.
    std::reverse(out.begin(), out.end());
    return out;
  }
  store::Task task(const std::string& id) {
    auto t = work->Tasks->Get(id);
    EXPECT_TRUE(t && *t) << id;
    return t && *t ? **t : store::Task{};
  }
  static bool finalStatus(const std::string& s) { return s == "succeeded" || s == "failed" || s == "canceled"; }
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(120)) {
    return test::waitUntil(pred, limit);
  }
  bool waitAllFinal(const std::string& projectID) {
    return waitFor([&] {
      auto ts = tasksOf(projectID);
      // An empty list counts as not finished. all_of is true for no elements, so without this
      // check the wait would end before the first task was inserted.
      return !ts.empty() && std::all_of(ts.begin(), ts.end(), [](const store::Task& t) { return finalStatus(t.Status); });
    });
  }
  // Every entry below the project folder whose name marks a temporary file or work folder.
  std::vector<std::string> leftovers(const std::string& projectID) {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a project folder that does not exist gives the end iterator and so an
    // empty list, not an exception.
    for (auto it = fs::recursive_directory_iterator(root / "projects" / projectID, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string n = it->path().filename().string();
      // Matches names such as ".part", "a.mp4.tmp-1" and "tavio-concat-1", for files and folders
      // alike; the walk also enters matching folders, so their matching contents are listed too.
      if (n.starts_with(".") || n.find(".tmp-") != std::string::npos || n.starts_with("tavio-concat-"))
        out.push_back(it->path().string());
    }
    return out;
  }
  // The argument must be relative to the root, since an absolute path would replace the root when
  // joined.
  std::string storagePath(const std::string& rel) const { return (root / rel).string(); }

  Context ctx = Context::background();
  fs::path dir, root;
  std::unique_ptr<app::App> app;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<workspace::Service> work;
  std::shared_ptr<GateRunner> gate;
  // Null until startScheduler is first called, unless a test sets it.
  std::shared_ptr<RecordingHandler> recorder;
};

}  // namespace tavio::enginetest
