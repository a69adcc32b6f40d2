// Moving the storage root through the bound methods, over a real database,
// a real configuration file and a running scheduler: refusals that change
// nothing, a verified move that leaves the old root as it was, and failures
// midway that leave the program on the old root with no staging folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/shell_services.h"
#include "config/config.h"
#include "core/crypto.h"
#include "core/json.h"
#include "scheduler/scheduler.h"
#include "store/db.h"
#include "store/project_repo.h"
#include "store/task_repo.h"
#include "store/workspace_repo.h"
#include "test_env.h"
#include "workspace/service.h"

namespace tavio::test {
namespace {

namespace fs = std::filesystem;

class IdleHandler : public scheduler::Handler {
 public:
  ::tavio::Result<scheduler::Result> Poll(const Context&, const store::Task&) override { return scheduler::Result{}; }
  ::tavio::Result<scheduler::Result> Run(const Context&, const store::Task&) override { return scheduler::Result{}; }
};

class FolderDialog : public app::ShellServices {
 public:
  std::string answer;  // empty: cancelled
  std::vector<std::string> titles;
  Result<std::string> openDirectoryDialog(const app::FileDialogOptions& o) override {
    titles.push_back(o.title);
    return answer;
  }
  Result<std::string> openFileDialog(const app::FileDialogOptions&) override { return std::string(); }
  Result<std::vector<std::string>> openMultipleFilesDialog(const app::FileDialogOptions&) override {
    return std::vector<std::string>{};
  }
  Result<std::string> saveFileDialog(const app::FileDialogOptions&) override { return std::string(); }
  Status clipboardSetText(const std::string&) override { return {}; }
  Status openURL(const std::string&) override { return {}; }
  Status openPath(const std::string&) override { return {}; }
  void emit(const std::string&, const std::string&) override {}
  void showWindow() override {}
  void hideWindow() override {}
  void quit() override {}
};

// Every entry under root by relative path: "dir", "link", "special", or the
// file's SHA-256 and permission bits.
using Tree = std::map<std::string, std::string>;
Tree treeOf(const fs::path& root) {
  Tree t;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).string();
    auto st = it->symlink_status();
    if (fs::is_symlink(st)) t[rel] = "link";
    else if (fs::is_directory(st)) t[rel] = "dir";
    else if (fs::is_regular_file(st))
      t[rel] = crypto::sha256Hex(readFile(it->path())) + " " + std::to_string(int(st.permissions()) & 0777);
    else t[rel] = "special";
  }
  return t;
}
// Only the entries under the carried folders.
Tree carried(const Tree& t) {
  Tree out;
  for (const auto& [k, v] : t)
    for (std::string_view top : {"projects", "downloads", "exports", "temp"})
      if (k == top || k.starts_with(std::string(top) + "/")) out[k] = v;
  return out;
}
std::vector<std::string> namesIn(const fs::path& d) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(d, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class StorageMigration : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::weakly_canonical(tempDir("mig"));
    ::setenv("TAVIO_CLIENT_CONFIG_DIR", (dir / "config").c_str(), 1);
    oldRoot = dir / "old";
    // An old root without "downloads", with a folder that is not carried.
    writeFile(oldRoot / "projects/p1/assets/ref.png", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(300, 'p'));
    std::string big(1024 * 1024 + 7, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char((i * 131 + i / 4096) & 0xff);
    writeFile(oldRoot / "projects/p1/segments/normalized-001.mp4", big);
    writeFile(oldRoot / "projects/p1/temp/empty.txt", "");
    writeFile(oldRoot / "projects/p2/exports/片段 一.mp4", "clip");
    fs::permissions(oldRoot / "projects/p2/exports/片段 一.mp4", fs::perms(0640));
    fs::create_directories(oldRoot / "exports/empty-folder");
    writeFile(oldRoot / "temp/job/part", "part");
    writeFile(oldRoot / "other/keep.txt", "not carried");
    oldTree = treeOf(oldRoot);

    auto opened = store::OpenDB(dir / "tavio_data.db");
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    app.db = db;
    app.projectRepo = std::make_shared<store::ProjectRepo>(db);
    auto tasks = std::make_shared<store::TaskRepo>(db);
    work = workspace::New(app.projectRepo, std::make_shared<store::WorkspaceRepo>(db), tasks, oldRoot.string());
    app.setWork(work);
    cfg = std::make_shared<config::Config>(config::DefaultConfig());
    cfg->StoragePath = oldRoot.string();
    ASSERT_TRUE(config::SaveConfig(*cfg));
    app.cfg = cfg;
    configText = readFile(config::GetConfigFilePath());
    app.scheduler = scheduler::New(tasks, std::make_shared<IdleHandler>());
    app.scheduler->Start(app.ctx);
    shell = std::make_shared<FolderDialog>();
    app.shell = shell;
  }
  void TearDown() override {
    config::setFaultHook(nullptr);
    if (app.scheduler) app.scheduler->Stop();
    if (db) (void)db->Close();
  }

  app::CallOutcome call(std::string_view method, const Json& args) { return app.call(method, json::encode(args)); }
  std::string refused(std::string_view method, const std::string& target) {
    auto out = call(method, Json::array({target}));
    EXPECT_FALSE(out.ok) << method << "(" << target << ") answered " << out.result;
    return out.error;
  }
  std::string storagePath() {
    auto out = call("GetStoragePath", Json::array());
    EXPECT_TRUE(out.ok) << out.error;
    return out.ok ? json::parse(out.result)->get<std::string>() : std::string();
  }

  // The program still works on the old root, exactly as before.
  void expectOnOldRoot() {
    EXPECT_EQ(readFile(config::GetConfigFilePath()), configText);
    EXPECT_EQ(app.cfg, cfg);
    EXPECT_EQ(app.work(), work);
    EXPECT_EQ(work->StorageRoot(), oldRoot.string());
    EXPECT_EQ(storagePath(), oldRoot.string());
    EXPECT_EQ(treeOf(oldRoot), oldTree);
    EXPECT_TRUE(app.scheduler->started());
  }
  // No staging folder left anywhere under the folder.
  static void expectNoStaging(const fs::path& d) {
    for (const auto& [rel, kind] : treeOf(d)) EXPECT_EQ(rel.find(".tavio-migration_"), std::string::npos) << rel;
  }

  app::App app;
  fs::path dir, oldRoot;
  Tree oldTree;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<workspace::Service> work;
  std::shared_ptr<config::Config> cfg;
  std::string configText;
  std::shared_ptr<FolderDialog> shell;
};

