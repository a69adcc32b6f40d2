/*
 * Writes the shots of a clone project, which are its storyboard rows. The whole list is replaced
 * inside one transaction, while the writes for a single shot put their conditions into the WHERE
 * clause and let requireChanged turn zero matched rows into a refusal. Checking and writing are
 * one statement there, so nothing can change in between.
 */
#include "store/clone_timeline.h"

#include "core/fault.h"

namespace tavio::store {

Status CloneTimelineRepo::ReplaceCloneTimeline(std::string_view projectID, const std::vector<Storyboard>& shots) {
  // With A, B, C stored as 1, 2, 3 and the list C, A, D, the rows first become -1, -2, -3. C then
  // takes 1, A takes 2, D is inserted as 3, and B, still at -2, is deleted at the end. The ids in
  // the list must be distinct, or one row is numbered twice and leaves a gap.
  TRY_STATUS(withTx(*db_, [&](Tx& tx) -> Status {
    // Old numbers move below zero first, so 1..n cannot collide with them
    // under the unique (project, sequence) index.
    TRY_STATUS(tx.exec("UPDATE storyboards SET sequence_num = -sequence_num WHERE project_id = ? AND sequence_num > 0",
                       {projectID}));
    fault::reach("clone.timeline.renumbered");
    int n = 0;
    for (const auto& s : shots) {
      ++n;
      TRY(auto up, tx.exec("UPDATE storyboards SET sequence_num = ?, duration_seconds = ?, source_asset_id = ?, "
                           "source_start_seconds = ?, source_duration_seconds = ?, prompt = ?, video_path = ?, "
                           "status = ?, updated_at = CURRENT_TIMESTAMP WHERE project_id = ? AND id = ?",
                           {n, s.DurationSeconds, nullIfEmpty(s.SourceAssetID), s.SourceStartSeconds,
                            s.SourceDurationSeconds, s.Prompt, s.VideoPath, s.Status.empty() ? "pending" : s.Status,
                            projectID, s.ID}));
      // SQLite counts matched rows even if their values stay the same, so zero means the project
      // has no such id. The insert leaves status and video_path to the table's defaults.
      if (up.changes == 0)
        TRY_STATUS(tx.exec("INSERT INTO storyboards (id, project_id, sequence_num, duration_seconds, source_asset_id, "
                           "source_start_seconds, source_duration_seconds, prompt, updated_at) "
                           "VALUES (?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)",
                           {s.ID, projectID, n, s.DurationSeconds, nullIfEmpty(s.SourceAssetID),
                            s.SourceStartSeconds, s.SourceDurationSeconds, s.Prompt}));
      fault::reach("clone.timeline.shot");
    }
    TRY_STATUS(tx.exec("DELETE FROM storyboards WHERE project_id = ? AND sequence_num < 0", {projectID}));
    fault::reach("clone.timeline.pruned");
    return {};
  }));
  // Reached only after a successful commit; the points above lie inside the transaction.
  fault::reach("clone.timeline.committed");
  return {};
}

Status CloneTimelineRepo::SetCloneShotFile(std::string_view projectID, std::string_view shotID,
                                           std::string_view sourceAssetID, std::string_view videoPath) {
  // NULL equals nothing in SQL, so a shot without a source asset is refused as well.
  return requireChanged(db_->exec("UPDATE storyboards SET video_path = ?, status = 'generated', "
                                  "updated_at = CURRENT_TIMESTAMP "
                                  "WHERE project_id = ? AND id = ? AND source_asset_id = ?",
                                  {videoPath, projectID, shotID, sourceAssetID}),
                        MsgCloneShotSourceChanged);
}

Status CloneTimelineRepo::ClearCloneShotVideo(std::string_view projectID, std::string_view shotID) {
  // Clearing a shot that is already pending still matches its row and succeeds.
  return requireChanged(db_->exec("UPDATE storyboards SET video_path = '', status = 'pending', "
                                  "updated_at = CURRENT_TIMESTAMP WHERE project_id = ? AND id = ?",
                                  {projectID, shotID}),
                        MsgCloneShotNotFound);
}

// The newest task is the one with the highest rowid: of tasks 5 and 9 for one shot, 5 is refused
// even while it runs. Start and duration are compared exactly, so they must be the values read
// from the row, not recomputed ones. A payload that is not valid JSON gives NULL and matches no
// shot, where a bare json_extract would fail the statement.
Status CloneTimelineRepo::SetCloneShotVideo(const CloneShotVideo& v) {
  // One statement, so the shot, the task and its rank are checked at the
  // moment of the write. The shot of a task is the text under "ShotID" at the
  // top of its payload.
  return requireChanged(
      db_->exec("UPDATE storyboards SET video_path = ?, status = 'generated', updated_at = CURRENT_TIMESTAMP "
                "WHERE project_id = ? AND id = ? AND source_asset_id = ? AND source_start_seconds = ? "
                "AND source_duration_seconds = ? AND prompt = ? "
                "AND EXISTS (SELECT 1 FROM tasks WHERE id = ? AND status = 'running' AND cancel_requested = 0) "
                "AND ? = (SELECT t.id FROM tasks t WHERE t.project_id = ? AND t.kind = 'clone_shot_video' "
                "AND (CASE WHEN json_valid(t.payload_json) THEN "
                "(CASE WHEN json_type(t.payload_json, '$.ShotID') = 'text' "
                "THEN json_extract(t.payload_json, '$.ShotID') END) END) = ? "
                "ORDER BY t.rowid DESC LIMIT 1)",
                {v.VideoPath, v.ProjectID, v.ShotID, v.SourceAssetID, v.SourceStartSeconds, v.SourceDurationSeconds,
                 v.Prompt, v.TaskID, v.TaskID, v.ProjectID, v.ShotID}),
      MsgCloneShotTaskStale);
}

}  // namespace tavio::store
