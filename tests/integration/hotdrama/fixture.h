// The application object over a real SQLite file and storage root, called
// through its method table, with the model replaced by scripted answers (a
// hook may run while the "model" thinks) and dialogs answered by the test.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/hotdrama/hot_drama.h"
#include "app/shell_services.h"
#include "config/config.h"
#include "core/json.h"
#include "media/manager.h"
#include "store/db.h"
#include "store/hot_drama_repo.h"
#include "store/project_repo.h"
#include "store/task_repo.h"
#include "store/workspace_repo.h"
#include "test_env.h"
#include "workspace/service.h"

namespace tavio::test {

// Stands in for the desktop: a test sets the answer fields before calling a method that opens a
// dialog, and the method gets them back at once. Save requests and opened addresses are recorded
// in call order for checking afterwards; the other actions succeed without effect.
class DialogShell : public app::ShellServices {
 public:
  std::string openAnswer, saveAnswer;  // empty: cancelled
  std::vector<std::string> multiAnswer;
  std::vector<app::FileDialogOptions> saveAsked;
  std::vector<std::string> urls;
  Result<std::string> openFileDialog(const app::FileDialogOptions&) override { return openAnswer; }
  Result<std::vector<std::string>> openMultipleFilesDialog(const app::FileDialogOptions&) override {
    return multiAnswer;
  }
  Result<std::string> openDirectoryDialog(const app::FileDialogOptions&) override { return std::string(); }
  Result<std::string> saveFileDialog(const app::FileDialogOptions& o) override {
    saveAsked.push_back(o);
    return saveAnswer;
  }
  Status clipboardSetText(const std::string&) override { return {}; }
  Status openURL(const std::string& u) override {
    urls.push_back(u);
    return {};
  }
  Status openPath(const std::string&) override { return {}; }
  void emit(const std::string&, const std::string&) override {}
  void showWindow() override {}
  void hideWindow() override {}
  void quit() override {}
};

// Packs the arguments of a method call by position, as app.call expects them once encoded:
// args("", "x") gives ["","x"]. The comma fold pushes them from left to right, so the order of the
// call is kept.
template <class... A>
Json args(A&&... a) {
  // Starting from an explicit array makes a call without arguments encode as [] and not as null.
  Json j = Json::array();
  (j.push_back(Json(std::forward<A>(a))), ...);
  return j;
}

// What the scripted model is asked and answers.
struct ScriptedModel {
  // The generator takes this lock to record the request and pick the answer, because a call may
  // run on another thread than the test's. Tests assign whileThinking without it, so do that only
  // while no model call is running.
  std::mutex mu;
  std::vector<std::string> tasks, prompts;
  std::vector<Json> answers;                 // taken in order; the last one repeats
  std::function<void()> whileThinking;       // runs inside the call
};

// Gives each test its own folder, database, app, shell and scripted model. Tests call methods
// through ok and refused, and look behind the app with document and projectRow, which read the
// database directly.
class HotDramaFixture : public ::testing::Test {
 public:
  void SetUp() override {
    dir = tempDir("hd");
    root = dir / "root";
    // A failed open ends SetUp here and leaves db null, which is why TearDown checks it before
    // closing.
    auto opened = store::OpenDB(dir / "tavio_data.db");
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    app.db = db;
    app.projectRepo = std::make_shared<store::ProjectRepo>(db);
    work = workspace::New(app.projectRepo, std::make_shared<store::WorkspaceRepo>(db),
                          std::make_shared<store::TaskRepo>(db), root.string());
    app.setWork(work);
    auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
    // The config and the workspace service must name the same root, or files written through one
    // would not be found through the other.
    cfg->StoragePath = root.string();
    app.cfg = cfg;
    shell = std::make_shared<DialogShell>();
    app.shell = shell;
    model = std::make_shared<ScriptedModel>();
    // The lambdas hold the shared pointer and not the fixture, so the model's state lives as long
    // as a generator that may still use it.
    app::setHotDramaGenerator(app, [m = model]() -> Result<aiclient::Generate> {
      return aiclient::Generate([m](const Context&, const std::string& task, const std::string& prompt,
                                    const std::optional<std::vector<std::string>>&) -> Result<Json> {
        std::function<void()> hook;
        Json answer;
        {
          std::lock_guard lock(m->mu);
          m->tasks.push_back(task);
          m->prompts.push_back(prompt);
          // The request is already recorded at this point, so a test can see that the model was
          // asked even when no answer was scripted.
          if (m->answers.empty()) return fail("模型任务未完成，请检查服务状态后重试");
          answer = m->answers.front();
          // With answers A and B the first call gets A, and the second and later ones get B.
          if (m->answers.size() > 1) m->answers.erase(m->answers.begin());
          hook = m->whileThinking;
        }
        // The hook is copied under the lock but run after its release, since the mutex is not
        // recursive and a hook may call answer() itself. The answer is already taken by then, so
        // such a change counts from the next call on.
        if (hook) hook();
        return answer;
      });
    });
  }
  void TearDown() override {
    // The job must have ended before the database is closed, as it may still be using it.
    waitJob(lastJobProject);
    if (db) (void)db->Close();
  }