TEST_F(StorageMigration, RefusalsBeforeCopyingChangeNothing) {
  fs::create_directories(dir / "elsewhere");
  fs::create_symlink(oldRoot, dir / "alias-of-old");
  fs::create_symlink(oldRoot / "projects", dir / "elsewhere/into-projects");
  fs::create_symlink(dir, dir / "elsewhere/above-old");
  writeFile(dir / "busy-temp/temp/left.txt", "x");
  fs::create_directories(dir / "busy-temp/projects");  // empty: fine on its own
  writeFile(dir / "busy-projects/projects/p9/a", "x");

  struct Case {
    std::string target;
    std::string error;
  } cases[] = {
      {"", "存储路径不能为空"},
      {" \t ", "存储路径不能为空"},
      {oldRoot.string(), "新旧存储目录不能相同"},
      {oldRoot.string() + "/./", "新旧存储目录不能相同"},
      {(dir / "alias-of-old").string(), "新旧存储目录不能相同"},
      {(oldRoot / "projects/p1").string(), "新旧存储目录不能互相包含"},
      {(dir / "alias-of-old/new").string(), "新旧存储目录不能互相包含"},
      {dir.string(), "新旧存储目录不能互相包含"},
      {(dir / "elsewhere/into-projects/new").string(), "新旧存储目录不能互相包含"},
      {(dir / "elsewhere/above-old").string(), "新旧存储目录不能互相包含"},
      {(dir / "busy-temp").string(), "目标目录 temp 已有数据"},
      {(dir / "busy-projects").string(), "目标目录 projects 已有数据"},
      // Not taken from wherever the program happens to have been started.
      {"relative-root", "请填写本机文件夹的完整路径"},
      {" ./relative-root/new ", "请填写本机文件夹的完整路径"},
      {"~/relative-root", "请填写本机文件夹的完整路径"},
      // A name no file manager would show whole is refused before a folder is made.
      {(dir / "line\nbreak").string(), "文件夹路径中不能有换行、制表符等控制字符"},
      {(dir / "tab\tname").string(), "文件夹路径中不能有换行、制表符等控制字符"},
      {(dir / "bell\x07").string(), "文件夹路径中不能有换行、制表符等控制字符"},
      {(dir / "c1\xc2\x85name").string(), "文件夹路径中不能有换行、制表符等控制字符"},
      // A folder that takes no new folder is named, not the program's own work inside it.
      {"/proc/self", "所选文件夹 /proc/self 不能存放文件，请换一个位置"},
      // A path past the system's limit, named once and cut to a readable length.
      {"/" + std::string(4095, 'n'), "文件名或路径太长（/" + std::string(79, 'n') + "…" + std::string(79, 'n') + "）"},
  };
  const fs::path started = fs::current_path();
  fs::current_path(dir);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(refused("MigrateStoragePath", c.target), c.error);
    expectOnOldRoot();
  }
  fs::current_path(started);
  EXPECT_FALSE(fs::exists(dir / "relative-root"));
  EXPECT_FALSE(fs::exists(dir / "~"));
  for (const char* made : {"line\nbreak", "tab\tname", "bell\x07", "c1\xc2\x85name"})
    EXPECT_FALSE(fs::exists(dir / made)) << made;
  EXPECT_EQ(namesIn(dir / "busy-temp"), (std::vector<std::string>{"projects", "temp"}));
  EXPECT_TRUE(fs::is_empty(dir / "busy-temp/projects"));
  expectNoStaging(dir);
}

