// The application object over a real SQLite file and a storage root in a
// temporary folder, called through its method table with positional JSON
// arguments, with a scripted shell standing in for the desktop's dialogs.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/project/project_methods.h"
#include "app/shell_services.h"
#include "config/config.h"
#include "core/json.h"
#include "media/manager.h"
#include "store/db.h"
#include "store/project_repo.h"
#include "store/task_repo.h"
#include "store/workspace_repo.h"
#include "test_env.h"
#include "workspace/service.h"

namespace tavio::test {

namespace fs = std::filesystem;

// Dialogs answer what the test put in `answer`; every request is kept.
class ScriptedShell : public app::ShellServices {
 public:
  std::vector<std::string> answer;  // empty: the user cancelled
  std::vector<app::FileDialogOptions> asked;
  std::vector<std::string> askedKind;  // "single" or "multiple"
  std::vector<std::string> opened;

  Result<std::string> openFileDialog(const app::FileDialogOptions& o) override {
    asked.push_back(o);
    askedKind.push_back("single");
    return answer.empty() ? std::string() : answer.front();
  }
  Result<std::vector<std::string>> openMultipleFilesDialog(const app::FileDialogOptions& o) override {
    asked.push_back(o);
    askedKind.push_back("multiple");
    return answer;
  }
  Result<std::string> openDirectoryDialog(const app::FileDialogOptions&) override { return std::string(); }
  Result<std::string> saveFileDialog(const app::FileDialogOptions&) override { return std::string(); }
  Status clipboardSetText(const std::string&) override { return {}; }
  Status openURL(const std::string&) override { return {}; }
  Status openPath(const std::string& p) override {
    opened.push_back(p);
    return {};
  }
  void emit(const std::string&, const std::string&) override {}
  void showWindow() override {}
  void hideWindow() override {}
  void quit() override {}
};

template <class... A>
Json args(A&&... a) {
  Json j = Json::array();
  (j.push_back(Json(std::forward<A>(a))), ...);
  return j;
}

class MethodsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tempDir("pm");
    root = dir / "root";
    ASSERT_TRUE(reopen());
    auto cfg = std::make_shared<config::Config>(config::DefaultConfig());
    cfg->StoragePath = root.string();
    app.cfg = cfg;
    shell = std::make_shared<ScriptedShell>();
    app.shell = shell;
  }
  void TearDown() override {
    if (db) (void)db->Close();
  }

  // Opens the database file again (the one open connection closed first) and
  // wires the application to it: a new start over the same files, in this
  // process or in a forked child. False when the file does not open.
  bool reopen() {
    if (db && !db->closed()) (void)db->Close();
    auto opened = store::OpenDB(dir / "tavio_data.db");
    EXPECT_TRUE(opened) << opened.error().message();
    if (!opened) return false;
    db = *opened;
    app.db = db;
    app.projectRepo = std::make_shared<store::ProjectRepo>(db);
    tasks = std::make_shared<store::TaskRepo>(db);
    work = workspace::New(app.projectRepo, std::make_shared<store::WorkspaceRepo>(db), tasks, root.string());
    app.setWork(work);
    return true;
  }

  // The result of a call that must succeed.
  Json ok(std::string_view method, const Json& a) {
    auto out = app.call(method, json::encode(a));
    EXPECT_TRUE(out.ok) << method << ": " << out.error;
    if (!out.ok) return Json();
    auto parsed = json::parse(out.result);
    EXPECT_TRUE(parsed) << out.result;
    return parsed ? *parsed : Json();
  }
  // The error text of a call that must fail.
  std::string refused(std::string_view method, const Json& a) {
    auto out = app.call(method, json::encode(a));
    EXPECT_FALSE(out.ok) << method << " answered " << out.result;
    return out.error;
  }

  std::string newProject(const std::string& category, const std::string& settings = "") {
    Json p = {{"category", category}, {"title", "测试项目"}, {"duration", "60s"}, {"settings_json", settings}};
    return ok("CreateProject", args(p)).value("id", "");
  }
  Json project(const std::string& id) {
    auto p = app.projectRepo->GetProject(id);
    EXPECT_TRUE(p && *p);
    return p && *p ? store::toJson(**p) : Json();
  }
  std::int64_t count(const std::string& sql, const store::Params& params = {}) {
    auto n = db->queryInt(sql, params);
    EXPECT_TRUE(n) << sql;
    return n ? *n : -1;
  }
  fs::path projectDir(const std::string& id) const { return root / "projects" / id; }
  std::vector<std::string> entries(const fs::path& d) const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(d, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // The media manager on the system's tools.
  void useMedia() {
    requireTool("ffmpeg");
    requireTool("ffprobe");
    auto m = media::Manager::New();
    ASSERT_FALSE(m.missing) << m.missing->message();
    app.media = m.manager;
  }
  // A one-second video-only clip made with lavfi.
  fs::path makeClip(const std::string& name) {
    fs::path out = dir / "src" / name;
    fs::create_directories(out.parent_path());
    std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=160x120:rate=10 -t 1 -c:v libx264 "
                      "-preset ultrafast -pix_fmt yuv420p '" + out.string() + "'";
    EXPECT_EQ(shell_(cmd), 0) << cmd;
    return out;
  }
  fs::path writeSource(const std::string& name, const std::string& bytes) {
    fs::path p = dir / "src" / name;
    writeFile(p, bytes);
    return p;
  }
  static int shell_(const std::string& cmd) { return tavio::test::shell(cmd); }

  app::App app;
  fs::path dir, root;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<store::TaskRepo> tasks;
  std::shared_ptr<workspace::Service> work;
  std::shared_ptr<ScriptedShell> shell;
};

inline std::string pngBytes(std::size_t size = 80) {
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  s.resize(size, 'p');
  return s;
}
inline std::string jpegBytes() { return std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + std::string(64, 'j'); }

}  // namespace tavio::test
