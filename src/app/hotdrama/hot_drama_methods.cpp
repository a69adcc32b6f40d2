// Comic-drama projects: the trending topics with their cover proxy, creating
// a project from a topic or the user's own subject, reading and saving the
// project's document, and having the model write the series with episode 1.
// Also the pieces every comic-drama and teaching method shares (hot_drama.h).
#include <chrono>
#include <map>
#include <set>

#include "aiclient/generator.h"
#include "apiclient/cloud.h"
#include "apiclient/content.h"
#include "app/app.h"
#include "app/hotdrama/hot_drama.h"
#include "app/media_source.h"
#include "app/methods.h"
#include "app/project/project_methods.h"
#include "app/running_steps.h"
#include "app/serve.h"
#include "app/shell_services.h"
#include "core/id.h"
#include "core/sniff.h"
#include "core/utf8.h"
#include "store/record_change.h"
#include "hotdramaai/hotdramaai.h"
#include "app/lifecycle.h"
#include "workspace/service.h"

namespace tavio::app {

// ---- shared ----

namespace {

struct HotDramaShared {
  std::mutex docMu;  // every load-change-save of every document
  std::mutex aiMu;   // the four model actions, only ever tried
  studioai::JobMap jobs;
  std::mutex genMu;
  std::function<Result<aiclient::Generate>()> generator;  // a test's stand-in
  std::mutex stepMu;
  std::string stepProject;  // the project and step of the model action holding aiMu
  std::string stepName;
};

HotDramaShared& shared(App& app) { return app.state<HotDramaShared>(); }

}  // namespace

Result<store::HotDramaRepo> hotDramaRepo(App& app) {
  auto work = app.work();
  if (!app.db || !work) return fail(std::string(MsgDatabaseNotReady));
  return store::NewHotDramaRepo(app.db);
}

Result<store::Project> hotDramaProject(App& app, std::string_view projectID) {
  TRY(auto work, requireWork(app));
  auto p = work->Projects->GetProject(projectID);
  if (!p || !*p || (*p)->Category != "hot-drama") return fail(std::string(store::MsgProjectNotFound));
  return std::move(**p);
}

Result<store::HotDramaDocument> hotDramaChange(App& app, std::string_view projectID,
                                               const std::function<Status(store::HotDramaDocument&)>& change) {
  TRY(auto repo, hotDramaRepo(app));
  std::lock_guard lock(shared(app).docMu);
  TRY(store::HotDramaDocument doc, repo.Document(projectID));
  TRY_STATUS(change(doc));
  TRY_STATUS(repo.SaveDocument(projectID, doc));
  return doc;
}

std::string newShotID() {
  std::string id = NewID("shot");
  if (id.empty()) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    id = "shot_" + std::to_string(ns.count());
  }
  return id;
}

Result<HotDramaAIHold> tryHotDramaAI(App& app, std::string_view projectID, std::string_view step) {
  auto& s = shared(app);
  std::unique_lock lock(s.aiMu, std::try_to_lock);
  if (!lock.owns_lock()) return fail(std::string(MsgHotDramaAIBusy));
  {
    std::lock_guard named(s.stepMu);
    s.stepProject = projectID;
    s.stepName = step;
  }
  std::shared_ptr<void> mark(nullptr, [&s](void*) {
    std::lock_guard named(s.stepMu);
    s.stepProject.clear();
    s.stepName.clear();
  });
  return HotDramaAIHold{std::move(lock), std::move(mark)};
}

std::string hotDramaStep(App& app, std::string_view projectID) {
  auto& s = shared(app);
  std::lock_guard named(s.stepMu);
  return s.stepProject == projectID ? s.stepName : std::string();
}

namespace {

// The project is not deleted while a model action or the composition writes it.
const StepReaderRegistrar hotDramaSteps([](App& app, std::string_view id) -> std::string {
  static const std::map<std::string, std::string, std::less<>> actions = {
      {"series", "正在写系列与剧本"}, {"episode", "正在写下一集"}, {"storyboard", "正在拆分镜"}, {"merge", "正在合并提示词"}};
  const std::string step = hotDramaStep(app, id);
  if (!step.empty()) {
    auto it = actions.find(step);
    return it != actions.end() ? it->second : std::string("正在处理");
  }
  if (auto job = hotDramaJobIfAny(app, id); job && job->snapshot().running) return "正在合成本集";
  return {};
});

}  // namespace