  // The compose job of the project once it no longer runs (ffmpeg is slow
  // on a loaded machine: up to five minutes).
  Json waitJob(const std::string& id) {
    // An empty id means no composition was started, so TearDown passes straight through.
    if (id.empty()) return Json();
    // 3000 rounds with a pause of 100 ms make the five minutes.
    for (int i = 0; i < 3000; ++i) {
      auto out = app.call("GetHotDrama", json::encode(args(id)));
      if (!out.ok) return Json();
      Json job = (*json::parse(out.result))["job"];
      if (!job.value("running", false)) return job;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "composition did not end";
    return Json();
  }
  std::string lastJobProject;

  // A refusal is reported as a failure but does not stop the test; the caller then gets a null
  // value.
  Json ok(std::string_view method, const Json& a) {
    auto out = app.call(method, json::encode(a));
    EXPECT_TRUE(out.ok) << method << ": " << out.error;
    if (!out.ok) return Json();
    auto parsed = json::parse(out.result);
    return parsed ? *parsed : Json();
  }
  std::string refused(std::string_view method, const Json& a) {
    auto out = app.call(method, json::encode(a));
    EXPECT_FALSE(out.ok) << method << " answered " << out.result;
    return out.error;
  }
  // Replaces whatever is left of the earlier script, so answers never carry over from one step to
  // the next.
  void answer(std::vector<Json> answers) {
    std::lock_guard lock(model->mu);
    model->answers = std::move(answers);
  }

  // A project made from the user's own subject.
  std::string newProject(const std::string& subject = "我的题材") {
    return ok("CreateHotDrama", args("", subject)).value("id", "");
  }
  // Reads what is stored, not what a method answered, so comparing the two shows whether they
  // agree.
  store::HotDramaDocument document(const std::string& id) {
    auto d = store::NewHotDramaRepo(db).Document(id);
    EXPECT_TRUE(d) << d.error().message();
    return d ? *d : store::HotDramaDocument{};
  }
  // Goes past the checks and merging of SaveHotDrama, which lets a test store clips, outputs and
  // odd episode numbers. The ASSERT leaves only this helper, not the test that called it.
  void saveDocument(const std::string& id, store::HotDramaDocument d) {
    ASSERT_TRUE(store::NewHotDramaRepo(db).SaveDocument(id, d));
  }
  store::Project projectRow(const std::string& id) {
    auto p = app.projectRepo->GetProject(id);
    // Two things can be missing: the query may fail, or it may succeed and find no row.
    EXPECT_TRUE(p && *p);
    return p && *p ? **p : store::Project{};
  }

  // Only tests that handle real clips call this, so the others run without ffmpeg installed.
  void useMedia() {
    requireTool("ffmpeg");
    requireTool("ffprobe");
    auto m = media::Manager::New();
    ASSERT_FALSE(m.missing) << m.missing->message();
    app.media = m.manager;
  }
  // A small clip made with lavfi (with a tone when audio is asked for).
  fs::path makeClip(const std::string& name, double seconds = 1.0) {
    fs::path out = dir / "src" / name;
    fs::create_directories(out.parent_path());
    // One generated picture source is the only input: 160 by 288 at 10 frames a second, so the
    // default clip has ten frames and stays quick to encode.
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=160x288:rate=10 -t " + std::to_string(seconds) +
                      " -c:v libx264 -preset ultrafast -pix_fmt yuv420p '" + out.string() + "'";
    EXPECT_EQ(::tavio::test::shell(cmd), 0) << cmd;
    return out;
  }

  // Members are destroyed in reverse order, so app goes first, while the objects it shares with
  // the test are still held here.
  fs::path dir, root;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<workspace::Service> work;
  std::shared_ptr<DialogShell> shell;
  std::shared_ptr<ScriptedModel> model;
  app::App app;
};

// A series with characters and outline, and episode scripts long enough.
inline store::HotDramaSeries sampleSeries() {
  // The character and the outline rows carry no id; tests that match items by id set their own.
  store::HotDramaSeries s;
  s.title = "逆袭记";
  s.genre = "都市";
  s.logline = "卖点";
  s.characters = {{"林夏", "主角", "短发", "倔强"}};
  s.outline = {{"一", "起", "钩"}, {"二", "承", "钩"}};
  return s;
}

// Counts characters and not bytes: the character takes three bytes in UTF-8, so 60 of them are 180
// bytes. The limits under test are in characters.
inline std::string longScript(int chars = 60) {
  std::string s;
  for (int i = 0; i < chars; ++i) s += "字";
  return s;
}

// The clip fields stay empty. An empty id stands for a shot that the page has just added, which
// gets its id when it is saved.
inline store::HotDramaShot shot(std::string id, int seconds, std::string line = "") {
  store::HotDramaShot s;
  s.id = std::move(id);
  s.duration_seconds = seconds;
  s.scene = "场景";
  s.line = std::move(line);
  s.prompt = "提示词";
  return s;
}

}  // namespace tavio::test
