// A project's settings document, the asset slots of its category and the
// four-step progress strip of the workbench; and the check that decides
// whether a replacement project's source video and reference image are
// usable files of that project.
#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "app/methods.h"
#include "app/project/project_methods.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "media/manager.h"
#include "store/project_repo.h"
#include "store/task_repo.h"
#include "workspace/paths.h"
#include "workspace/service.h"
#include "workspace/settings.h"

namespace tavio::app {

namespace fs = std::filesystem;

// ---- replacement assets ----

ReplacementMedia replacementMedia(const workspace::ProjectSettings& s) {
  // Callers needn't test the category first: settings of another type come back as an empty
  // ReplacementMedia with empty asset ids.
  ReplacementMedia m;
  std::string_view kind;
  if (dynamic_cast<const workspace::CharacterReplaceSettings*>(&s)) kind = "character-reference";
  if (dynamic_cast<const workspace::ProductReplaceSettings*>(&s)) kind = "product-reference";
  // The cast below relies on one of the two tests above having matched, so this return must stay
  // ahead of it.
  if (kind.empty()) return m;
  const auto& r = static_cast<const workspace::ReplacementSettings&>(s);
  m.sourceAssetID = r.source_asset_id;
  m.referenceAssetID = r.reference_asset_id;
  m.referenceKind = std::string(kind);
  m.range = r.range;
  return m;
}

bool validReplacementInterval(std::optional<double> start, std::optional<double> end) {
  if (!start || !end || *start < 0) return false;
  double span = *end - *start;
  return span >= 3.999999999 && span <= 30.000000001;
}

// The checks go from the cheap to the costly: the asset's record, then the text of its stored
// path, then the file on disk. The result carries both the record and the resolved path, so a
// caller can probe the file without resolving it again.
Result<CheckedAsset> checkProjectAsset(App& app, std::string_view projectID, std::string_view assetID,
                                       std::string_view kind, std::string_view mimePrefix, std::string_view label) {
  TRY(auto work, requireWork(app));
  TRY(auto found, work->Workspace->GetAsset(projectID, assetID));
  if (!found || found->Kind != kind || !found->MIMEType.starts_with(mimePrefix))
    return fail(format("请选择当前项目的%s", label));
  // The closing slash matters: without it project "p1" would also match "projects/p10/a.mp4".
  std::string prefix = "projects/" + std::string(projectID) + "/";
  std::string stored = paths::clean(found->Path);
  if (!stored.starts_with(prefix)) return fail(format("%s路径不属于当前项目", label));

  TRY(fs::path root, workspace::absolutePath(configuredStorageRoot(app)));
  TRY(fs::path resolved, workspace::ResolveMediaPath(root, stored));
  struct stat st {};
  // lstat looks at a link itself and not at its target, so a path whose last part is still a link
  // is no regular file here and is refused.
  if (::lstat(resolved.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return fail(format("%s文件不存在或不可读取", label));

  std::error_code ec;
  // lexically_relative below compares text and does not read the disk, so the root has to be free
  // of links to line up with a resolved path. canonical also fails when the root folder doesn't
  // exist.
  fs::path realRoot = fs::canonical(root, ec);
  if (ec) return fail(Error(format("%s: %s", root.string(), ec.message())));
  fs::path rel = resolved.lexically_relative(realRoot);
  std::string relText = rel.generic_string();
  // With the root /data, /data/projects/p1/a.mp4 becomes "projects/p1/a.mp4" and passes for p1. A
  // file outside the root gives a path that starts with ".." and fails the prefix test.
  if (rel.empty() || !relText.starts_with(prefix)) return fail(format("%s文件不属于当前项目", label));
  return CheckedAsset{std::move(*found), std::move(resolved)};
}

Status validateReplacementAssets(App& app, std::string_view projectID, std::string_view sourceAssetID,
                                 std::string_view referenceAssetID, std::string_view referenceKind,
                                 const workspace::ReplacementRange& range) {
  // An empty id skips its check, so settings can be saved before the media are chosen. The
  // source's length is looked up only when an end point is set.
  if (!sourceAssetID.empty()) {
    TRY(CheckedAsset source, checkProjectAsset(app, projectID, sourceAssetID, "source-video", "video/", "原片"));
    if (range.replace_end_seconds) {
      double duration = source.asset.DurationSeconds;
      auto m = app.media;
      // A recorded duration is used as it is; the file is probed only when the record has none.
      // Written as !(duration > 0), the test catches NaN as well as zero and negative values.
      if (!(duration > 0) && m) {
        auto probe = m->ProbeSummary(app.ctx, source.path.string());
        if (probe && probe->HasVideo) duration = probe->DurationSeconds;
      }
      // A failed probe, a file without a video stream and a missing media manager all end here,
      // because each leaves the duration unset.
      if (!(duration > 0)) return fail("无法读取原片时长");
      // An end equal to the duration is allowed: for a source of 12.5 seconds, 12.5 passes and
      // 12.6 is refused.
      if (*range.replace_end_seconds > duration) return fail(format("替换终点不能超过原片时长（%.3f 秒）", duration));
    }
  }
  if (!referenceAssetID.empty()) {
    TRY_STATUS(checkProjectAsset(app, projectID, referenceAssetID, referenceKind, "image/", "对应类型的参考图"));
  }
  return {};
}

namespace {

// This goes by the category's name, while replacementMedia goes by the decoded settings type. A
// new replacement category has to be added to both.
bool isReplacementCategory(std::string_view c) { return c == "char-replace" || c == "prod-replace"; }

Result<store::Project> readProject(const workspace::Service& work, std::string_view projectID) {
  auto found = work.Projects->GetProject(projectID);
  // A failed read and a missing row give the same message, so the caller can't tell them apart.
  if (!found || !*found) return fail(std::string(store::MsgProjectNotFound));
  return std::move(**found);
}

// ---- settings ----

Result<Json> GetWorkflowSettings(App& app, std::string projectID) {
  TRY(auto work, requireWork(app));
  TRY(store::Project p, readProject(*work, projectID));
  // The stored text goes through the category's decoder and back, so text that no longer decodes
  // is an error here and isn't passed on raw.
  TRY(auto settings, workspace::DecodeProjectSettings(p.Category, p.SettingsJSON));
  return settings->toJson();
}

// The settings sent put onto those stored: each key sent replaces the stored
// one, a null removes it, and the keys left out keep what is stored. Text
// that is no object stands as sent, for the check to name its fault.
std::string settingsOnto(std::string_view stored, std::string_view sent) {
  auto given = json::parse(sent);
  if (!given || !given->is_object()) return std::string(sent);
  Json out = Json::object();
  // Stored text that doesn't parse, or is no object, counts as empty, and the result then holds
  // just the keys sent.
  if (auto parsed = json::parse(stored); parsed && parsed->is_object()) out = std::move(*parsed);
  // Stored {"a":1,"b":2} with {"b":null,"c":3} sent gives {"a":1,"c":3}. The merge is one level
  // deep: a nested object that is sent replaces the stored one whole.
  for (auto& [key, value] : given->items()) {
    if (value.is_null()) out.erase(key);
    else out[key] = std::move(value);
  }
  return json::encode(out);
}

// The settings ruled and checked as the category's.
Result<std::string> settingsFor(App& app, std::string_view category, std::string_view settings) {
  // The cloud rules come first, so that the text checked, and later stored, is the one they
  // produced.
  TRY(std::string ruled, existingCloudSettings(app, category, settings));
  return workspace::ValidateProjectSettings(category, ruled, false);
}

// Only the settings sent change, put onto the settings as stored at the
// moment of the write, in one transaction: a key another tab changed
// meanwhile keeps its value unless this save sends it too.
Result<store::Project> SaveProjectSettings(App& app, std::string projectID, std::string settings) {
  TRY(auto work, requireWork(app));
  // A replacement's media are checked (and probed) before the write, on the
  // settings as read just before: the write takes them as checked unless
  // the stored settings moved meanwhile.
  std::string merged, canonical;
  TRY(store::Project p, readProject(*work, projectID));
  // For the other categories merged and canonical stay empty, and all their work is done inside
  // the write below.
  if (isReplacementCategory(p.Category)) {
    merged = settingsOnto(p.SettingsJSON, settings);
    TRY(canonical, settingsFor(app, p.Category, merged));
    TRY(auto decoded, workspace::DecodeProjectSettings(p.Category, canonical));
    ReplacementMedia m = replacementMedia(*decoded);
    TRY_STATUS(validateReplacementAssets(app, projectID, m.sourceAssetID, m.referenceAssetID, m.referenceKind,
                                         m.range));
  }
  return work->ChangeProject(projectID, [&](store::Project& stored) -> Status {
    std::string now = settingsOnto(stored.SettingsJSON, settings);
    // The merge is repeated on the row as it is now, and the checked text is reused only if that
    // gives the same result in the same category. The test for a non-empty canonical keeps this
    // short cut to replacement projects.
    if (!canonical.empty() && now == merged && stored.Category == p.Category) {
      stored.SettingsJSON = canonical;
      return {};
    }
    TRY(stored.SettingsJSON, settingsFor(app, stored.Category, now));
    return {};
  });
}

// A second bound name for the same save, so both names merge and check alike.
Result<store::Project> UpdateWorkflowSettings(App& app, std::string projectID, std::string settings) {
  return SaveProjectSettings(app, std::move(projectID), std::move(settings));
}

// Checks the text alone: no project is read, no cloud rule applied and no media file looked at.
// Settings that pass here can still be refused by SaveProjectSettings.
Result<std::string> ValidateProjectSettingsMethod(App& app, std::string category, std::string settings) {
  return workspace::ValidateProjectSettings(category, settings, false);
}

// ---- required slots ----

struct Slot {
  // The views point at string literals. A slot filled from a temporary string would be left
  // dangling.
  std::string_view role;
  std::string_view description;
  bool multiple;
};

constexpr Slot kStoryboardVideos{"storyboard-video", "本地外部分镜视频", true};

// For the replacement categories the roles must equal the asset kinds that
// validateReplacementAssets and replacementSteps ask for, or a filled slot would not count. The
// page gets the slots in the order written here.
Result<Json> GetRequiredAssetSlots(App& app, std::string category) {
  std::vector<Slot> slots;
  if (category == "hot-drama" || category == "long-video") {
    slots = {kStoryboardVideos};
  } else if (category == "video-clone") {
    slots = {{"source-video", "用于镜头检测和复刻的原片", false}};
  } else if (category == "viral-drama") {
    slots = {{"source-video", "人工分镜的来源视频", true}};
  } else if (category == "img-to-video") {
    slots = {{"reference-image", "参考图片", false}, kStoryboardVideos};
  } else if (category == "char-replace") {
    slots = {{"source-video", "需要处理的原片", false}, {"character-reference", "人物参考图", false}, kStoryboardVideos};
  } else if (category == "prod-replace") {
    slots = {{"source-video", "需要处理的原片", false}, {"product-reference", "产品参考图", false}, kStoryboardVideos};
  } else {
    // An unknown category is an error, so that it can't be mistaken for one that needs no assets.
    return fail("不支持的项目类别");
  }
  Json out = json::array();
  for (const Slot& s : slots) {
    Json j = json::object();
    j["role"] = s.role;
    j["required"] = true;
    j["multiple"] = s.multiple;
    j["description"] = s.description;
    out.push_back(std::move(j));
  }
  return out;
}

// ---- step status ----

struct Step {
  std::string key, title, status, description;
};

// The offline step's word for a task status; empty for one that changes nothing.
std::string_view offlineStepStatus(std::string_view task) {
  if (task == store::TaskPending || task == store::TaskRunning) return "running";
  if (task == store::TaskSucceeded) return "completed";
  // The task's own word is passed on as a view into the argument, so callers copy it into the step
  // while the task still exists.
  if (task == store::TaskFailed || task == store::TaskCanceled) return task;
  return {};
}

// Differs from offlineStepStatus in one case: a task waiting for its retry still shows as running.
// The query for replacement projects therefore keeps such tasks, while the other query leaves them
// out.
std::string_view replacementStepStatus(std::string_view task) {
  if (task == store::TaskRetryWait) return "running";
  return offlineStepStatus(task);
}

// The kind is compared as well as the id, so a product picture doesn't count as a character
// reference.
bool hasAsset(const std::vector<store::Asset>& assets, std::string_view id, std::string_view kind) {
  for (const auto& a : assets)
    if (a.ID == id && a.Kind == kind) return true;
  return false;
}

void replacementSteps(std::vector<Step>& steps, const workspace::ProjectWorkspace& w) {
  steps[0].description = "设置原片、参考图、区间和替换目标";
  steps[1].description = "选定原片和对应类型的参考图";
  // The caller may have marked this step completed because the project has some asset. A
  // replacement needs the two named ones, so the step starts again from pending; the next line
  // likewise drops what the storyboards had set.
  steps[1].status = "pending";
  steps[2] = {"storyboards", "替换区间", "pending", "保存起止时间和目标描述"};
  steps[3] = {"replacement", "替换生成与合成", "pending", "生成替换片段，拼回原片并导出 MP4"};

  // Settings that don't decode are no error here: both steps stay pending.
  if (auto decoded = workspace::DecodeProjectSettings(w.Project.Category, w.Project.SettingsJSON)) {
    ReplacementMedia m = replacementMedia(**decoded);
    if (hasAsset(w.Assets, m.sourceAssetID, "source-video") && hasAsset(w.Assets, m.referenceAssetID, m.referenceKind)) {
      steps[1].status = "completed";
      // Reached only once both assets are in place, so the interval is not shown as done before
      // them. Start 2, end 8 and a target of blanks leaves it pending.
      if (validReplacementInterval(m.range.replace_start_seconds, m.range.replace_end_seconds) &&
          !utf8::trimSpace(m.range.target_description).empty())
        steps[2].status = "completed";
    }
  }
  for (const auto& t : w.Tasks) {
    if (t.Kind != "video_replacement") continue;
    if (auto s = replacementStepStatus(t.Status); !s.empty()) steps[3].status = std::string(s);
    // The first task of this kind decides, so the list must come newest first, as the caller's
    // query gives it.
    break;
  }
}

// The steps read what decides them, not the whole workspace: the project,
// whether it has assets and storyboards, the assets its settings name, and
// the one task that decides the last step.
Result<Json> GetWorkflowStepStatus(App& app, std::string projectID) {
  TRY(auto work, requireWork(app));
  // Asking for the steps also writes: it marks the project as opened, and a failure there ends the
  // call.
  TRY_STATUS(work->Projects->TouchLastOpened(projectID));
  workspace::ProjectWorkspace w;
  TRY(auto project, work->Projects->GetProject(projectID));
  if (!project) return fail("项目不存在");
  w.Project = std::move(*project);
  store::DB& db = work->Tasks->database();
  // EXISTS yields 0 or 1 and can stop at the first row, so the cost doesn't grow with the number
  // of assets.
  TRY(std::int64_t assets, db.queryInt("SELECT EXISTS (SELECT 1 FROM assets WHERE project_id = ?)", {projectID}));
  TRY(std::int64_t boards, db.queryInt("SELECT EXISTS (SELECT 1 FROM storyboards WHERE project_id = ?)", {projectID}));
  const bool replacement = isReplacementCategory(w.Project.Category);
  if (replacement) {
    if (auto decoded = workspace::DecodeProjectSettings(w.Project.Category, w.Project.SettingsJSON)) {
      ReplacementMedia m = replacementMedia(**decoded);
      // hasAsset looks for just these two, so no others are loaded. An id without an asset is
      // skipped and shows as a pending step, while a database error ends the call.
      for (const auto& id : {m.sourceAssetID, m.referenceAssetID}) {
        TRY(auto a, work->Workspace->GetAsset(projectID, id));
        if (a) w.Assets.push_back(std::move(*a));
      }
    }
  }
  // The newest replacement decides a replacement project; the oldest task of
  // a status the step shows any other. A plan's tasks share their creation
  // time: the oldest is found as the first of the earliest time, in the
  // project index's order, so no plan's rows are sorted on each read.
  std::vector<store::Task> deciding;
  // Say the tasks are one in retry_wait from time 100 and two from time 105 with rowids 7 and 8.
  // The second query passes over the first, takes 105 as the earliest time and returns rowid 7.
  // The first query sorts the other way and uses rowid to break ties towards the later insert.
  TRY_STATUS(db.query(replacement ? "SELECT status, kind FROM tasks WHERE project_id = ? AND kind = 'video_replacement' "
                                    "ORDER BY created_at DESC, rowid DESC LIMIT 1"
                                  : "SELECT status, kind FROM tasks WHERE project_id = ?1 AND status <> 'retry_wait' "
                                    "AND created_at = (SELECT created_at FROM tasks WHERE project_id = ?1 "
                                    "AND status <> 'retry_wait' ORDER BY created_at LIMIT 1) ORDER BY rowid LIMIT 1",
                      {projectID}, [&](const store::Row& r) -> Status {
                        store::Task t;
                        t.Status = r.text(0);
                        t.Kind = r.text(1);
                        deciding.push_back(std::move(t));
                        return {};
                      }));
  w.Tasks = std::move(deciding);
  std::vector<Step> steps = {
      {"settings", "共同设置", "completed", "画幅、时长、分段、风格与字幕"},
      {"assets", "素材", "pending", "按必要资产选择素材"},
      {"storyboards", "分镜", "pending", "绑定来源或外部分镜"},
      {"offline", "本地处理", "pending", "远端生成与风险检查已暂停"},
  };
  const std::string& category = w.Project.Category;
  if (category == "video-clone") {
    steps[0].description = "选择原片、画幅、场景阈值和生成模型";
    steps[1].description = "导入原片";
    steps[2].description = "检测镜头并调整时间轴";
    steps[3].description = "按需重生成镜头，再合成并导出 MP4";
  }
  // Set before replacementSteps runs, which overrides both for a replacement project.
  if (assets) steps[1].status = "completed";
  if (boards) steps[2].status = "completed";

  if (replacement) {
    replacementSteps(steps, w);
  } else {
    // The query returned at most one task, so this loop runs once or not at all. Without a task
    // the step stays pending.
    for (const auto& t : w.Tasks)
      if (auto s = offlineStepStatus(t.Status); !s.empty()) steps[3].status = std::string(s);
  }

  Json out = json::array();
  for (const Step& s : steps) {
    Json j = json::object();
    j["key"] = s.key;
    j["title"] = s.title;
    j["status"] = s.status;
    j["description"] = s.description;
    out.push_back(std::move(j));
  }
  return out;
}

// A fixed answer: it reads nothing from the App and so works before a database is open.
Result<Json> GetOfflineState(App& app) {
  Json j = json::object();
  j["remote_generation_paused"] = true;
  j["remote_risk_paused"] = true;
  j["notice"] =
      "本地模式：台词识别使用 video-transcriber / SenseVoice；真实短信及火山方舟、TOS、Seedream、Seedance、云端 ASR/TTS "
      "调用已暂停";
  return j;
}

}  // namespace

TAVIO_BIND(GetWorkflowSettings);
TAVIO_BIND(SaveProjectSettings);
TAVIO_BIND(UpdateWorkflowSettings);
// Bound under an explicit name, since the function's own name has a suffix that callers don't use.
TAVIO_BIND_AS("ValidateProjectSettings", ValidateProjectSettingsMethod);
TAVIO_BIND(GetRequiredAssetSlots);
TAVIO_BIND(GetWorkflowStepStatus);
TAVIO_BIND(GetOfflineState);

}  // namespace tavio::app
