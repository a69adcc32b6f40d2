// What the comic-drama method files share: the project check, the one
// load-change-save of a document, the model-action lock, the shot
// identifiers, the per-project compose jobs and the model generator.
//
//   TRY(auto project, hotDramaProject(app, id));
//   TRY(auto doc, hotDramaChange(app, id, [&](store::HotDramaDocument& d) -> Status { ...; return {}; }));
//
// The document lock is one mutex for every document; a change function runs
// under it and must not call hotDramaChange itself.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aiclient/generator.h"
#include "core/error.h"
#include "core/json.h"
#include "store/hot_drama_repo.h"
#include "store/project_repo.h"
#include "studioai/job.h"

namespace tavio::app {

class App;

inline constexpr std::string_view MsgHotDramaAIBusy = "已有 AI 任务正在处理";
inline constexpr std::string_view MsgTopicDelisted = "这个热点已经下榜，请刷新列表";

// The repository, or "数据库未就绪" without a database or workspace service.
Result<store::HotDramaRepo> hotDramaRepo(App& app);
// The project of category hot-drama; "项目不存在" for anything else.
Result<store::Project> hotDramaProject(App& app, std::string_view projectID);
// Loads the document under the document lock, runs `change` on it and saves
// it; a refused change writes nothing. The saved document is answered.
Result<store::HotDramaDocument> hotDramaChange(App& app, std::string_view projectID,
                                               const std::function<Status(store::HotDramaDocument&)>& change);
// A new shot or segment id ("shot_" + 32 hex digits).
std::string newShotID();

// The lock of the four model actions, held by one action on one project:
// while the hold lives, the project's detail names its step (hotDramaStep),
// for every tab to see; the step's name goes before the lock does.
struct HotDramaAIHold {
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<void> step;
};
// Only ever tried, never waited for: the hold of the lock for step ("series",
// "episode", "storyboard", "merge") on the project, or "已有 AI 任务正在处理".
Result<HotDramaAIHold> tryHotDramaAI(App& app, std::string_view projectID, std::string_view step);
// The model action that runs on the project now, "" when none does.
std::string hotDramaStep(App& app, std::string_view projectID);

// The text model of comic-drama writing ("HOT_DRAMA"): the shared generator,
// unless a test installed another.
Result<aiclient::Generate> hotDramaGenerator(App& app);
void setHotDramaGenerator(App& app, std::function<Result<aiclient::Generate>()> source);
// The deadline of one model action, derived from the application context.
inline constexpr std::chrono::milliseconds kHotDramaModelTimeout{240'000};
// The most episodes a series holds, and the refusal of one more.
inline constexpr std::size_t kMaxHotDramaEpisodes = 30;
inline constexpr std::string_view MsgTooManyEpisodes = "一个系列最多 30 集";

// The state of one project's episode composition: the studio's job record,
// kept in a map of the comic-drama feature's own.
using EpisodeJobState = studioai::StudioJob;
using EpisodeJob = studioai::studioJob;

// The project's job, made idle on first use (two callers get the same job).
std::shared_ptr<EpisodeJob> hotDramaJobFor(App& app, std::string_view projectID);
// The project's job when one was ever made.
std::shared_ptr<EpisodeJob> hotDramaJobIfAny(App& app, std::string_view projectID);

// Serves the topic covers under "/hot-cover/" (done at start-up).
void installHotDramaMedia(App& app);

// The edited episodes with the clips and outputs of the stored ones restored.
std::vector<store::HotDramaEpisode> mergeServerFields(const std::vector<store::HotDramaEpisode>& stored,
                                                      std::vector<store::HotDramaEpisode> edited);

// Calls a bound method of the table by name with positional arguments.
Result<Json> callBound(App& app, std::string_view name, const Json& args);

}  // namespace tavio::app
