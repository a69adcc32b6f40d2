// Publishing by hand: the drafts waiting to be published (publish_drafts)
// and the manual publish tasks planned from them (manual_publish_tasks).
// The repository keeps no state of its own; make one where it is used.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/db.h"

namespace tavio::store {

inline constexpr std::string_view MsgDraftNotFound = "发布草稿不存在";
inline constexpr std::string_view MsgPublishTaskNotFound = "发布任务不存在";
// At most this many drafts per bulk edit, plan or import.
inline constexpr int kPublishBatchLimit = 240;
inline constexpr int kPublishTargetLimit = 12;

struct PublishDraft {
  std::string id;
  std::string title;
  std::string project_id;
  std::string source_project_id;
  std::string video_path;  // relative to the storage root, forward slashes
  std::string file_name;
  std::string drama_name;
  std::string caption;
  std::string tags;
  int episode = 0;  // 0: no episode number
  std::string status;
  bool checked = false;
  bool selected = false;
  std::int64_t duration_ms = 0;
  std::string created_at;  // RFC 3339 once stored
  std::string updated_at;
};

// Optional fields of a bulk edit: absent (or null) keeps the stored value.
struct PublishDraftEdit {
  std::optional<std::string> title;
  std::optional<std::string> drama_name;
  std::optional<std::string> caption;
  std::optional<std::string> tags;
  std::optional<int> episode;
  // The fields the page changed, as it read them (one draft): only those
  // are taken, each put onto the draft as stored at the write, refused
  // (ErrChangedElsewhere) where another window stored it otherwise since.
  // Without it, the fields sent are taken as they stand.
  std::shared_ptr<const PublishDraftEdit> from;
};

struct ManualPublishPlatform {
  std::string id;
  std::string name;
  std::string site;  // the creator back office; never sent to the page
};
// In the order the page lists them.
const std::vector<ManualPublishPlatform>& manualPublishPlatforms();

struct ManualPublishTarget {
  std::string platform;
  std::string account;
};

struct ManualPublishRequest {
  std::vector<std::string> draft_ids;
  std::vector<ManualPublishTarget> targets;
  std::string mode;  // "each" or "split"
};

struct ManualPublishTask {
  std::int64_t id = 0;  // 0: planned, not created yet
  std::string draft_id;
  std::string video_path;  // never sent to the page
  std::string file_name;
  std::string title;
  std::string drama_name;
  std::string caption;
  std::string tags;
  int episode = 0;
  std::string platform;
  std::string account;
  std::string work_url;
  std::string created_at;
  std::string published_at;
};

struct ManualPublishPreview {
  std::string token;
  std::vector<ManualPublishTask> tasks;
};

struct ManualPublishResult {
  int created = 0;
  int existing = 0;
};

// Refuses a planned task whose video cannot be used; may be empty.
using ManualVideoCheck = std::function<Status(const ManualPublishTask&)>;

nlohmann::ordered_json toJson(const PublishDraft& d);
nlohmann::ordered_json toJson(const ManualPublishTask& t);
nlohmann::ordered_json toJson(const ManualPublishPreview& p);
nlohmann::ordered_json toJson(const ManualPublishResult& r);
nlohmann::ordered_json toJson(const ManualPublishPlatform& p);
// Records from the page: unknown keys ignored, keys matched without regard
// to letter case.
Status fromJson(const nlohmann::ordered_json& v, PublishDraft& d);
Status fromJson(const nlohmann::ordered_json& v, PublishDraftEdit& e);
Status fromJson(const nlohmann::ordered_json& v, ManualPublishTarget& t);
Status fromJson(const nlohmann::ordered_json& v, ManualPublishRequest& r);

class PublishRepo {
 public:
  explicit PublishRepo(std::shared_ptr<DB> db) : db_(std::move(db)) {}
  DB& db() const { return *db_; }

  // Inserts, or updates the texts, episode, status and marks of an existing
  // draft (its paths, project ids and duration stay as first stored). An
  // empty status becomes "draft", in `d` too.
  Status SaveDraft(PublishDraft& d);
  Result<std::vector<PublishDraft>> ListDrafts();
  // Nothing (and no error) without such a draft.
  Result<std::optional<PublishDraft>> GetDraft(std::string_view id);
  Status DeleteDraft(std::string_view id);
  // All or nothing.
  Status EditDrafts(const std::vector<std::string>& ids, const PublishDraftEdit& edit);
  Result<int> NextPublishEpisode();
  // True when a manual publish task or a draft names this file, in whatever spelling.
  Result<bool> PublishVideoReferenced(std::string_view videoPath);

  Result<ManualPublishPreview> PreviewManualPublish(const ManualPublishRequest& req, const ManualVideoCheck& check);
  Result<ManualPublishResult> CreateManualPublish(const ManualPublishRequest& req, std::string_view token,
                                                  const ManualVideoCheck& check);
  // Highest id first; before 0 lists from the newest.
  Result<std::vector<ManualPublishTask>> ListManualPublishTasks(std::int64_t before, int limit);
  Result<ManualPublishTask> GetManualPublishTask(std::int64_t id);
  // Sets the address; the publish time only on the first recording.
  Status RecordManualPublishResult(std::int64_t id, std::string_view workURL);

 private:
  std::shared_ptr<DB> db_;
};

inline PublishRepo NewPublishRepo(std::shared_ptr<DB> db) { return PublishRepo(std::move(db)); }

// The plan of a request inside the caller's transaction.
// True when a manual publish task or a draft names the file at videoPath,
// paths compared in their clean spelling.
Result<bool> PublishPathReferenced(Querier& q, std::string_view videoPath);

Result<ManualPublishPreview> buildManualPublishPreview(Querier& q, const ManualPublishRequest& req,
                                                       const ManualVideoCheck& check);

}  // namespace tavio::store