TEST_F(StorageMigration, MovesVerifiedCopiesAndSwitchesOver) {
  fs::path newRoot = dir / "disk/new root";
  fs::create_directories(newRoot / "projects");  // an empty target folder is accepted
  writeFile(newRoot / "notes.txt", "the user's own file");
  bool stoppedDuringSave = false;
  config::setFaultHook([&](std::string_view point) -> Status {
    if (point == "config.save.created") stoppedDuringSave = !app.scheduler->started();
    return {};
  });

  auto out = call("SetStoragePath", Json::array({"  " + (dir / "disk/./new root/").string() + " "}));
  ASSERT_TRUE(out.ok) << out.error;

  // Every carried file with the same SHA-256 and permission bits; a missing
  // "downloads" becomes an empty folder; nothing else is carried.
  Tree want = carried(oldTree);
  want["downloads"] = "dir";
  EXPECT_EQ(carried(treeOf(newRoot)), want);
  EXPECT_EQ(namesIn(newRoot), (std::vector<std::string>{"downloads", "exports", "notes.txt", "projects", "temp"}));
  EXPECT_EQ(treeOf(oldRoot), oldTree);

  EXPECT_EQ(storagePath(), newRoot.string());
  auto saved = json::parse(readFile(config::GetConfigFilePath()));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->value("storage_path", ""), newRoot.string());
  EXPECT_EQ(saved->value("server_url", ""), cfg->ServerURL);
  // The service is moved in place: whoever holds it goes on with the new root.
  ASSERT_EQ(app.work(), work);
  EXPECT_EQ(app.work()->StorageRoot(), newRoot.string());
  auto resolved = app.work()->ResolveMediaPath("projects/p1/assets/ref.png");
  ASSERT_TRUE(resolved) << resolved.error().message();
  EXPECT_EQ(*resolved, newRoot / "projects/p1/assets/ref.png");

  EXPECT_TRUE(stoppedDuringSave);
  EXPECT_TRUE(app.scheduler->started());
  expectNoStaging(newRoot);

  // Moving back onto the old root is refused now that the old root is taken.
  EXPECT_EQ(refused("MigrateStoragePath", oldRoot.string()), "目标目录 projects 已有数据");
  EXPECT_EQ(storagePath(), newRoot.string());
}

// File names are case-sensitive: "OLD" beside "old" is another folder, and
// "Old/new" lies inside neither of them.
TEST_F(StorageMigration, AFolderNamedLikeTheRootInOtherLetterCaseIsAnotherPlace) {
  Tree want = carried(oldTree);
  want["downloads"] = "dir";
  for (const fs::path& target : {dir / "OLD", dir / "Old" / "new"}) {
    SCOPED_TRACE(target.string());
    auto out = call("SetStoragePath", Json::array({target.string()}));
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(storagePath(), target.string());
    EXPECT_EQ(carried(treeOf(target)), want);
  }
  EXPECT_EQ(treeOf(oldRoot), oldTree);
}

