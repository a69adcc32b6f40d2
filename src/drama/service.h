// The drama service: the one object through which the application works on
// drama series (made from local videos) and drama videos (clips made from a
// series). It checks the documents, keeps their projects, folders and assets
// in step with the store, imports episodes and segment clips, and queues a
// clip's composition for the task engine.
//
//   auto svc = drama::New(store::NewDramaRepo(db), work, media);
//   TRY(auto series, svc->CreateSeries("某剧", "/home/u/videos/某剧"));
//   TRY(auto detail, svc->ImportEpisodes(ctx, series.ID));
//   TRY(auto video, svc->CreateVideo(series.ID, "第一条", 30));
//   video.Synopsis = "……";
//   TRY(video, svc->SaveVideo(video));               // revision + 1
//   TRY(video, svc->ImportSegment(ctx, video.ID, video.Segments[0].ID, "/tmp/a.mp4", video.Revision));
//   TRY(auto task, svc->Compose(video.ID, video.Revision));
//
// Locks. `mu` is held for the whole of every changing operation (renames,
// deletions, saves, composition) and guards the transcription worker's
// fields; imports hold it only to check and to record, never while a file
// is copied, hashed or probed, and mark their series as importing meanwhile
// (`imports`, under `importMu`, which is taken last and held briefly); reads (`Series`, `Video`), `CreateSeries`, `SourceFolder`
// and `SavePlot` run without it. `aiMu` allows one model step at a time and
// is only ever try-locked; it is taken before `mu`, never after. Operations
// of other files of this module take the service as their first argument and
// follow the same rules; an operation that already holds `mu` calls the
// `...Locked` helpers and the repository directly (the mutex is not
// re-entrant).
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "drama/running_step.h"
#include "store/drama_repo.h"
#include "store/project_repo.h"
#include "store/task_repo.h"
#include "store/workspace_repo.h"

namespace tavio::media {
class Manager;
}
namespace tavio::workspace {
class Service;
}

namespace tavio::drama {

inline constexpr std::string_view CategoryDrama = "viral-drama";
inline constexpr std::string_view RoleSourceVideo = "source-video";
inline constexpr std::string_view RoleSegmentVideo = "storyboard-video";
inline constexpr std::string_view ModeDoubao = "doubao";
inline constexpr int kSegmentSeconds = 15;

inline constexpr std::string_view MsgSeriesTitleInvalid = "剧集名称须为1至120字";
inline constexpr std::string_view MsgPlotTooLong = "剧情内容过长";
inline constexpr std::string_view MsgVideoTitleOrDurationInvalid = "视频名称或目标时长无效";
inline constexpr std::string_view MsgNoEpisodes = "请先导入剧集视频";
inline constexpr std::string_view MsgASRRunningDelete = "台词识别正在运行，请先暂停识别";
// A delete refused while a step runs on the record: "正在识别人物，完成后才能删除".
inline constexpr std::string_view MsgStepRunningDelete = "%s，完成后才能删除";
inline constexpr std::string_view MsgASRRunningMove = "请先暂停台词识别，再迁移素材目录";
inline constexpr std::string_view MsgASRRunningImport = "台词识别正在运行，请先暂停识别再导入";
inline constexpr std::string_view MsgImportRunning = "剧集正在导入视频，请等待本次导入完成";
inline constexpr std::string_view MsgImportRunningDelete = "正在导入视频，完成后才能删除";
inline constexpr std::string_view MsgSegmentNotFound = "片段不存在";
inline constexpr std::string_view MsgSegmentDeleted = "片段已删除";
inline constexpr std::string_view MsgSegmentReplaced = "片段已更换，请确认后手动导入";

// A creation template: its name and instruction go into the clip-script
// prompts; legacy templates stay valid but are not offered for new choices.
struct Template {
  std::string ID;
  std::string Name;
  std::string Guide;
  bool Legacy = false;
};
// Every template, in table order.
const std::vector<Template>& Templates();
// The template of that id, or nullptr.
const Template* findTemplate(std::string_view id);

// The starting values of a new video (its mode is "doubao" whatever Mode holds).
struct VideoDefaults {
  std::string Template;
  std::string Mode;
  std::string Idea;
  std::string Synopsis;
  std::string Script;
  bool Parallel = false;
};

// How far a running import of a series has come: files done of those found.
struct ImportProgress {
  int Done = 0;
  int Total = 0;
};

// What the series home shows; Step is the model step that runs on the
// series ("analyze", "portraits"; "" when none does), read before the rest;
// Import, while the series imports, how far that has come.
struct SeriesDetail {
  std::string Step;
  std::optional<ImportProgress> Import;
  // The model step that runs on each of its videos that has one, by video id.
  std::map<std::string, std::string> VideoSteps;
  store::DramaSeries Series;
  std::vector<store::DramaEpisode> Episodes;
  std::vector<store::DramaEvent> Events;
  std::vector<store::Character> Characters;
  std::vector<store::DramaVideo> Videos;
  std::vector<store::DramaFrame> Frames;
  store::DramaAnalysis Analysis;
};
Json toJson(const SeriesDetail& d);

// What the video editor shows; Step is the model step that runs on the
// video (its kind: "outline", "storyboard", "rewrite", "risk"; "" when none
// does), read before the rest.
struct VideoDetail {
  std::string Step;
  store::DramaVideo Video;
  store::DramaSeries Series;
  std::vector<store::Character> Characters;
  std::vector<store::Asset> Assets;
  store::Project Project;
  std::vector<store::Task> Tasks;
};
Json toJson(const VideoDetail& d);

// Not blank after trimming, at most 120 characters counted untrimmed.
bool validTitle(std::string_view title);
// 15, 30, 45, 60, 90, 120 or 180.
bool ValidDuration(int seconds);
// Any id of the template table, legacy ones included.
bool ValidTemplate(std::string_view id);

// A new segment with five empty 3-second shots covering 0 to 15 seconds.
Result<store::DramaSegment> NewSegment();

class Service {
 public:
  Service(std::shared_ptr<store::DramaRepo> repo, std::shared_ptr<workspace::Service> work,
          std::shared_ptr<media::Manager> media);
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  std::shared_ptr<store::DramaRepo> Repo;
  std::shared_ptr<workspace::Service> Work;
  std::shared_ptr<media::Manager> Media;

