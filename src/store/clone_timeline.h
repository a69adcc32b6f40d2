// The shot list of a video-clone project, stored as its storyboard rows:
// the whole list replaced in one transaction, and three conditional writes of
// one shot's clip that refuse a stale writer (a shot edited or deleted
// meanwhile, a cancelled or superseded generation task) and change nothing.
//
// The revisions that callers compare are workspace::CloneTimelineRevision and
// workspace::CloneCutRevision (workspace/clone_revision.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/db.h"
#include "store/workspace_repo.h"

namespace tavio::store {

inline constexpr std::string_view MsgCloneShotSourceChanged = "镜头已删除或原视频已更换";
inline constexpr std::string_view MsgCloneShotNotFound = "镜头不存在";
inline constexpr std::string_view MsgCloneShotTaskStale = "镜头已删除或生成任务已取消";

// A cloud-generated clip and the state of the shot and task it was made for.
struct CloneShotVideo {
  std::string ProjectID;
  std::string ShotID;
  std::string TaskID;
  std::string SourceAssetID;
  double SourceStartSeconds = 0;
  double SourceDurationSeconds = 0;
  std::string Prompt;
  std::string VideoPath;  // relative media path
};

class CloneTimelineRepo {
 public:
  explicit CloneTimelineRepo(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  // Makes `shots` the project's whole shot list, numbered 1..n in list order.
  // A shot whose id exists in the project is updated (sequence, durations,
  // source fields, prompt, video path and status); any other is inserted as
  // "pending" without a clip. Shots not in the list are deleted. All or nothing.
  Status ReplaceCloneTimeline(std::string_view projectID, const std::vector<Storyboard>& shots);
  // A user-supplied clip for a shot still cut from sourceAssetID.
  Status SetCloneShotFile(std::string_view projectID, std::string_view shotID, std::string_view sourceAssetID,
                          std::string_view videoPath);
  // Back to "pending" without a clip.
  Status ClearCloneShotVideo(std::string_view projectID, std::string_view shotID);
  // Attaches the clip only while the shot still has the given bounds, source
  // and prompt, and the task is running, not asked to cancel, and the newest
  // "clone_shot_video" task of the project for this shot.
  Status SetCloneShotVideo(const CloneShotVideo& v);

 private:
  std::shared_ptr<DB> db_;
};

}  // namespace tavio::store