TEST_F(StorageMigration, FailureMidwayLeavesTheOldRootInUse) {
  struct Case {
    std::string name;
    std::function<void()> arrange, undo;
    std::string error;  // a prefix of the answer
  };
  const fs::path link = oldRoot / "projects/p1/temp/link.png";
  const fs::path pipe = oldRoot / "temp/job/pipe";
  const fs::path clip = oldRoot / "projects/p2/exports/片段 一.mp4";
  std::vector<Case> cases = {
      {"link in projects", [&] { fs::create_symlink("../assets/ref.png", link); }, [&] { fs::remove(link); },
       "复制 projects 失败: 拒绝迁移符号链接: p1/temp/link.png"},
      {"pipe in temp", [&] { ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0); }, [&] { fs::remove(pipe); },
       "复制 temp 失败: 拒绝迁移特殊文件: job/pipe"},
      {"carried folder is a link",
       [&] {
         fs::rename(oldRoot / "exports", dir / "real-exports");
         fs::create_directory_symlink(dir / "real-exports", oldRoot / "exports");
       },
       [&] {
         fs::remove(oldRoot / "exports");
         fs::rename(dir / "real-exports", oldRoot / "exports");
       },
       "复制 exports 失败: 拒绝迁移符号链接: ."},
      {"configuration not saved",
       [&] {
         config::setFaultHook([](std::string_view point) -> Status {
           if (point == "config.save.written") return fail("disk full");
           return {};
         });
       },
       [&] { config::setFaultHook(nullptr); }, "保存配置失败，迁移已完整回滚: "},
  };
  if (::geteuid() != 0) {  // root reads every file
    cases.push_back({"unreadable file", [&] { fs::permissions(clip, fs::perms::none); },
                     [&] { fs::permissions(clip, fs::perms(0640)); }, "复制 projects 失败: open "});
  }
  // Each move makes its target with two folders on the way to it: a failed
  // one leaves none of them, and a folder that was there before stays as it
  // was, an empty carried folder in it included.
  const fs::path mine = dir / "mine";
  fs::create_directories(mine / "projects");
  writeFile(mine / "notes.txt", "the user's own file");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    oldTree = treeOf(oldRoot);
    const fs::path made = dir / ("target-" + std::to_string(n++));
    for (const fs::path& target : {made / "a" / "b", mine}) {
      SCOPED_TRACE(target.string());
      std::string err = refused("MigrateStoragePath", target.string());
      EXPECT_TRUE(err.starts_with(c.error)) << err;
      expectOnOldRoot();
    }
    EXPECT_FALSE(fs::exists(made)) << "a folder made on the way to the target was left";
    EXPECT_EQ(namesIn(mine), (std::vector<std::string>{"notes.txt", "projects"}));
    EXPECT_TRUE(fs::is_empty(mine / "projects"));
    c.undo();
  }
  expectNoStaging(dir);
}

TEST_F(StorageMigration, FolderDialogChoosesTheNewRoot) {
  app.scheduler->Stop();
  app.scheduler = nullptr;  // the migration works without a scheduler too

  auto cancelled = call("ChooseAndMigrateStorageLocation", Json::array());
  EXPECT_EQ(cancelled.error, "未选择目录");
  EXPECT_EQ(app.cfg, cfg);

  shell->answer = (dir / "chosen").string();
  auto out = call("ChooseAndMigrateStorage", Json::array());
  ASSERT_TRUE(out.ok) << out.error;
  EXPECT_EQ(json::parse(out.result)->get<std::string>(), (dir / "chosen").string());
  EXPECT_EQ(storagePath(), (dir / "chosen").string());
  EXPECT_EQ(carried(treeOf(dir / "chosen")).count("projects/p1/segments/normalized-001.mp4"), 1u);
  EXPECT_EQ(shell->titles, (std::vector<std::string>{"选择新的本地存储目录", "选择新的本地存储目录"}));

  app.shell = nullptr;
  EXPECT_EQ(call("ChooseAndMigrateStorageLocation", Json::array()).error, "无法打开文件选择对话框");
}

}  // namespace
}  // namespace tavio::test
