// The drama service: templates, document checks, series and video operations
// and the queueing of a clip's composition (imports: import.cpp).
#include "drama/service.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <filesystem>
#include <set>
#include <system_error>

#include "core/fault.h"
#include "core/format.h"
#include "core/id.h"
#include "core/utf8.h"
#include "drama/discover.h"
#include "offline/payload.h"
#include "workspace/service.h"
#include "workspace/set_aside.h"
#include "workspace/writes.h"

namespace tavio::drama {

namespace fs = std::filesystem;

namespace {

// The two Chars limits are compared with utf8::count, the Bytes limits with std::string::size(). A
// Chinese character usually takes three bytes in UTF-8, so kMaxShotDialogueBytes lets through
// about 3333 of them.
constexpr std::size_t kMaxTitleChars = 120;
constexpr std::size_t kMaxPlotChars = 100000;
constexpr std::size_t kMaxIdeaBytes = 100000;
constexpr std::size_t kMaxScriptBytes = 500000;
constexpr std::size_t kMaxSynopsisBytes = 100000;
constexpr std::size_t kMaxShotPromptBytes = 50000;
constexpr std::size_t kMaxShotDialogueBytes = 10000;
constexpr std::size_t kMaxShotsPerSegment = 50;

template <class T>
Json listJson(const std::vector<T>& items) {
  Json a = json::array();
  for (const auto& i : items) a.push_back(store::toJson(i));
  return a;
}

Json taskList(const std::vector<store::Task>& tasks) {
  Json a = json::array();
  for (const auto& t : tasks) a.push_back(store::ToJson(t));
  return a;
}

std::unexpected<Error> failText(std::string_view text) { return fail(std::string(text)); }

Result<store::Project> requireProject(const workspace::Service& work, std::string_view id) {
  TRY(auto p, work.Projects->GetProject(id));
  if (!p) return fail(std::string(store::MsgProjectNotFound));
  return std::move(*p);
}

bool regularFile(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

// Built on the first call and constant from then on, which lets findTemplate hand out pointers
// into it. The id "original" has to stay in the table, because CreateVideoWithDefaults falls back
// to it.
const std::vector<Template>& Templates() {
  static const std::vector<Template> table = {
      {"original", "原剧高光",
       "紧贴原剧主线和人物关系，从原剧台词中挑出冲突最强、情绪最满的名场面串联，可以调整顺序、压缩节奏，但不新增原剧没有的关键情节。",
       false},
      {"hook", "悬念钩子",
       "开头第一句台词或第一个画面就抛出全片最大的悬念或冲突，中段不断加码，结尾停在答案揭晓或反转发生的前一刻，留下追看欲望。", false},
      {"reversal", "身份反转打脸",
       "主角先被轻视、羞辱或误解，旁人站队嘲讽；随后主角亮出真实身份或实力，对方震惊、求饶，形成强烈反差。打脸靠身份和事实，不靠动手。",
       false},
      {"comeback", "逆袭爽文",
       "主角开局处在最低谷（如被退婚、被开除、被赶出家门），每段解锁一个更大的爽点，层层升级，结尾留下更大的目标或伏笔。", false},
      {"revenge", "重生复仇",
       "主角带着前世记忆或真相归来，冷静布局，让曾经的加害者一步步掉进自己设的局，节奏干脆，结尾给出一次阶段性清算。", false},
      {"sweet", "甜宠心动",
       "围绕男女主的高甜互动和暧昧拉扯（意外亲密、吃醋、护短、反差宠溺），台词俏皮有梗，每段至少一个让人心动的瞬间，不出现低俗内容。",
       false},
      {"regret", "追妻火葬场", "前段展示一方的冷漠与误会给主角造成的伤害，中段真相曝光，后段对方追悔挽回而主角态度坚决，情绪先虐后爽。",
       false},
      {"family", "亲情泪目",
       "围绕亲情（母爱、父爱、骨肉分离与重逢）展开，用具体细节和前后对比推进情绪，结尾落在一个泪点或温暖的拥抱，台词真挚克制、不说教。",
       false},
      {"quote", "人性金句＋排比审判", "用直击人性的金句和排比式质问推动情绪，结尾给出审判式总结。", true},
      {"protect", "憋屈护母·先反击后闭口", "主角为保护母亲先受委屈，再果断反击，反击后点到为止。", true},
      {"story", "致命事件＋对镜诉苦", "以一个致命事件开场，主角对着镜头讲述遭遇，引发共鸣。", true},
      {"conflict", "原剧爆点放大", "放大原剧中最强的冲突爆点，紧贴原剧，稳妥不跑偏。", true},
  };
  return table;
}

const Template* findTemplate(std::string_view id) {
  for (const auto& t : Templates())
    if (t.ID == id) return &t;
  return nullptr;
}

// The two halves measure different strings: 119 characters followed by two spaces count as 121 and
// are refused, although the trimmed title would fit. RenameSeries trims first, so there the same
// input passes.
bool validTitle(std::string_view title) {
  return !utf8::trimSpace(title).empty() && utf8::count(title) <= kMaxTitleChars;
}

// Each accepted value is a multiple of kSegmentSeconds, so the division into segments leaves no
// remainder: 45 gives 3 segments, 180 gives 12. A new value such as 50 would also give 3 and leave
// 5 seconds without a segment.
bool ValidDuration(int seconds) {
  switch (seconds) {
    case 15: case 30: case 45: case 60: case 90: case 120: case 180:
      return true;
    default:
      return false;
  }
}

bool ValidTemplate(std::string_view id) { return findTemplate(id) != nullptr; }

// The bounds come from the loop index: i = 0 gives 0 to 3, i = 4 gives 12 to 15. Each later shot
// starts where the one before it ends and the last ends at kSegmentSeconds, so an untouched
// segment meets the timing rule of validateVideo.
Result<store::DramaSegment> NewSegment() {
  store::DramaSegment seg;
  seg.ID = NewID("segment");
  for (int i = 0; i < 5; ++i) {
    store::DramaShot s;
    s.ID = NewID("shot");
    s.StartSeconds = i * 3;
    s.EndSeconds = (i + 1) * 3;
    seg.Shots.push_back(std::move(s));
  }
  return seg;
}

Json toJson(const SeriesDetail& d) {
  return Json{{"series", store::toJson(d.Series)},     {"episodes", listJson(d.Episodes)},
              {"events", listJson(d.Events)},          {"characters", listJson(d.Characters)},
              {"videos", listJson(d.Videos)},          {"frames", listJson(d.Frames)},
              {"analysis", store::toJson(d.Analysis)}, {"step", d.Step},
              {"import", d.Import ? Json{{"done", d.Import->Done}, {"total", d.Import->Total}} : Json(nullptr)},
              {"video_steps", d.VideoSteps}};
}

Json toJson(const VideoDetail& d) {
  return Json{{"video", store::toJson(d.Video)},     {"series", store::toJson(d.Series)},
              {"characters", listJson(d.Characters)}, {"assets", listJson(d.Assets)},
              {"project", store::toJson(d.Project)},  {"tasks", taskList(d.Tasks)},
              {"step", d.Step}};
}

Service::Service(std::shared_ptr<store::DramaRepo> repo, std::shared_ptr<workspace::Service> work,
                 std::shared_ptr<media::Manager> media)
    : Repo(std::move(repo)), Work(std::move(work)), Media(std::move(media)) {}

std::shared_ptr<Service> New(std::shared_ptr<store::DramaRepo> repo, std::shared_ptr<workspace::Service> work,
                             std::shared_ptr<media::Manager> media) {
  return std::make_shared<Service>(std::move(repo), std::move(work), std::move(media));
}

// Asks the register with MsgASRRunningDelete, the same constant StartLocalASR passes to holdWrite,
// so both places have to keep using one text. The worker fields such as asrSeries are not
// consulted.
bool Service::asrRunningForLocked(std::string_view seriesID) const {
  return workspace::writeRunning(seriesID, MsgASRRunningDelete);
}

// An empty answer means that nothing runs, and noStepOn relies on that. A step with no entry in
// the table therefore gets a general text instead of an empty one, so it still blocks a delete.
std::string Service::runningAction(std::string_view record) {
  static const std::map<std::string, std::string, std::less<>> actions = {
      {"analyze", "正在分析剧情"},     {"portraits", "正在识别人物"}, {"outline", "正在生成梗概与剧本"},
      {"storyboard", "正在生成分镜"}, {"rewrite", "正在修改本段分镜"}, {"risk", "正在检查分镜风险"}};
  const std::string step = runningStep(aiStep, record);
  if (step.empty()) return {};
  auto it = actions.find(step);
  return it != actions.end() ? it->second : std::string("正在处理");
}

Status Service::noStepOn(std::initializer_list<std::string_view> records) {
  for (std::string_view record : records) {
    const std::string action = runningAction(record);
    if (!action.empty()) return fail(format(MsgStepRunningDelete, action));
  }
  return {};
}

void Service::event(std::string_view seriesID, std::string_view level, std::string_view message) {
  (void)Repo->AddEvent(seriesID, level, message);
}

// Undoes a CreateProject when a later step of the same creation fails. The caller then returns the
// error of that step, so nothing from the clean-up is reported.
void Service::removeProject(std::string_view id) {
  if (!Work->Projects->DeleteProject(id)) return;
  if (auto dir = Work->ProjectDir(id)) {
    std::error_code ec;
    fs::remove_all(*dir, ec);
  }
}

// ---- series

Result<store::DramaSeries> Service::CreateSeries(std::string_view title, std::string_view sourcePath) {
  if (!validTitle(title)) return failText(MsgSeriesTitleInvalid);
  // Scans the source only to learn whether that fails; the result is dropped. Doing it before
  // CreateProject means a refused path leaves no project behind.
  TRY_STATUS(DiscoverVideos(sourcePath));
  store::Project p;
  p.Category = std::string(CategoryDrama);
  p.Title = utf8::trim(title);
  p.Duration = "15 秒";
  p.Status = "待导入";
  TRY(store::Project created, Work->CreateProject(std::move(p)));
  if (auto st = Repo->CreateSeries(created.ID, sourcePath); !st) {
    removeProject(created.ID);
    return fail(st.error());
  }
  event(created.ID, store::EventInfo, "已创建剧集，等待导入本地视频");
  return Repo->GetSeries(created.ID);
}

Result<SeriesDetail> Service::Series(std::string_view id) {
  SeriesDetail d;
  // The step first: one seen ended has stored its result.
  d.Step = runningStep(aiStep, id);
  TRY(d.Series, Repo->GetSeries(id));
  if (d.Series.AnalysisStatus == store::SeriesImporting) d.Import = importProgress(id);
  TRY(d.Episodes, Repo->Episodes(id));
  TRY(d.Events, Repo->Events(id));
  TRY(d.Characters, Work->Workspace->ListCharacters(id));
  TRY(d.Videos, Repo->Videos(id));
  for (const auto& v : d.Videos)
    if (std::string step = runningStep(aiStep, v.ID); !step.empty()) d.VideoSteps[v.ID] = std::move(step);
  TRY(d.Frames, Repo->Frames(id));
  TRY(d.Analysis, Repo->Analysis(id));
  return d;
}

// runningSteps is given no id, so a step on a record outside this series can change the text too.
// With 3 of 12 files done the import part reads import=3/12.
std::string Service::SeriesLiveState(std::string_view id) {
  std::string live = runningSteps(aiStep);
  if (auto p = importProgress(id)) live += format("import=%d/%d", p->Done, p->Total);
  return live;
}

Result<store::DramaSeries> Service::RenameSeries(std::string_view id, std::string_view title) {
  const std::string trimmed = utf8::trim(title);
  if (!validTitle(trimmed)) return failText(MsgSeriesTitleInvalid);
  std::lock_guard lock(mu);
  // Makes sure the id belongs to a series; requireProject alone would also accept the project of a
  // video.
  TRY_STATUS(Repo->GetSeries(id));
  TRY(store::Project p, requireProject(*Work, id));
  p.Title = trimmed;
  TRY_STATUS(Work->Projects->UpdateProject(p));
  event(id, store::EventInfo, "剧集已改名为：" + trimmed);
  return Repo->GetSeries(id);
}

Status Service::SavePlot(std::string_view id, std::string_view plot) {
  if (utf8::count(plot) > kMaxPlotChars) return failText(MsgPlotTooLong);
  return Repo->SetPlot(id, plot);
}

Status Service::DeleteCharacter(std::string_view seriesID, std::string_view characterID) {
  std::lock_guard lock(mu);
  TRY_STATUS(Repo->GetSeries(seriesID));
  TRY_STATUS(noStepOn({seriesID}));
  TRY(auto videos, Repo->Videos(seriesID));
  // validateVideo refuses a document that names an unknown character, so removing one that a video
  // still lists would block that video's next save and composition.
  for (const auto& v : videos) {
    for (const auto& c : v.CharacterIDs) {
      if (c == characterID) return fail(format("人物仍在视频“%s”中出场，请先取消选择并保存视频草稿", v.Title));
    }
  }
  return Work->Workspace->DeleteCharacter(seriesID, characterID);
}

Status Service::DeleteSeries(std::string_view id) {
  std::lock_guard lock(mu);
  // The refusals come before the first deletion, so a refused call leaves the series and its
  // videos as they were.
  if (asrRunningForLocked(id)) return failText(MsgASRRunningDelete);
  TRY_STATUS(noImportOn(id, MsgImportRunningDelete));
  TRY_STATUS(Repo->GetSeries(id));
  TRY(auto videos, Repo->Videos(id));
  // A video is a project of its own, with the video id as project id, so the rows and folders to
  // delete are those of the series and of its videos. A series with two videos gives three ids.
  std::vector<std::string> ids{std::string(id)};
  for (const auto& v : videos) ids.push_back(v.ID);
  for (const auto& pid : ids) TRY_STATUS(noStepOn({pid}));
  // Nor while anything writes into them (a video's clip being imported).
  TRY(auto deleting, workspace::holdDelete(ids));
  return workspace::deleteProjectsWithFolders(*Work, ids, [&] { return Repo->DeleteProjects(ids); });
}

Result<std::string> Service::SourceFolder(std::string_view id) {
  TRY(auto s, Repo->GetSeries(id));
  std::error_code ec;
  const fs::path p(s.SourcePath);
  const auto st = fs::status(p, ec);
  if (ec) return fail(format("%s: %s", s.SourcePath, ec.message()));
  if (fs::is_directory(st)) return s.SourcePath;
  return p.parent_path().string();
}

// ---- videos

Result<VideoDetail> Service::Video(std::string_view id) {
  VideoDetail d;
  // The step first: one seen ended has stored its result.
  d.Step = runningStep(aiStep, id);
  TRY(d.Video, Repo->GetVideo(id));
  TRY(d.Series, Repo->GetSeries(d.Video.SeriesID));
  // One id names the video, its project and the owner of its assets; the characters belong to the
  // series and are read with SeriesID.
  TRY(d.Project, requireProject(*Work, id));
  TRY(d.Characters, Work->Workspace->ListCharacters(d.Video.SeriesID));
  TRY(d.Assets, Work->Workspace->ListAssets(id));
  TRY(d.Tasks, Repo->VideoTasks(id));
  return d;
}

std::string Service::VideoLiveState(std::string_view id) { return runningStep(aiStep, id); }

Result<store::DramaVideo> Service::CreateVideoWithDefaults(std::string_view seriesID, std::string_view title,
                                                           int seconds, const VideoDefaults& defaults) {
  std::lock_guard lock(mu);
  TRY_STATUS(Repo->GetSeries(seriesID));
  if (!validTitle(title) || !ValidDuration(seconds)) return failText(MsgVideoTitleOrDurationInvalid);
  TRY(auto episodes, Repo->Episodes(seriesID));
  if (episodes.empty()) return failText(MsgNoEpisodes);

  store::Project p;
  p.Category = std::string(CategoryDrama);
  p.Title = utf8::trim(title);
  p.Duration = format("%d 秒", seconds);
  p.Status = "写梗概";
  TRY(store::Project created, Work->CreateProject(std::move(p)));

  store::DramaVideo v;
  v.ID = created.ID;
  v.SeriesID = std::string(seriesID);
  v.Revision = 1;
  v.Title = created.Title;
  // An unknown or empty template id is replaced rather than refused; CreateVideo depends on this,
  // since it passes empty defaults.
  v.TemplateID = ValidTemplate(defaults.Template) ? defaults.Template : "original";
  v.Idea = defaults.Idea;
  v.DurationSeconds = seconds;
  v.Synopsis = defaults.Synopsis;
  v.Script = defaults.Script;
  v.GenerationMode = std::string(ModeDoubao);
  v.Parallel = defaults.Parallel;
  for (int i = 0; i < seconds / kSegmentSeconds; ++i) {
    auto seg = NewSegment();
    if (!seg) {
      removeProject(created.ID);
      return fail(seg.error());
    }
    v.Segments.push_back(std::move(*seg));
  }
  if (auto st = Repo->CreateVideo(v); !st) {
    removeProject(created.ID);
    return fail(st.error());
  }
  event(seriesID, store::EventInfo, "新建视频项目：" + created.Title);
  return Repo->GetVideo(created.ID);
}

// Changes nothing and stops at the first broken rule. SaveVideo and Compose both call it with mu
// held; Compose does so on the stored document, because characters or assets may have changed
// since the save.
Status Service::validateVideo(const store::DramaVideo& v) {
  if (!validTitle(v.Title) || !ValidDuration(v.DurationSeconds)) return failText(MsgVideoTitleOrDurationInvalid);
  if (v.GenerationMode != ModeDoubao) return failText("生成方式无效");
  if (!ValidTemplate(v.TemplateID)) return failText("创作模板无效");
  if (static_cast<int>(v.Segments.size()) != v.DurationSeconds / kSegmentSeconds)
    return failText("片段数量须与目标时长一致，每段15秒");
  if (v.Idea.size() > kMaxIdeaBytes || v.Script.size() > kMaxScriptBytes || v.Synopsis.size() > kMaxSynopsisBytes)
    return failText("文本内容过长");
  TRY(auto stored, Repo->GetVideo(v.ID));
  if (stored.SeriesID != v.SeriesID) return failText("不能变更视频所属剧集");

  TRY(auto characters, Work->Workspace->ListCharacters(v.SeriesID));
  std::set<std::string> known, chosen;
  for (const auto& c : characters) known.insert(c.ID);
  for (const auto& id : v.CharacterIDs) {
    if (!known.contains(id) || !chosen.insert(id).second) return failText("出场人物不存在或重复");
  }

  // One set serves segments and shots, so an id has to be unique across the whole video: a shot
  // may share its id neither with a segment nor with a shot of another segment.
  std::set<std::string> ids;
  for (const auto& seg : v.Segments) {
    if (seg.ID.empty() || !ids.insert(seg.ID).second) return failText("片段标识为空或重复");
    if (seg.Shots.empty() || seg.Shots.size() > kMaxShotsPerSegment) return failText("每段需有1至50个分镜");
    // Shot times count from the start of their own segment, so the comparison begins again at 0
    // for each.
    double prevEnd = 0;
    for (const auto& s : seg.Shots) {
      if (s.ID.empty() || !ids.insert(s.ID).second) return failText("分镜标识为空或重复");
      // Gaps are allowed, overlaps are not. After a shot from 0 to 3, one from 3 to 6 or from 4 to
      // 6 passes, while 2.5 to 6 is refused because it starts before prevEnd. A shot of zero
      // length fails the strict comparison.
      const bool timed = std::isfinite(s.StartSeconds) && std::isfinite(s.EndSeconds) && s.StartSeconds >= prevEnd &&
                         s.StartSeconds < s.EndSeconds && s.EndSeconds <= kSegmentSeconds;
      if (!timed) return failText("分镜时间须在0至15秒内，且不能重叠");
      if (s.Prompt.size() > kMaxShotPromptBytes || s.Dialogue.size() > kMaxShotDialogueBytes)
        return failText("分镜内容过长");
      prevEnd = s.EndSeconds;
    }
    // A draft may lack a clip; Compose makes its own check for that. A clip that is named must be
    // an asset of this very video, with the role of a segment clip.
    if (!seg.VideoAssetID.empty()) {
      TRY(auto asset, Work->Workspace->GetAsset(v.ID, seg.VideoAssetID));
      if (!asset || asset->Kind != RoleSegmentVideo) return failText("片段视频不属于当前项目");
    }
  }
  return {};
}

Result<store::DramaVideo> Service::SaveVideo(store::DramaVideo v) {
  std::lock_guard lock(mu);
  if (v.RiskReview && v.RiskReview->InputHash != store::riskHash(v)) v.RiskReview.reset();
  TRY_STATUS(validateVideo(v));
  // A segment whose clip is being imported is not dropped under the import.
  TRY(auto stored, Repo->GetVideo(v.ID));
  // Looks for stored segments that the new document leaves out. Only those are asked about writes,
  // so a segment that is kept does not block the save while its clip is being imported.
  for (const auto& seg : stored.Segments)
    if (std::none_of(v.Segments.begin(), v.Segments.end(), [&](const auto& s) { return s.ID == seg.ID; }))
      TRY_STATUS(workspace::noWriteOn(seg.ID));
  return Repo->SaveVideo(v);
}

Status Service::DeleteVideo(std::string_view id) {
  std::lock_guard lock(mu);
  TRY(auto video, Repo->GetVideo(id));
  // The series is asked as well, so a model step on the series also holds up the deletion of its
  // videos.
  TRY_STATUS(noStepOn({id, video.SeriesID}));
  TRY(auto deleting, workspace::holdDelete({std::string(id)}));
  // Rows go before files: if this fails the folder is untouched, and if the folder cannot be
  // removed afterwards the rows are already gone and the error names the folder.
  TRY_STATUS(Repo->DeleteProjects({std::string(id)}));
  TRY(fs::path dir, Work->ProjectDir(id));
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) return fail(format("%s: %s", dir.string(), ec.message()));
  return {};
}

Result<store::Task> Service::Compose(std::string_view id, std::int64_t revision) {
  std::lock_guard lock(mu);
  TRY(auto v, Repo->GetVideo(id));
  // The caller names the revision it has seen; if the video was saved in between, the composition
  // would be of a document the caller does not know.
  if (v.Revision != revision) return failText(store::MsgVideoStale);
  TRY_STATUS(validateVideo(v));

  offline::ComposeNormalizedPayload payload;
  payload.project_id = v.ID;
  // n counts from 1 because it appears in the messages. The order of the segments becomes the
  // order of input_paths.
  for (std::size_t n = 1; n <= v.Segments.size(); ++n) {
    const auto& seg = v.Segments[n - 1];
    if (seg.VideoAssetID.empty()) return fail(format("第 %d 段尚未导入视频", n));
    TRY(auto asset, Work->Workspace->GetAsset(v.ID, seg.VideoAssetID));
    if (!asset) return failText("片段资产不存在");
    TRY(fs::path file, Work->ResolveMediaPath(asset->Path));
    // Checked now so that a lost file is reported with its segment number before a task is queued.
    if (!regularFile(file)) return fail(format("第 %d 段的文件已丢失", n));
    // The payload keeps the path as the asset stores it; the resolved file serves only the check
    // above.
    payload.input_paths.push_back(asset->Path);
  }
  const std::string taskID = NewID("task");
  // The name follows the revision: revision 7 is written to final-7.mp4, so composing the same
  // revision again names the same file.
  payload.output_path = format("projects/%s/exports/final-%d.mp4", v.ID, v.Revision);
  payload.title = utf8::trim(v.Title);
  payload.subtitles_enabled = false;
  payload.width = 720;
  payload.height = 1280;
  const std::string text = offline::Encode(offline::Payload{payload});
  // Decodes what was just encoded and drops the result, so a payload that the decoder rejects
  // fails here and not after it is queued.
  TRY_STATUS(offline::Decode(offline::KindComposeNormalized, text));

  store::Task t;
  t.ID = taskID;
  t.ProjectID = v.ID;
  t.Kind = std::string(offline::KindComposeNormalized);
  t.PayloadJSON = text;
  t.IdempotencyKey = taskID;
  t.Provider = "local";
  t.MaxAttempts = 1;
  TRY_STATUS(Repo->QueueComposition(v, {store::TaskSpec{t, {}}}));
  fault::reach("drama.queue.committed");
  event(v.SeriesID, store::EventInfo, format("%s：已提交本地合成，共 %d 段", v.Title, v.Segments.size()));
  TRY(auto stored, Work->Tasks->Get(taskID));
  if (!stored) return fail(Error("合成任务不存在"));
  return std::move(*stored);
}

}  // namespace tavio::drama