Result<aiclient::Generate> hotDramaGenerator(App& app) {
  std::function<Result<aiclient::Generate>()> source;
  {
    auto& s = shared(app);
    std::lock_guard lock(s.genMu);
    source = s.generator;
  }
  if (source) return source();
  return aiclient::aiGenerator(app.state<apiclient::Cloud>(), false, "HOT_DRAMA");
}

void setHotDramaGenerator(App& app, std::function<Result<aiclient::Generate>()> source) {
  auto& s = shared(app);
  std::lock_guard lock(s.genMu);
  s.generator = std::move(source);
}

std::shared_ptr<EpisodeJob> hotDramaJobFor(App& app, std::string_view projectID) {
  return shared(app).jobs.loadOrStore(projectID);
}

std::shared_ptr<EpisodeJob> hotDramaJobIfAny(App& app, std::string_view projectID) {
  return shared(app).jobs.find(projectID);
}

Result<Json> callBound(App& app, std::string_view name, const Json& args) {
  const MethodFn* fn = app.methods().find(name);
  if (!fn) return fail("方法不存在：" + std::string(name));
  return (*fn)(app, args);
}

// ---- trending topics and covers ----

namespace {

constexpr std::size_t kMaxCachedCovers = 200;
constexpr std::string_view kCoverPrefix = "/api/v1/hot-topics/";

bool validTopicID(std::string_view id) {
  if (id.empty() || id.size() > 20) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

// As a query value: letters, digits and "-_.~" kept, a blank as "+", the rest %XX.
std::string queryEscape(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The first value of the parameter `v` in the address's query, or empty.
std::string coverVersion(std::string_view url) {
  auto q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = url.substr(q + 1);
  if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    if (!key || *key != "v") continue;
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (value) return *value;
  }
  return {};
}

std::string cloudCoverPath(std::string_view id, std::string_view version) {
  return std::string(kCoverPrefix) + std::string(id) + "/cover?v=" + queryEscape(version);
}

Result<Json> ListHotTopics(App& app) {
  auto& cloud = app.state<apiclient::Cloud>();
  TRY(auto client, cloud.api());
  TRY(std::string token, cloud.currentToken());
  auto list = apiclient::ListHotTopics(*client, app.ctx, token);
  if (!list) {
    cloud.clearTokenIfUnauthorized(list.error());
    return fail(list.error());
  }
  Json items = Json::array();
  std::map<std::string, Json> kept;
  std::set<std::string> currentCovers;
  for (const auto& t : list->items) {
    if (!validTopicID(t.id) || !t.idea.fit) continue;
    Json item = apiclient::toJson(t);
    item["idea"]["episodes"] = t.idea.episodes;
    item["idea"]["tags"] = t.idea.tags;
    std::string cover;
    if (!t.cover_url.empty()) {
      std::string version = coverVersion(t.cover_url);
      cover = "/hot-cover/" + t.id + "?v=" + queryEscape(version);
      currentCovers.insert(cloudCoverPath(t.id, version));
    }
    item["cover"] = cover;
    kept[t.id] = apiclient::toJson(t);
    items.push_back(std::move(item));
  }
  {
    std::lock_guard lock(app.coverMu);
    app.hotTopics = std::move(kept);
    for (auto it = app.covers.begin(); it != app.covers.end();) {
      if (it->first.starts_with(kCoverPrefix) && !currentCovers.contains(it->first))
        it = app.covers.erase(it);
      else
        ++it;
    }
  }
  Json page = {{"items", std::move(items)}};
  if (list->fetched_at) page["fetched_at"] = *list->fetched_at;
  return page;
}

std::optional<apiclient::HotTopic> hotTopic(App& app, std::string_view id) {
  if (!validTopicID(id)) return std::nullopt;
  Json found;
  {
    std::lock_guard lock(app.coverMu);
    auto it = app.hotTopics.find(std::string(id));
    if (it == app.hotTopics.end()) return std::nullopt;
    found = it->second;
  }
  apiclient::HotTopic t;
  if (!apiclient::decode(found, t)) return std::nullopt;
  return t;
}

Status OpenHotTopic(App& app, std::string id) {
  if (!hotTopic(app, id)) return fail(std::string(MsgTopicDelisted));
  if (!app.shell) return {};
  return app.shell->openURL("https://www.douyin.com/hot/" + id);
}

AssetResponse serveRemoteCover(App& app, const AssetRequest& req, const std::string& path) {
  std::string bytes;
  bool cached = false;
  {
    std::lock_guard lock(app.coverMu);
    if (auto it = app.covers.find(path); it != app.covers.end()) {
      bytes = it->second;
      cached = true;
    }
  }
  if (!cached) {
    auto& cloud = app.state<apiclient::Cloud>();
    auto client = cloud.api();
    if (!client || !*client) return textResponse(503, "unavailable");
    std::string token = cloud.token();
    if (token.empty()) return textResponse(401, "unauthorized");
    auto cover = apiclient::HotTopicCover(**client, req.ctx, token, path);
    if (!cover) {
      cloud.clearTokenIfUnauthorized(cover.error());
      return textResponse(502, "cover unavailable");
    }
    bytes = std::move(cover->bytes);
    std::lock_guard lock(app.coverMu);
    if (app.covers.size() < kMaxCachedCovers) app.covers[path] = bytes;
  }
  AssetResponse r;
  r.status = 200;
  r.setHeader("Content-Type", sniffContentType(std::string_view(bytes).substr(0, 512)));
  r.setHeader("Cache-Control", "private, max-age=86400");
  r.setHeader("X-Content-Type-Options", "nosniff");
  r.contentLength = static_cast<std::int64_t>(bytes.size());
  if (req.method != "HEAD") r.body = std::move(bytes);
  return r;
}

AssetResponse serveHotCover(App& app, const AssetRequest& req) {
  std::string id = req.path.substr(std::string_view("/hot-cover/").size());
  if (!hotTopic(app, id)) return textResponse(404, "404 page not found");
  return serveRemoteCover(app, req, cloudCoverPath(id, req.queryValue("v")));
}

}  // namespace

// ---- projects and series writing ----

namespace {

Result<store::Project> CreateHotDrama(App& app, std::string topicID, std::string subject) {
  store::HotDramaDocument doc;
  if (!topicID.empty()) {
    auto t = hotTopic(app, topicID);
    if (!t) return fail(std::string(MsgTopicDelisted));
    doc.topic.id = t->id;
    doc.topic.word = t->word;
    doc.topic.hot_value = t->hot_value;
    doc.topic.genre = t->idea.genre;
    doc.topic.title = t->idea.title;
    doc.topic.logline = t->idea.logline;
    doc.topic.hook = t->idea.hook;
    doc.topic.episodes = t->idea.episodes;
    doc.topic.tags = t->idea.tags;
  } else {
    std::string own = utf8::trim(subject);
    std::size_t n = utf8::count(own);
    if (n < 2 || n > 60) return fail("请写一个 2 到 60 字的题材");
    doc.topic.word = own;
  }
  std::string title = doc.topic.title.empty() ? doc.topic.word : doc.topic.title;
  TRY(auto repo, hotDramaRepo(app));
  TRY(auto work, requireWork(app));
  store::Project p;
  p.Category = "hot-drama";
  p.Title = title;
  p.Status = "待写剧本";
  p.Duration = "90 秒";
  TRY(store::Project created, work->CreateProject(std::move(p)));
  if (auto st = repo.SaveDocument(created.ID, doc); !st) {
    (void)callBound(app, "DeleteProject", Json::array({created.ID}));
    return fail(st.error());
  }
  return created;
}

Result<Json> GetHotDrama(App& app, std::string projectID) {
  TRY(store::Project project, hotDramaProject(app, projectID));
  TRY(auto repo, hotDramaRepo(app));
  // The step and the job are read before the document: one seen ended has stored its result.
  const std::string step = hotDramaStep(app, projectID);
  EpisodeJobState job;
  if (auto j = hotDramaJobIfAny(app, projectID)) job = j->snapshot();
  TRY(store::HotDramaDocument doc, repo.Document(projectID));
  if (auto work = app.work()) (void)work->Projects->TouchLastOpened(projectID);
  return Json{{"project", store::toJson(project)}, {"document", store::toJson(doc)}, {"job", studioai::toJson(job)}, {"step", step}};
}

// The project and its document are rows that name it; the step and the job
// live in the program and are small enough to be taken whole.
Result<std::string> hotDramaRevision(App& app, const Json& args) {
  const std::string projectID = args[0].is_string() ? args[0].get<std::string>() : std::string();
  std::string live = "step:" + hotDramaStep(app, projectID);
  if (auto j = hotDramaJobIfAny(app, projectID)) live += studioai::toJson(j->snapshot()).dump();
  return projectRevision(app, args, live);
}

std::size_t chars(std::string_view s) { return utf8::count(s); }

// The edit limits, checked on the texts as sent.
Status checkEdit(const std::string& request, const std::optional<store::HotDramaSeries>& series,
                 const std::optional<std::vector<store::HotDramaEpisode>>& episodes) {
  if (chars(request) > 500) return fail("额外要求最多 500 字");
  if (series) {
    if (utf8::trimSpace(series->title).empty()) return fail("剧名不能为空");
    if (series->characters.size() > 12 || series->outline.size() > 30 || chars(series->world) > 2000)
      return fail("设定内容过长");
  }
  if (!episodes) return {};
  for (const auto& ep : *episodes) {
    if (chars(ep.script) > 20000 || chars(ep.title) > 60 || ep.shots.size() > 40) return fail("剧本或分镜内容过长");
    for (const auto& s : ep.shots)
      if (chars(s.prompt) + chars(s.image_prompt) > 2400 || chars(s.video_prompt) > 1000 ||
          chars(s.scene) + chars(s.line) > 600)
        return fail("分镜内容过长");
    if (ep.segments.size() > 40) return fail("片段太多");
    for (const auto& g : ep.segments)
      if (chars(g.prompt) > 3500 || g.shot_ids.size() > 40) return fail("片段提示词过长");
  }
  return {};
}

int clampSeconds(int s) { return s < 2 ? 2 : (s > 12 ? 12 : s); }

}  // namespace

std::vector<store::HotDramaEpisode> mergeServerFields(const std::vector<store::HotDramaEpisode>& stored,
                                                      std::vector<store::HotDramaEpisode> edited) {
  for (auto& ep : edited) {
    const store::HotDramaEpisode* match = nullptr;
    for (const auto& s : stored)
      if (s.number == ep.number) match = &s;
    ep.output = match ? match->output : std::string();
    ep.output_key = match ? match->output_key : std::string();
    std::map<std::string, int> seconds;
    for (auto& shot : ep.shots) {
      if (shot.id.empty()) shot.id = newShotID();
      shot.duration_seconds = clampSeconds(shot.duration_seconds);
      seconds[shot.id] = shot.duration_seconds;
      shot.clip_asset_id.clear();
      shot.clip_source.clear();
      if (match)
        for (const auto& old : match->shots)
          if (old.id == shot.id) {
            shot.clip_asset_id = old.clip_asset_id;
            shot.clip_source = old.clip_source;
            break;
          }
    }
    if (!hotdramaai::SegmentsMatch(ep.segments, ep.shots)) {
      ep.segments.clear();
      continue;
    }
    for (auto& seg : ep.segments) {
      if (seg.id.empty()) seg.id = newShotID();
      seg.duration_seconds = 0;
      for (const auto& id : seg.shot_ids) seg.duration_seconds += seconds[id];
      seg.clip_asset_id.clear();
      seg.clip_source.clear();
      if (match)
        for (const auto& old : match->segments)
          if (old.id == seg.id) {
            seg.clip_asset_id = old.clip_asset_id;
            seg.clip_source = old.clip_source;
            break;
          }
    }
  }
  return edited;
}

namespace {

constexpr std::string_view kEpisodeWithoutNumber = "剧集修改缺少集数，请刷新后重试";
constexpr std::string_view kEditMalformed = "剧集修改有误，请刷新后重试";

// An edit of the document: the whole episode list (`episodes`, for a caller
// that sets the list), or only the episodes changed (`changed_episodes`, each
// put by its number onto the list as stored, the others left as they are).
// The request is taken only when sent.
//
// A page that edits a copy it read sends what it changed beside what the
// changed parts were as it read them, and the program puts the change onto
// the document as stored at the moment of the write (putChange): the
// series' fields changed (`series_changes`, read as `series_from`), the
// request (`request_from`), each changed episode by its number
// (`episodes_from`: the same episodes as read). An item changed there that
// is no longer stored is left out and named in the answer's `not_stored`
// ({part, id}: "series:<field>" or "episode:<number>"); a part another writer
// changed too refuses the whole save.
struct HotDramaEdit {
  std::optional<std::string> request;
  std::optional<store::HotDramaSeries> series;
  std::optional<std::vector<store::HotDramaEpisode>> episodes;
  std::optional<std::vector<store::HotDramaEpisode>> changed;
  std::optional<std::string> requestFrom;
  Json seriesChanges;  // null, or an object: field -> value as left
  Json seriesFrom;     // the same fields as read
  Json episodesFrom;   // null, or a list of the changed episodes as read
};

Status fromJson(const Json& v, HotDramaEdit& e) {
  if (!v.is_object()) return fail(argTypeError(1, "对象"));
  json::Fields f(v, json::Mode::Lenient, false);
  if (const Json* r = f.find("request"); r && !r->is_null()) {
    std::string request;
    TRY_STATUS(f.get("request", request));
    e.request = std::move(request);
  }
  if (const Json* s = f.find("series"); s && !s->is_null()) {
    store::HotDramaSeries series;
    TRY_STATUS(store::decode(*s, series));
    e.series = std::move(series);
  }
  auto episodes = [&](const char* key, std::optional<std::vector<store::HotDramaEpisode>>& out) -> Status {
    if (const Json* list = f.find(key); list && !list->is_null()) {
      std::vector<store::HotDramaEpisode> eps;
      TRY_STATUS(store::decodeRecords(list, eps, key));
      out = std::move(eps);
    }
    return {};
  };
  TRY_STATUS(episodes("episodes", e.episodes));
  // An episode changed is put by its number: one without a number names none.
  if (auto list = v.find("changed_episodes"); list != v.end() && list->is_array())
    for (const auto& ep : *list)
      if (ep.is_null() || (ep.is_object() && (!ep.contains("number") || ep["number"].is_null())))
        return fail(std::string(kEpisodeWithoutNumber));
  TRY_STATUS(episodes("changed_episodes", e.changed));
  if (const Json* r = f.find("request_from"); r && !r->is_null()) {
    std::string from;
    TRY_STATUS(f.get("request_from", from));
    e.requestFrom = std::move(from);
  }
  auto object = [&](const char* key, Json& out) -> Status {
    if (const Json* o = f.find(key); o && !o->is_null()) {
      if (!o->is_object()) return fail(std::string(kEditMalformed));
      out = *o;
    }
    return {};
  };
  TRY_STATUS(object("series_changes", e.seriesChanges));
  TRY_STATUS(object("series_from", e.seriesFrom));
  if (const Json* l = f.find("episodes_from"); l && !l->is_null()) {
    if (!l->is_array()) return fail(std::string(kEditMalformed));
    e.episodesFrom = *l;
  }
  return {};
}

// The episodes changed put by their numbers onto the stored list (a number
// not stored yet is added at the end).
Status putChangedEpisodes(std::vector<store::HotDramaEpisode>& stored, const std::vector<store::HotDramaEpisode>& changed) {
  std::vector<store::HotDramaEpisode> merged = mergeServerFields(stored, changed);
  for (auto& ep : merged) {
    auto at = std::find_if(stored.begin(), stored.end(), [&](const auto& s) { return s.number == ep.number; });
    if (at != stored.end()) *at = std::move(ep);
    else stored.push_back(std::move(ep));
  }
  if (stored.size() > kMaxHotDramaEpisodes) return fail(std::string(MsgTooManyEpisodes));
  return {};
}

// Every form of the episode list names episodes 1 to the series' size, each
// once, and holds at most that many.
Status checkEpisodeNumbers(const std::vector<store::HotDramaEpisode>& episodes) {
  if (episodes.size() > kMaxHotDramaEpisodes) return fail(std::string(MsgTooManyEpisodes));
  std::set<int> numbers;
  for (const auto& ep : episodes) {
    // A number past the series' size names an episode it cannot hold.
    if (ep.number > static_cast<int>(kMaxHotDramaEpisodes)) return fail(std::string(MsgTooManyEpisodes));
    if (ep.number < 1) return fail(format("集数应在 1 到 %d 之间", static_cast<int>(kMaxHotDramaEpisodes)));
    if (!numbers.insert(ep.number).second) return fail(std::string(kEditMalformed));
  }
  return {};
}

// The series' fields changed, put onto the series as stored now.
Status putSeriesChanges(store::HotDramaDocument& d, const HotDramaEdit& edit, Json& notStored) {
  if (!edit.seriesChanges.is_object() || edit.seriesChanges.empty()) return {};
  if (!d.series) return fail("系列设定已不存在，请刷新后重试");
  Json series = store::toJson(*d.series);
  for (const auto& [field, to] : edit.seriesChanges.items()) {
    std::vector<std::string> gone;
    const Json none;
    const Json& from = edit.seriesFrom.is_object() && edit.seriesFrom.contains(field) ? edit.seriesFrom[field] : none;
    // A field sent without its read is this page's as it stands.
    TRY(Json v, from.is_null() ? Result<Json>(to) : store::putChange(series.value(field, Json()), from, to, gone));
    series[field] = std::move(v);
    for (auto& id : gone) notStored.push_back({{"part", "series:" + field}, {"id", std::move(id)}});
  }
  store::HotDramaSeries merged;
  TRY_STATUS(store::decode(series, merged));
  TRY_STATUS(checkEdit("", merged, std::nullopt));
  d.series = std::move(merged);
  return {};
}

// The episodes changed, each put by its number onto the episode as stored
// now when its read was sent (otherwise as it stands).
Result<std::vector<store::HotDramaEpisode>> changedOnto(const std::vector<store::HotDramaEpisode>& stored,
                                                        const HotDramaEdit& edit, Json& notStored) {
  std::vector<store::HotDramaEpisode> out;
  for (const auto& ep : *edit.changed) {
    const Json* read = nullptr;
    if (edit.episodesFrom.is_array())
      for (const auto& r : edit.episodesFrom)
        if (r.is_object() && r.value("number", 0) == ep.number) read = &r;
    auto at = std::find_if(stored.begin(), stored.end(), [&](const auto& s) { return s.number == ep.number; });
    if (!read) {
      out.push_back(ep);
      continue;
    }
    // The episode read is no longer stored (the series was written anew).
    if (at == stored.end()) return fail(std::string(store::MsgChangedElsewhere));
    // Read in the stored form, so that an empty text and one left out are one.
    store::HotDramaEpisode was;
    TRY_STATUS(store::decode(*read, was));
    std::vector<std::string> gone;
    TRY(Json v, store::putChange(store::toJson(*at), store::toJson(was), store::toJson(ep), gone));
    store::HotDramaEpisode merged;
    TRY_STATUS(store::decode(v, merged));
    merged.number = ep.number;
    out.push_back(std::move(merged));
    for (auto& id : gone) notStored.push_back({{"part", "episode:" + std::to_string(ep.number)}, {"id", std::move(id)}});
  }
  TRY_STATUS(checkEdit("", std::nullopt, out));
  return out;
}

Result<Json> SaveHotDrama(App& app, std::string projectID, HotDramaEdit edit) {
  TRY_STATUS(hotDramaProject(app, projectID));
  TRY_STATUS(checkEdit(edit.request.value_or(""), edit.series, edit.episodes));
  TRY_STATUS(checkEdit("", std::nullopt, edit.changed));
  if (edit.episodes && edit.changed) return fail(std::string(kEditMalformed));
  if (edit.series && edit.seriesChanges.is_object()) return fail(std::string(kEditMalformed));
  if (edit.episodes) TRY_STATUS(checkEpisodeNumbers(*edit.episodes));
  if (edit.changed) TRY_STATUS(checkEpisodeNumbers(*edit.changed));
  Json notStored = Json::array();
  TRY(auto doc, hotDramaChange(app, projectID, [&](store::HotDramaDocument& d) -> Status {
        if (edit.request) {
          std::string request = utf8::trim(*edit.request);
          // Another writer's request stands against a change read before it.
          if (edit.requestFrom && d.request != utf8::trim(*edit.requestFrom) && d.request != request)
            return fail(std::string(store::MsgChangedElsewhere));
          d.request = std::move(request);
        }
        if (edit.series) d.series = *edit.series;
        TRY_STATUS(putSeriesChanges(d, edit, notStored));
        if (edit.episodes) d.episodes = mergeServerFields(d.episodes, *edit.episodes);
        if (edit.changed) {
          TRY(auto changed, changedOnto(d.episodes, edit, notStored));
          TRY_STATUS(putChangedEpisodes(d.episodes, changed));
        }
        return {};
      }));
  Json out = store::toJson(doc);
  if (!notStored.empty()) out["not_stored"] = std::move(notStored);
  return out;
}

Result<Json> GenerateHotDrama(App& app, std::string projectID) {
  TRY(auto aiLock, tryHotDramaAI(app, projectID, "series"));
  TRY(store::Project project, hotDramaProject(app, projectID));
  TRY(auto repo, hotDramaRepo(app));
  TRY(store::HotDramaDocument before, repo.Document(projectID));
  TRY(auto generate, hotDramaGenerator(app));
  Context ctx = app.ctx.withTimeout(kHotDramaModelTimeout);
  TRY(Json answer, generate(ctx, "series", hotdramaai::Prompt(before.request, before.topic), std::nullopt));
  TRY(auto parsed, hotdramaai::Parse(json::encode(answer)));
  TRY(auto doc, hotDramaChange(app, projectID, [&](store::HotDramaDocument& d) -> Status {
        d.series = parsed.series;
        d.episodes = {parsed.episode};
        d.written_at = std::chrono::system_clock::now();
        return {};
      }));
  auto work = app.work();
  if (work) (void)work->Projects->UpdateProjectStatus(projectID, "剧本已就绪");
  // The series' title names the project while the user has not named it
  // meanwhile: the title alone, onto the project as stored then.
  if (work)
    (void)work->ChangeProject(projectID, [&](store::Project& p) -> Status {
      if (p.Title == before.topic.title || p.Title == before.topic.word) p.Title = parsed.series.title;
      return {};
    });
  return store::toJson(doc);
}

}  // namespace

TAVIO_BIND(ListHotTopics);
TAVIO_BIND(OpenHotTopic);
TAVIO_BIND(CreateHotDrama);
TAVIO_BIND_POLLED_PATCHED(GetHotDrama, hotDramaRevision);
TAVIO_BIND(SaveHotDrama);
TAVIO_BIND(GenerateHotDrama);

void installHotDramaMedia(App& app) {
  mediaFeatureHooks(app).serveHotCover = [](App& a, const AssetRequest& req) { return serveHotCover(a, req); };
}

TAVIO_STARTUP_STEP(Workspace, [](App& app) -> Status {
  installHotDramaMedia(app);
  return {};
});

}  // namespace tavio::app