  // Serialises every changing operation and the worker fields below.
  std::mutex mu;
  // The one transcription worker, set when it starts and cleared by the
  // worker when it ends, both under `mu`: `asrCancel` stops it, `asrDone`
  // becomes ready once it has ended, `asrSeries` is the series it runs for.
  std::function<void()> asrCancel;
  std::shared_future<void> asrDone;
  std::string asrSeries;
  // Only for a cloud recognition path, which nothing starts.
  std::chrono::milliseconds pollInterval{0};
  // One model step at a time (try-lock only; taken before `mu`), and the
  // step that holds it with the record it runs on.
  std::mutex aiMu;
  RunningStep aiStep;
  // The series whose episodes are being imported, with how far each import
  // has come; a series enters and leaves it under `mu` (and `importMu`).
  std::mutex importMu;
  std::map<std::string, ImportProgress, std::less<>> imports;

  // ---- series
  Result<store::DramaSeries> CreateSeries(std::string_view title, std::string_view sourcePath);
  Result<SeriesDetail> Series(std::string_view id);
  // What Series answers that is held in memory, not in rows (the steps that
  // run, on the series or any video, and the import's progress), as a short
  // text that changes whenever any of it does.
  std::string SeriesLiveState(std::string_view id);
  Result<store::DramaSeries> RenameSeries(std::string_view id, std::string_view title);
  Status SavePlot(std::string_view id, std::string_view plot);
  Status DeleteCharacter(std::string_view seriesID, std::string_view characterID);
  Status DeleteSeries(std::string_view id);
  // The series' source folder (a chosen file gives its folder).
  Result<std::string> SourceFolder(std::string_view id);

  // ---- videos
  Result<VideoDetail> Video(std::string_view id);
  // As SeriesLiveState, of what Video answers (the step that runs on it).
  std::string VideoLiveState(std::string_view id);
  Result<store::DramaVideo> CreateVideoWithDefaults(std::string_view seriesID, std::string_view title, int seconds,
                                                    const VideoDefaults& defaults);
  Result<store::DramaVideo> CreateVideo(std::string_view seriesID, std::string_view title, int seconds) {
    return CreateVideoWithDefaults(seriesID, title, seconds, {});
  }
  // Drops a risk review made on other shots, checks the document, saves it
  // under the revision rule.
  Result<store::DramaVideo> SaveVideo(store::DramaVideo v);
  Status DeleteVideo(std::string_view id);
  // Queues the clip's composition from its segment clips.
  Result<store::Task> Compose(std::string_view id, std::int64_t revision);

  // ---- imports (import.cpp)
  // Imports every discovered file of the series' source that is not yet an
  // episode; `ctx` stops the run between files. `from`, when given, is read
  // in place of the stored source (the same folder chosen again).
  Result<SeriesDetail> ImportEpisodes(const Context& ctx, std::string_view seriesID, std::string_view from = {});
  Result<store::DramaVideo> ImportSegment(const Context& ctx, std::string_view videoID, std::string_view segmentID,
                                          const std::string& path, std::int64_t revision);
  // A clip downloaded for a segment: imported on the video's current revision
  // while the segment still carries the clip it had when its window opened.
  Result<store::DramaVideo> ImportDownloadedSegment(const Context& ctx, std::string_view videoID,
                                                    std::string_view segmentID, const std::string& path,
                                                    std::string_view expectedClipID);

  // ---- helpers for operations that hold `mu`
  // The document rules, in their order; the first failure is returned.
  Status validateVideo(const store::DramaVideo& v);
  // Fails with `refusal` while the series imports.
  Status noImportOn(std::string_view seriesID, std::string_view refusal);
  // True while the series imports.
  bool importRunning(std::string_view seriesID);
  // How far the series' import has come; none while it does not import.
  std::optional<ImportProgress> importProgress(std::string_view seriesID);
  // True while a recognition of that series runs (the register of writes
  // tells, whichever service started it).
  bool asrRunningForLocked(std::string_view seriesID) const;
  // The model step that runs on the record, as the page says it ("正在识别人物"); "" when none does.
  std::string runningAction(std::string_view record);
  // The refusal of a delete of the records while a step runs on one of them.
  Status noStepOn(std::initializer_list<std::string_view> records);
  // Deletes a project row and, only when that worked, its folder; errors ignored.
  void removeProject(std::string_view id);
  // Adds a series event; its error is ignored.
  void event(std::string_view seriesID, std::string_view level, std::string_view message);

 private:
  // Imports a segment's clip when `check` accepts the video, before the copy and after it.
  Result<store::DramaVideo> importSegment(const Context& ctx, std::string_view videoID, std::string_view segmentID,
                                          const std::string& path,
                                          const std::function<Status(const store::DramaVideo&)>& check);
  void setImportProgress(std::string_view seriesID, int done);
};

std::shared_ptr<Service> New(std::shared_ptr<store::DramaRepo> repo, std::shared_ptr<workspace::Service> work,
                             std::shared_ptr<media::Manager> media);

}  // namespace tavio::drama
