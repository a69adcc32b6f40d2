// The drama repository: series made from local videos (their episodes, event
// log, recognition rows, candidate frames and analysis document) and the
// drama video documents made from them, each kept as one JSON document under
// a revision counter.
//
// A series is a "viral-drama" project plus one `drama_series` row keyed by
// the project id; a drama video is another "viral-drama" project plus one
// `drama_videos` row holding its whole `DramaVideo` document. The repository
// checks no document rules (the drama service does); it guarantees the
// revision rule and the composing guard:
//
//   store::DramaRepo repo(db);
//   TRY(auto v, repo.GetVideo(id));            // revision from the column
//   v.Title = "新名字";
//   TRY(auto saved, repo.SaveVideo(v));        // refused when stale or composing
//   // saved.Revision == v.Revision + 1
//
// Every operation is one statement or one transaction; a refused or failed
// writer leaves nothing of itself behind. The repository has no lock: the
// drama service orders related calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "store/db.h"
#include "store/task_repo.h"
#include "store/workspace_repo.h"

namespace tavio::store {

inline constexpr std::string_view MsgSeriesNotFound = "剧集不存在";
inline constexpr std::string_view MsgEpisodeNotFound = "剧集视频不存在";
inline constexpr std::string_view MsgASRTaskNotFound = "识别任务不存在";
inline constexpr std::string_view MsgCueOutOfRange = "台词时间戳超出视频范围";
inline constexpr std::string_view MsgVideoNotFound = "视频项目不存在";
inline constexpr std::string_view MsgVideoStale = "内容已在其他操作中更新，请重新打开后再编辑";
inline constexpr std::string_view MsgVideoComposing = "视频正在合成，请完成或取消任务后再编辑";
inline constexpr std::string_view MsgVideoSeriesMismatch = "视频所属剧集不匹配";
inline constexpr std::string_view MsgDuplicateCharacterName = "存在同名人物，请先消除重名再同步改名";
inline constexpr std::string_view MsgImportInterrupted = "上次导入已中断，请继续导入；已完成的集数会保留";
inline constexpr std::string_view MsgASRInterrupted = "上次识别已中断，点击继续识别恢复";

// Series statuses (`analysis_status`).
inline constexpr std::string_view SeriesAwaitingAI = "awaiting_ai";
inline constexpr std::string_view SeriesImporting = "importing";
inline constexpr std::string_view SeriesImportFailed = "import_failed";
inline constexpr std::string_view SeriesASRRunning = "asr_running";
inline constexpr std::string_view SeriesASRCompleted = "asr_completed";
inline constexpr std::string_view SeriesASRFailed = "asr_failed";
inline constexpr std::string_view SeriesASRPaused = "asr_paused";

// Recognition row states. "completed" and "no_audio" are final.
inline constexpr std::string_view ASRQueued = "queued";
inline constexpr std::string_view ASRRecognizing = "recognizing";
inline constexpr std::string_view ASRCompleted = "completed";
inline constexpr std::string_view ASRNoAudio = "no_audio";
inline constexpr std::string_view ASRFailed = "failed";
inline constexpr std::string_view ASRPaused = "paused";

// Event levels.
inline constexpr std::string_view EventInfo = "info";
inline constexpr std::string_view EventWarning = "warning";
inline constexpr std::string_view EventError = "error";

// One transcript line; shared with the clone document.
struct DramaCue {
  double StartSeconds = 0;
  double EndSeconds = 0;
  std::string Text;
};

// The recognition row of one episode. The last four fields are stored but
// never sent to the page.
struct DramaASRTask {
  std::string EpisodeID;
  std::string State;
  std::string LastError;
  std::string RequestID;
  std::string ObjectKey;
  std::string Region;
  std::string Bucket;
};

struct DramaSeries {
  std::string ID;  // the series project's id
  std::string Title;  // the project's title
  std::string SourcePath;
  std::string Plot;
  std::string AnalysisStatus;
  timefmt::TimePoint CreatedAt{};
};

struct DramaEpisode {
  std::string ID;
  std::string SeriesID;
  std::string AssetID;
  int Sequence = 0;  // 1-based; column sequence_num
  std::string Title;
  double DurationSeconds = 0;
  std::string SHA256;
  std::vector<DramaCue> Transcript;
  std::optional<DramaASRTask> ASR;  // left out of the JSON when absent
};

struct DramaEvent {
  std::int64_t ID = 0;
  std::string Level;
  std::string Message;
  timefmt::TimePoint CreatedAt{};
};

struct DramaFrame {
  std::string ID;
  std::string SeriesID;
  std::string EpisodeID;
  std::string AssetID;
  double Seconds = 0;
};

struct DramaCastDescription {
  std::string Name;
  std::string Description;
};

struct DramaPlotEvent {
  double StartSeconds = 0;
  double EndSeconds = 0;
  std::string Text;
};

struct DramaEpisodeAnalysis {
  std::string EpisodeID;
  std::string InputHash;
  std::string Summary;
  std::vector<DramaCastDescription> Characters;
  std::vector<std::string> Conflicts;
  std::vector<DramaPlotEvent> Timeline;  // left out when empty
  std::string Error;                     // left out when empty
};

struct DramaCrop {
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
};

struct DramaPortrait {
  std::string FrameID;
  std::string Name;
  std::string Description;
  DramaCrop Crop;
};

struct DramaAnalysis {
  std::vector<DramaEpisodeAnalysis> Episodes;
  std::string Plot;
  std::string Error;                     // left out when empty
  std::vector<DramaPortrait> Portraits;  // left out when empty
};

struct DramaShot {
  std::string ID;
  double StartSeconds = 0;
  double EndSeconds = 0;
  std::string Speaker;
  std::string Dialogue;
  std::string Prompt;
};

struct DramaSegment {
  std::string ID;
  std::string Summary;
  std::vector<DramaShot> Shots;
  std::string VideoAssetID;  // a "storyboard-video" asset of the video's project, or empty
};

struct DramaRisk {
  std::string ID;
  std::string ShotID;
  std::string Field;
  std::string Category;
  std::string Reason;
  std::string Before;
  std::string After;
  bool Applied = false;
};

struct DramaRiskReview {
  std::string InputHash;  // riskHash of the shots reviewed
  std::vector<DramaRisk> Findings;
};

// The drama video document. `ID`, `SeriesID` and `Revision` are read from
// the row's columns, never from the stored JSON.
struct DramaVideo {
  std::string ID;
  std::string SeriesID;
  std::int64_t Revision = 0;
  std::string Title;
  std::string TemplateID;
  std::vector<std::string> CharacterIDs;
  std::string Idea;
  int DurationSeconds = 0;
  std::string Synopsis;
  std::string Script;
  std::string GenerationMode;
  bool Parallel = false;
  std::vector<DramaSegment> Segments;
  std::optional<DramaRiskReview> RiskReview;  // left out when absent
};

// ---- JSON: the stored documents and the page share these keys (snake_case,
// in field order; times RFC 3339 UTC; every list present, [] when empty).
Json toJson(const DramaCue& c);
Json toJson(const DramaASRTask& t);
Json toJson(const DramaSeries& s);
Json toJson(const DramaEpisode& e);
Json toJson(const DramaEvent& e);
Json toJson(const DramaFrame& f);
Json toJson(const DramaCastDescription& c);
Json toJson(const DramaPlotEvent& e);
Json toJson(const DramaEpisodeAnalysis& a);
Json toJson(const DramaCrop& c);
Json toJson(const DramaPortrait& p);
Json toJson(const DramaAnalysis& a);
Json toJson(const DramaShot& s);
Json toJson(const DramaSegment& s);
Json toJson(const DramaRisk& r);
Json toJson(const DramaRiskReview& r);
Json toJson(const DramaVideo& v);

// Readers of the documents. Strict refuses unknown keys at any depth (the
// program's own stored documents); lenient ignores them (what the page
// sends). Types are checked in both; a null leaves the field empty.
Status fromJson(const Json& j, DramaCue& out, json::Mode mode = json::Mode::Strict);
Status fromJson(const Json& j, DramaAnalysis& out, json::Mode mode = json::Mode::Strict);
Status fromJson(const Json& j, DramaPortrait& out, json::Mode mode = json::Mode::Strict);
Status fromJson(const Json& j, DramaShot& out, json::Mode mode = json::Mode::Strict);
Status fromJson(const Json& j, DramaSegment& out, json::Mode mode = json::Mode::Strict);
Status fromJson(const Json& j, DramaRiskReview& out, json::Mode mode = json::Mode::Strict);
Status fromJson(const Json& j, DramaVideo& out, json::Mode mode = json::Mode::Strict);
// The stored transcript: a JSON list of cues.
Result<std::vector<DramaCue>> decodeTranscript(std::string_view text);
Result<DramaVideo> decodeVideo(std::string_view text, json::Mode mode = json::Mode::Strict);
Result<DramaAnalysis> decodeAnalysis(std::string_view text);

// 64 lower-case hex digits: SHA-256 of the value's compact encoding (keys in
// record order, the same bytes the store writes).
std::string hashJSON(const Json& value);
// hashJSON of one list of every shot of the video, segment by segment.
std::string riskHash(const DramaVideo& v);

// The cue check of a finished recognition: starts never go back, each cue
// lies in [0, end] with a finite end within the duration plus 2 seconds.
Status checkCues(const std::vector<DramaCue>& cues, double durationSeconds);

// Replaces every occurrence of `from` in s by `to` (exact bytes); an empty
// `from` replaces nothing.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

class DramaRepo {
 public:
  explicit DramaRepo(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  // ---- series
  // A second row for the same project fails with the database's key error.
  Status CreateSeries(std::string_view projectID, std::string_view sourcePath);
  // "剧集不存在" when the project has no series row.
  Result<DramaSeries> GetSeries(std::string_view projectID);
  // Newest first, ties by id.
  Result<std::vector<DramaSeries>> ListSeries();
  Status SetPlot(std::string_view projectID, std::string_view plot);
  // The plot `change` makes of the plot as stored, in the write's
  // transaction; a refusal of `change` writes nothing.
  Status ChangePlot(std::string_view projectID, const std::function<Result<std::string>(const std::string&)>& change);
  Status SetAnalysisState(std::string_view projectID, std::string_view status);

  // ---- event log
  Status AddEvent(std::string_view seriesID, std::string_view level, std::string_view message);
  // The newest 500, oldest of them first.
  Result<std::vector<DramaEvent>> Events(std::string_view seriesID);

  // ---- episodes
  // Transcript "[]", no recognition row. The unique keys refuse a second
  // episode with the same content hash or number in the series. `asset`,
  // when given, is the episode's new asset, inserted in the same transaction.
  Status AddEpisode(const DramaEpisode& e, Asset* asset = nullptr);
  // By number, each with its transcript and recognition row.
  Result<std::vector<DramaEpisode>> Episodes(std::string_view seriesID);

  // ---- recognition rows
  Result<std::optional<DramaASRTask>> ASRTask(std::string_view episodeID);
  Status SaveASRTask(const DramaASRTask& t);
  // Every episode queued (final rows kept); the series "asr_running".
  Status PrepareASR(std::string_view seriesID);
  // Stores the checked cues as the episode's transcript and the row's state
  // (task.State) with an empty last error.
  Status CompleteASR(const DramaASRTask& task, const std::vector<DramaCue>& cues, double durationSeconds);
  // After a restart: "importing" series become "import_failed" with an error
  // event, but for those whose import `running` says still runs.
  Status RecoverInterruptedImports(const std::function<bool(std::string_view seriesID)>& running = {});
  // After a restart: open rows become "paused", "asr_running" series "asr_paused".
  Status RecoverInterruptedASR();

  // ---- candidate frames
  // `asset`, when given, is the frame's new picture, inserted in the same transaction.
  Status AddFrame(const DramaFrame& f, Asset* asset = nullptr);
  // By episode id text, then instant.
  Result<std::vector<DramaFrame>> Frames(std::string_view seriesID);

  // ---- analysis document; a series without one reads as an empty document
  Result<DramaAnalysis> Analysis(std::string_view seriesID);
  Status SaveAnalysis(std::string_view seriesID, const DramaAnalysis& a);

  // ---- drama videos
  // Inserts the row (revision 1) with the encoded document.
  Status CreateVideo(const DramaVideo& v);
  // "视频项目不存在" when there is no row.
  Result<DramaVideo> GetVideo(std::string_view projectID);
  // Newest first, ties by id.
  Result<std::vector<DramaVideo>> Videos(std::string_view seriesID);
  // Every task of the project, newest first.
  Result<std::vector<Task>> VideoTasks(std::string_view projectID);
  // Accepted only on the stored revision with no active task of the clip:
  // the document replaced, revision + 1, the project row mirrored and its
  // output cleared. Returns the stored video. `asset`, when given, is a new
  // clip the document names, inserted in the same transaction.
  Result<DramaVideo> SaveVideo(const DramaVideo& v, Asset* asset = nullptr);
  // Inserts the composition tasks (pending, one attempt, provider "local")
  // with their dependencies and marks the project composing.
  Status QueueComposition(const DramaVideo& v, const std::vector<TaskSpec>& graph);
  // Renames or re-describes a series character and carries a rename into the
  // series' video documents, plot, other characters' descriptions and
  // analysis document. `oldName` must be the stored name.
  Status UpdateDramaCharacter(const Character& c, std::string_view oldName);
  // The same for the character as `change` makes it from the row as stored
  // in the write's transaction (name and description; the fields an edit
  // leaves out keep what is stored, whoever wrote it). A refusal of
  // `change` writes nothing. An empty `oldName` leaves the check of what
  // was read to `change`.
  Status ChangeDramaCharacter(std::string_view projectID, std::string_view id, std::string_view oldName,
                              const std::function<Result<Character>(const Character&)>& change);
  // Refused whole while any of the projects has an active task; deletes
  // from the last id to the first (list a series before its videos).
  Status DeleteProjects(const std::vector<std::string>& projectIDs);

  DB& db() { return *db_; }

 private:
  std::shared_ptr<DB> db_;
};

inline std::shared_ptr<DramaRepo> NewDramaRepo(std::shared_ptr<DB> db) {
  return std::make_shared<DramaRepo>(std::move(db));
}

// The guard of every writer of a video, run inside its transaction: the
// stored revision must equal `revision` and no task of the project may be
// active. A missing row fails with ErrNoRows.
Status dramaEditable(Querier& tx, std::string_view projectID, std::int64_t revision);

}  // namespace tavio::store
