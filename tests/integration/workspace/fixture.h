// A workspace over a real SQLite file and a storage root in a temporary
// folder, with the media manager on Debian's ffmpeg/ffprobe.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "media/manager.h"
#include "store/db.h"
#include "store/project_repo.h"
#include "store/task_repo.h"
#include "store/workspace_repo.h"
#include "test_env.h"
#include "workspace/import.h"
#include "workspace/service.h"

namespace tavio::test {

namespace fs = std::filesystem;

// Gives each test its own database, storage root and service. The importers made here borrow the
// service, so they must not outlive work or its replacement.
class WorkspaceFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tempDir("ws");
    root = dir / "root";
    auto opened = store::OpenDB(dir / "tavio_data.db");
    ASSERT_TRUE(opened) << opened.error().message();
    db = *opened;
    projects = std::make_shared<store::ProjectRepo>(db);
    repo = std::make_shared<store::WorkspaceRepo>(db);
    tasks = std::make_shared<store::TaskRepo>(db);
    work = workspace::New(projects, repo, tasks, root.string());
  }
  void TearDown() override {
    // db is still null when the open failed, because ASSERT_TRUE leaves SetUp early and gtest runs
    // TearDown all the same.
    if (db) (void)db->Close();
  }

  // A media manager on the system's tools (fails the test when they are missing).
  std::shared_ptr<media::Manager> mediaManager() {
    requireTool("ffmpeg");
    requireTool("ffprobe");
    auto m = media::Manager::New();
    EXPECT_FALSE(m.missing) << (m.missing ? m.missing->message() : "");
    return m.manager;
  }

  // Both pointers are borrowed, so the caller must hold the media manager for as long as the
  // importer is used. With the default nullptr, pictures and subtitles can be imported but audio
  // and video are refused.
  workspace::AssetImporter importer(const media::Manager* m = nullptr) const { return {work.get(), m}; }

  store::Project newProject(const std::string& category, const std::string& settings = "") {
    store::Project p;
    p.Category = category;
    p.Title = "测试项目";
    p.Duration = "60s";
    p.SettingsJSON = settings;
    auto created = work->CreateProject(p);
    EXPECT_TRUE(created) << created.error().message();
    // A failed create is a non-fatal failure and hands back the unsaved project, so the test runs
    // on.
    return created ? *created : p;
  }

  // Files of the project's assets folder (temporary ones included).
  std::vector<std::string> assetFiles(const std::string& projectID) const {
    std::vector<std::string> out;
    fs::path d = root / "projects" / projectID / "assets";
    // The folder may not exist before the first import; no folder and an empty folder both give an
    // empty list. The order of the names is unspecified.
    if (!fs::exists(d)) return out;
    for (const auto& e : fs::directory_iterator(d)) out.push_back(e.path().filename().string());
    return out;
  }

  std::int64_t assetRows(const std::string& projectID) {
    auto n = db->queryInt("SELECT COUNT(*) FROM assets WHERE project_id = ?", {projectID});
    EXPECT_TRUE(n);
    // -1 can't equal a real count, so a failed query never passes for an empty table.
    return n ? *n : -1;
  }

  // Runs ffmpeg with lavfi inputs to make a small fixture.
  fs::path makeMedia(const std::string& name, const std::string& ffmpegArgs) {
    fs::path out = dir / "src" / name;
    fs::create_directories(out.parent_path());
    // The shell splits ffmpegArgs into words, while the output path is single-quoted and so must
    // not contain a single quote.
    std::string cmd = "ffmpeg -v error -y " + ffmpegArgs + " '" + out.string() + "'";
    EXPECT_EQ(shell(cmd), 0) << cmd;
    return out;
  }
  // The import test expects this size and rate back: 160 by 120 at 10 fps. Both lavfi sources are
  // endless, so -t 0.5 is what ends the clip.
  fs::path makeClip(const std::string& name) {
    return makeMedia(name,
                     "-f lavfi -i testsrc=size=160x120:rate=10 -f lavfi -i sine=frequency=440:sample_rate=8000 "
                     "-t 0.5 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest");
  }
  // Sources lie in dir/src, outside root, so assetFiles never counts them.
  fs::path writeSource(const std::string& name, const std::string& bytes) {
    fs::path p = dir / "src" / name;
    writeFile(p, bytes);
    return p;
  }

  Context ctx = Context::background();
  fs::path dir, root;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<store::ProjectRepo> projects;
  std::shared_ptr<store::WorkspaceRepo> repo;
  std::shared_ptr<store::TaskRepo> tasks;
  std::shared_ptr<workspace::Service> work;
};

// The lengths 16 and 11 are given because the headers contain NUL bytes, at which a plain C string
// would end.
inline std::string pngBytes() { return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + std::string(64, 'p'); }
inline std::string jpegBytes() { return std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + std::string(64, 'j'); }

}  // namespace tavio::test
