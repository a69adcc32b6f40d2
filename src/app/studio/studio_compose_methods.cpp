// The studio's replacement compose and its export: the selected clip is fitted
// to the exact length of the marked range and spliced into the source in a
// background worker that reports through the project's job record; the export
// saves the finished video (replacements) or the selected clip (image to video).
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "app/lifecycle.h"
#include "app/media_handler.h"
#include "app/methods.h"
#include "app/outputs.h"
#include "app/project/project_methods.h"
#include "app/studio/studio.h"
#include "core/format.h"
#include "core/scope.h"
#include "media/manager.h"
#include "store/db.h"
#include "studioai/job.h"
#include "workspace/service.h"

namespace tavio::app {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::milliseconds kComposeTimeout{1'200'000};

struct ComposeInput {
  store::Project project;
  fs::path source, clip, projectDir;
  std::string clipID;
  double start = 0, end = 0;
  std::string key;
};

void removeFile(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The worker's steps; an error is the text of the failed state.
Status composeSteps(App& app, const ComposeInput& in, studioai::studioJob& job) {
  Context ctx = app.ctx.withTimeout(kComposeTimeout);
  TRY(auto work, requireWork(app));
  fs::path fitted = in.projectDir / "temp" / ("studio-fit-" + in.clipID + ".mp4");
  ScopeGuard fitCleanup{[&] { removeFile(fitted); }};
  std::error_code ec;
  fs::create_directories(fitted.parent_path(), ec);
  TRY_STATUS(app.media->FitClip(ctx, in.clip.string(), fitted.string(), in.end - in.start));
  job.set([](studioai::StudioJob& s) {
    s.message = "正在合成成片";
    s.progress = 0.5;
  });

  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  fs::path composed = in.projectDir / "exports" / format("studio-%d.mp4", static_cast<long long>(ns.count()));
  fs::create_directories(composed.parent_path(), ec);
  TRY_STATUS(app.media->ComposeReplacement(ctx, in.source.string(), fitted.string(), composed.string(), in.start, in.end));

  // Record the new output; on any failure the project keeps pointing at the
  // previous output before the new file goes.
  auto rel = work->RelativeMediaPath(composed);
  if (!rel) {
    removeFile(composed);
    return fail(rel.error());
  }
  if (auto st = work->Projects->SetProjectOutput(in.project.ID, in.project.Category, *rel); !st) {
    removeFile(composed);
    return fail(st.error());
  }
  auto saved = studioChange(app, in.project.ID, [&](store::StudioDocument& d) -> Status {
    d.composed = in.key;
    return {};
  });
  if (!saved) {
    (void)store::RestoreProjectOutput(*app.db, in.project.ID, *rel, in.project.OutputPath, in.project.Status,
                                      in.project.WorkflowStatus);
    removeFile(composed);
    return fail(saved.error());
  }

  // The previous output goes unless a publish draft or an active task still uses it.
  const std::string& old = in.project.OutputPath;
  if (!old.empty() && old != *rel) {
    auto referenced = store::StoredPathReferenced(*app.db, old);
    auto oldFile = resolveLongVideoOutput(configuredStorageRoot(app), in.project.ID, old);
    if (referenced && !*referenced && oldFile) removeFile(*oldFile);
  }
  return {};
}

// Background workers of the studio, joined at shutdown once the application
// context is cancelled (which ends their media tools).
struct StudioWorkers {
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu;
  std::vector<Worker> workers;
};

void startWorker(App& app, std::function<void()> fn) {
  auto& w = app.state<StudioWorkers>();
  std::lock_guard lock(w.mu);
  std::erase_if(w.workers, [](const StudioWorkers::Worker& t) { return t.done->load(); });  // joins the finished
  auto done = std::make_shared<std::atomic<bool>>(false);
  w.workers.push_back({done, std::jthread([fn = std::move(fn), done] {
                         fn();
                         done->store(true);
                       })});
}

Status ComposeStudioReplacement(App& app, std::string projectID) {
  TRY(StudioProject sp, studioProject(app, projectID));
  if (!studioai::studioReplacement(sp.project.Category)) return fail("只有替换项目需要合成");
  if (!app.media || !app.media->require()) return fail("本地视频工具未就绪");
  TRY(auto repo, studioRepo(app));
  TRY(store::StudioDocument doc, repo->Document(projectID));
  if (doc.selected.empty() || doc.source_asset_id.empty() || !doc.start_seconds || !doc.end_seconds)
    return fail("请先选择原片、替换区间和要使用的视频");
  const store::StudioClip* clip = doc.clip(doc.selected);
  ComposeInput in;
  TRY(in.source, studioPath(app, projectID, doc.source_asset_id));
  TRY(in.clip, studioPath(app, projectID, clip ? clip->asset_id : std::string()));
  TRY(auto work, requireWork(app));
  TRY(in.projectDir, work->ProjectDir(projectID));

  auto job = studioai::studioJobFor(projectID);
  if (!job->start("正在调整视频长度", 0.1)) return fail("正在合成，请稍候");
  in.project = std::move(sp.project);
  in.clipID = doc.selected;
  in.start = *doc.start_seconds;
  in.end = *doc.end_seconds;
  in.key = studioai::studioComposeKey(doc);
  startWorker(app, [&app, in = std::move(in), job] {
    auto st = composeSteps(app, in, *job);
    if (st) {
      job->finish("成片已生成");
    } else {
      job->failed(pageErrorText(st.error()));
    }
  });
  return {};
}

Result<std::string> ExportStudioResult(App& app, std::string projectID) {
  TRY(StudioProject sp, studioProject(app, projectID));
  if (studioai::studioReplacement(sp.project.Category)) {
    TRY(fs::path out, resolveLongVideoOutput(configuredStorageRoot(app), projectID, sp.project.OutputPath));
    return exportOutputMP4(app, out, sp.project.Title);
  }
  TRY(auto repo, studioRepo(app));
  TRY(store::StudioDocument doc, repo->Document(projectID));
  const store::StudioClip* clip = doc.clip(doc.selected);
  if (doc.selected.empty() || !clip) return fail("请先选择要导出的视频");
  TRY(fs::path file, studioPath(app, projectID, clip->asset_id));
  TRY(std::string chosen, exportOutputMP4(app, file, sp.project.Title));
  if (!chosen.empty()) {
    if (auto work = app.work()) (void)work->Projects->UpdateProjectStatus(projectID, store::ProjectStatusOutput);
  }
  return chosen;
}

}  // namespace

TAVIO_BIND(ComposeStudioReplacement);
TAVIO_BIND(ExportStudioResult);

TAVIO_SHUTDOWN_STEP(StopScheduler, [](App& app) {
  auto& w = app.state<StudioWorkers>();
  std::vector<StudioWorkers::Worker> workers;
  {
    std::lock_guard lock(w.mu);
    workers.swap(w.workers);
  }
  workers.clear();  // joins
});

}  // namespace tavio::app
