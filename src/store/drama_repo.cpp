// The drama repository's statements (see drama_repo.h).
#include "store/drama_repo.h"

#include "core/fault.h"
#include "core/format.h"
#include "store/task_internal.h"

namespace tavio::store {

namespace {

// Runs the SQL behind drama series and the videos made from them, turning rows into structs and
// keeping whole documents as JSON text. Fixed SELECT heads are paired with scan functions by
// column position, and callers append their own WHERE or ORDER BY. Work that spans several rows or
// tables runs inside withTx, so an error returned from the lambda undoes the steps before it.
// SaveVideo, QueueComposition and a character rename that alters a video go through dramaEditable
// in that same transaction, which ties the revision and active-task checks to the write that
// follows. A missing row comes back as a user message, an empty value or the plain ErrNoRows,
// depending on the reader.
constexpr std::string_view kSeriesSelect =
    "SELECT s.project_id, p.title, s.source_path, s.plot, s.analysis_status, s.created_at "
    "FROM drama_series s JOIN projects p ON p.id = s.project_id ";

// Indexes follow the column order of kSeriesSelect, so a column added there in the middle shifts
// each number after it. A row that yields no creation time gets the default TimePoint instead of
// failing the read.
DramaSeries scanSeries(const Row& r) {
  DramaSeries s;
  s.ID = r.text(0);
  s.Title = r.text(1);
  s.SourcePath = r.text(2);
  s.Plot = r.text(3);
  s.AnalysisStatus = r.text(4);
  s.CreatedAt = r.time(5).value_or(timefmt::TimePoint{});
  return s;
}

// The trailing space matters: ASRTask appends "WHERE ..." straight after this text.
constexpr std::string_view kASRSelect =
    "SELECT episode_id, state, request_id, object_key, region, bucket, last_error FROM drama_asr_tasks ";

// Indexes follow kASRSelect, not the field order of DramaASRTask, where LastError comes third but
// is read here from column 6.
DramaASRTask scanASR(const Row& r) {
  DramaASRTask t;
  t.EpisodeID = r.text(0);
  t.State = r.text(1);
  t.RequestID = r.text(2);
  t.ObjectKey = r.text(3);
  t.Region = r.text(4);
  t.Bucket = r.text(5);
  t.LastError = r.text(6);
  return t;
}

// The project row's duration label of a target length.
std::string durationLabel(int seconds) { return format("%d 秒", seconds); }

// A stored video row: the document with the authoritative columns on top.
Result<DramaVideo> videoFromRow(std::string_view id, std::string_view seriesID, std::int64_t revision,
                                std::string_view document) {
  // The columns win over whatever the JSON holds. SaveVideo encodes its document before the row's
  // counter goes up, so a save made on revision 4 leaves the column at 5, and a later read must
  // report 5.
  TRY(DramaVideo v, decodeVideo(document));
  v.ID = std::string(id);
  v.SeriesID = std::string(seriesID);
  v.Revision = revision;
  return v;
}

// One row with its document still as text, so that decoding happens after the query has finished.
struct VideoRow {
  std::string ID, SeriesID, Document;
  std::int64_t Revision = 0;
};

// `where` is pasted into the SQL as it stands, so it must be fixed text with "?" marks; the values
// go through `params`.
Result<std::vector<VideoRow>> videoRows(Querier& q, std::string_view where, const Params& params) {
  std::vector<VideoRow> rows;
  TRY_STATUS(q.query(format("SELECT project_id, series_id, revision, document_json FROM drama_videos %s", where),
                     params, [&](const Row& r) -> Status {
                       // VideoRow declares Document before Revision, while the query selects them
                       // the other way round, hence 3 before 2.
                       rows.push_back({r.text(0), r.text(1), r.text(3), r.int64(2)});
                       return {};
                     }));
  return rows;
}

// The old name replaced in every text of the document that quotes names.
void renameInVideo(DramaVideo& v, std::string_view from, std::string_view to) {
  // Title is left alone, which is why the rename in ChangeDramaCharacter later writes only summary
  // and script to the project row.
  v.Idea = replaceAll(v.Idea, from, to);
  v.Synopsis = replaceAll(v.Synopsis, from, to);
  v.Script = replaceAll(v.Script, from, to);
  for (auto& seg : v.Segments) {
    seg.Summary = replaceAll(seg.Summary, from, to);
    for (auto& s : seg.Shots) {
      s.Speaker = replaceAll(s.Speaker, from, to);
      s.Dialogue = replaceAll(s.Dialogue, from, to);
      s.Prompt = replaceAll(s.Prompt, from, to);
    }
  }
}

// Cast names and portrait names are replaced in the same pass, so a portrait that shared a name
// with a cast entry still shares it afterwards.
void renameInAnalysis(DramaAnalysis& a, std::string_view from, std::string_view to) {
  a.Plot = replaceAll(a.Plot, from, to);
  for (auto& e : a.Episodes) {
    e.Summary = replaceAll(e.Summary, from, to);
    for (auto& c : e.Characters) {
      c.Name = replaceAll(c.Name, from, to);
      c.Description = replaceAll(c.Description, from, to);
    }
    for (auto& c : e.Conflicts) c = replaceAll(c, from, to);
  }
  for (auto& p : a.Portraits) {
    p.Name = replaceAll(p.Name, from, to);
    p.Description = replaceAll(p.Description, from, to);
  }
}

}  // namespace

Status dramaEditable(Querier& tx, std::string_view projectID, std::int64_t revision) {
  TRY(std::int64_t stored, tx.queryInt("SELECT revision FROM drama_videos WHERE project_id = ?", {projectID}));
  // The revision is compared first, so a caller with an old copy is told to reopen it even when a
  // composition is also running.
  if (stored != revision) return fail(std::string(MsgVideoStale));
  // Only the status list is formatted into the statement, since a list can't be bound to one "?";
  // the id stays a bound parameter.
  TRY(std::int64_t active,
      tx.queryInt(format("SELECT COUNT(*) FROM tasks WHERE project_id = ? AND status IN %s", taskdetail::kActive),
                  {projectID}));
  if (active > 0) return fail(std::string(MsgVideoComposing));
  return {};
}

// ---- series

Status DramaRepo::CreateSeries(std::string_view projectID, std::string_view sourcePath) {
  TRY_STATUS(db_->exec("INSERT INTO drama_series (project_id, source_path) VALUES (?, ?)", {projectID, sourcePath}));
  return {};
}

// The SELECT is an inner join, so a series row whose project is gone is also reported as not
// found.
Result<DramaSeries> DramaRepo::GetSeries(std::string_view projectID) {
  DramaSeries s;
  auto st = db_->queryRow(format("%sWHERE s.project_id = ?", kSeriesSelect), {projectID}, [&](const Row& r) -> Status {
    s = scanSeries(r);
    return {};
  });
  if (!st) {
    if (is(st.error(), ErrNoRows)) return fail(std::string(MsgSeriesNotFound));
    return fail(st.error());
  }
  return s;
}

Result<std::vector<DramaSeries>> DramaRepo::ListSeries() {
  return db_->queryAll<DramaSeries>(format("%sORDER BY s.created_at DESC, s.project_id ASC", kSeriesSelect), {},
                                    [](const Row& r) -> Result<DramaSeries> { return scanSeries(r); });
}

// An UPDATE that matches no row is no SQL error; requireChanged is given the message to report for
// that case.
Status DramaRepo::SetPlot(std::string_view projectID, std::string_view plot) {
  return requireChanged(db_->exec("UPDATE drama_series SET plot = ? WHERE project_id = ?", {plot, projectID}),
                        MsgSeriesNotFound);
}

// Reading and writing share one transaction, so `change` works on the text that its result will
// replace. The callback runs while that transaction is open and should therefore stay short.
Status DramaRepo::ChangePlot(std::string_view projectID,
                             const std::function<Result<std::string>(const std::string&)>& change) {
  return withTx(*db_, [&](Tx& tx) -> Status {
    auto read = tx.queryText("SELECT plot FROM drama_series WHERE project_id = ?", {projectID});
    // Because a missing series is caught here, the UPDATE below needs no requireChanged.
    if (!read) return is(read.error(), ErrNoRows) ? fail(std::string(MsgSeriesNotFound)) : fail(read.error());
    const std::string stored = std::move(*read);
    TRY(std::string plot, change(stored));
    // An unchanged plot ends the transaction without a write.
    if (plot == stored) return {};
    TRY_STATUS(tx.exec("UPDATE drama_series SET plot = ? WHERE project_id = ?", {plot, projectID}));
    return {};
  });
}

// Stores the status as given. Neither the value nor the step from the previous status is checked,
// so callers should pass one of the Series constants.
Status DramaRepo::SetAnalysisState(std::string_view projectID, std::string_view status) {
  return requireChanged(
      db_->exec("UPDATE drama_series SET analysis_status = ? WHERE project_id = ?", {status, projectID}),
      MsgSeriesNotFound);
}

// ---- event log

Status DramaRepo::AddEvent(std::string_view seriesID, std::string_view level, std::string_view message) {
  TRY_STATUS(db_->exec("INSERT INTO drama_events (series_id, level, message) VALUES (?, ?, ?)",
                       {seriesID, level, message}));
  return {};
}

// The inner query takes the newest 500 by id and the outer one turns them back into reading order.
// For a series with events 1 to 620, the inner part yields 620 down to 121 and the caller receives
// 121 up to 620.
Result<std::vector<DramaEvent>> DramaRepo::Events(std::string_view seriesID) {
  return db_->queryAll<DramaEvent>(
      "SELECT id, level, message, created_at FROM "
      "(SELECT id, level, message, created_at FROM drama_events WHERE series_id = ? ORDER BY id DESC LIMIT 500) "
      "ORDER BY id ASC",
      {seriesID}, [](const Row& r) -> Result<DramaEvent> {
        return DramaEvent{r.int64(0), r.text(1), r.text(2), r.time(3).value_or(timefmt::TimePoint{})};
      });
}

// ---- episodes

Status DramaRepo::AddEpisode(const DramaEpisode& e, Asset* asset) {
  // The episode is linked by e.AssetID, not by asset->ID, so the caller must set both to match.
  // Pass no asset when the id refers to one that is already stored. The transcript and recognition
  // data in `e` are not written here.
  return withTx(*db_, [&](Tx& tx) -> Status {
    if (asset) {
      // The asset goes in before the row that names it; if the episode insert is then refused, the
      // asset is undone too.
      TRY_STATUS(WorkspaceRepo::AddAsset(tx, asset));
    }
    TRY_STATUS(tx.exec(
        "INSERT INTO drama_episodes (id, series_id, asset_id, sequence_num, title, duration_seconds, sha256) "
        "VALUES (?, ?, ?, ?, ?, ?, ?)",
        {e.ID, e.SeriesID, e.AssetID, e.Sequence, e.Title, e.DurationSeconds, e.SHA256}));
    return {};
  });
}

Result<std::vector<DramaEpisode>> DramaRepo::Episodes(std::string_view seriesID) {
  std::vector<DramaEpisode> eps;
  TRY_STATUS(db_->query(
      "SELECT id, series_id, asset_id, sequence_num, title, duration_seconds, sha256, transcript_json "
      "FROM drama_episodes WHERE series_id = ? ORDER BY sequence_num",
      {seriesID}, [&](const Row& r) -> Status {
        DramaEpisode e;
        e.ID = r.text(0);
        e.SeriesID = r.text(1);
        e.AssetID = r.text(2);
        e.Sequence = r.integer(3);
        e.Title = r.text(4);
        e.DurationSeconds = r.real(5);
        e.SHA256 = r.text(6);
        // A transcript that can't be decoded fails the whole list, not just its own episode.
        TRY(e.Transcript, decodeTranscript(r.text(7)));
        eps.push_back(std::move(e));
        return {};
      }));
  // The episode rows are closed; each recognition row is read on its own.
  for (auto& e : eps) {
    // An episode without a recognition row gets an empty optional; any other read error ends the
    // call.
    TRY(e.ASR, ASRTask(e.ID));
  }
  return eps;
}

// ---- recognition rows

Result<std::optional<DramaASRTask>> DramaRepo::ASRTask(std::string_view episodeID) {
  std::optional<DramaASRTask> out;
  auto st = db_->queryRow(format("%sWHERE episode_id = ?", kASRSelect), {episodeID}, [&](const Row& r) -> Status {
    out = scanASR(r);
    return {};
  });
  // No row is a normal answer here, returned as an empty optional, so only other errors are passed
  // on.
  if (!st && !is(st.error(), ErrNoRows)) return fail(st.error());
  return out;
}

// Inserts the row or overwrites all its fields by episode id. A field left empty in `t` erases the
// stored value, so callers must pass the complete row, including the request id and object key
// they want to keep.
Status DramaRepo::SaveASRTask(const DramaASRTask& t) {
  TRY_STATUS(db_->exec(
      "INSERT INTO drama_asr_tasks (episode_id, state, request_id, object_key, region, bucket, last_error) "
      "VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT(episode_id) DO UPDATE SET state = excluded.state, "
      "request_id = excluded.request_id, object_key = excluded.object_key, region = excluded.region, "
      "bucket = excluded.bucket, last_error = excluded.last_error, updated_at = CURRENT_TIMESTAMP",
      {t.EpisodeID, t.State, t.RequestID, t.ObjectKey, t.Region, t.Bucket, t.LastError}));
  return {};
}

Status DramaRepo::PrepareASR(std::string_view seriesID) {
  return withTx(*db_, [&](Tx& tx) -> Status {
    // One statement covers new and existing rows. With three episodes that have no row, a "failed"
    // row and a "completed" row, the first is inserted as queued, the second is set back to queued
    // with its error cleared, and the third is skipped by the final WHERE. A requeued row keeps
    // its request id and object location.
    TRY_STATUS(tx.exec(
        "INSERT INTO drama_asr_tasks (episode_id, state) SELECT id, 'queued' FROM drama_episodes WHERE series_id = ? "
        "ON CONFLICT(episode_id) DO UPDATE SET state = 'queued', last_error = '' "
        "WHERE drama_asr_tasks.state NOT IN ('completed', 'no_audio')",
        {seriesID}));
    // The series is marked running even if each of its rows was already final and nothing was
    // queued.
    TRY_STATUS(tx.exec("UPDATE drama_series SET analysis_status = ? WHERE project_id = ?",
                       {SeriesASRRunning, seriesID}));
    return {};
  });
}

Status DramaRepo::CompleteASR(const DramaASRTask& task, const std::vector<DramaCue>& cues, double durationSeconds) {
  // Checked before the transaction opens, so bad timestamps leave both the transcript and the
  // state as they were.
  TRY_STATUS(checkCues(cues, durationSeconds));
  // Starting from an array makes an empty cue list encode as "[]", the form decodeTranscript
  // expects, and not as null.
  Json list = json::array();
  for (const auto& c : cues) list.push_back(toJson(c));
  const std::string text = json::encode(list);
  return withTx(*db_, [&](Tx& tx) -> Status {
    // Both updates must find their row. If the recognition row is missing, the transcript written
    // here is rolled back with it.
    TRY_STATUS(requireChanged(
        tx.exec("UPDATE drama_episodes SET transcript_json = ? WHERE id = ?", {text, task.EpisodeID}),
        MsgEpisodeNotFound));
    // Only State is taken from `task`; its other fields are not saved, and the stored request id
    // and object location stay.
    return requireChanged(tx.exec("UPDATE drama_asr_tasks SET state = ?, last_error = '', updated_at = "
                                  "CURRENT_TIMESTAMP WHERE episode_id = ?",
                                  {task.State, task.EpisodeID}),
                          MsgASRTaskNotFound);
  });
}

Status DramaRepo::RecoverInterruptedImports(const std::function<bool(std::string_view seriesID)>& running) {
  return withTx(*db_, [&](Tx& tx) -> Status {
    // The ids are collected first so that the inserts and updates below don't run inside the open
    // query.
    std::vector<std::string> ids;
    TRY_STATUS(tx.query("SELECT project_id FROM drama_series WHERE analysis_status = ? ORDER BY project_id",
                        {SeriesImporting}, [&](const Row& r) -> Status {
                          ids.push_back(r.text(0));
                          return {};
                        }));
    for (const auto& id : ids) {
      // With no `running` callback, each importing series counts as interrupted.
      if (running && running(id)) continue;
      TRY_STATUS(tx.exec("INSERT INTO drama_events (series_id, level, message) VALUES (?, ?, ?)",
                         {id, EventError, MsgImportInterrupted}));
      // The status is tested again in the WHERE, so this statement can only move a series out of
      // "importing".
      TRY_STATUS(tx.exec("UPDATE drama_series SET analysis_status = ? WHERE project_id = ? AND analysis_status = ?",
                         {SeriesImportFailed, id, SeriesImporting}));
    }
    return {};
  });
}

Status DramaRepo::RecoverInterruptedASR() {
  return withTx(*db_, [&](Tx& tx) -> Status {
    // The listed states are those of work under way. Rows that are completed, no_audio, failed or
    // already paused keep their state and error text. The request id and object location of a
    // paused row are left in place.
    TRY_STATUS(tx.exec(
        "UPDATE drama_asr_tasks SET state = ?, last_error = ? "
        "WHERE state IN ('queued', 'extracting', 'uploading', 'submitting', 'recognizing')",
        {ASRPaused, MsgASRInterrupted}));
    TRY_STATUS(tx.exec("UPDATE drama_series SET analysis_status = ? WHERE analysis_status = ?",
                       {SeriesASRPaused, SeriesASRRunning}));
    return {};
  });
}

// ---- candidate frames

Status DramaRepo::AddFrame(const DramaFrame& f, Asset* asset) {
  // Works like AddEpisode: the new picture is stored first, and f.AssetID, set by the caller, is
  // what links the frame to it.
  return withTx(*db_, [&](Tx& tx) -> Status {
    if (asset) {
      TRY_STATUS(WorkspaceRepo::AddAsset(tx, asset));
    }
    TRY_STATUS(tx.exec("INSERT INTO drama_frames (id, series_id, episode_id, asset_id, seconds) VALUES (?, ?, ?, ?, ?)",
                       {f.ID, f.SeriesID, f.EpisodeID, f.AssetID, f.Seconds}));
    return {};
  });
}

Result<std::vector<DramaFrame>> DramaRepo::Frames(std::string_view seriesID) {
  return db_->queryAll<DramaFrame>(
      "SELECT id, series_id, episode_id, asset_id, seconds FROM drama_frames WHERE series_id = ? "
      "ORDER BY episode_id, seconds",
      {seriesID}, [](const Row& r) -> Result<DramaFrame> {
        return DramaFrame{r.text(0), r.text(1), r.text(2), r.text(3), r.real(4)};
      });
}

// ---- analysis document

Result<DramaAnalysis> DramaRepo::Analysis(std::string_view seriesID) {
  auto text = db_->queryText("SELECT document_json FROM drama_analysis WHERE series_id = ?", {seriesID});
  if (!text) {
    // A series that was never analysed is not an error; callers get a default document they can
    // fill and save.
    if (is(text.error(), ErrNoRows)) return DramaAnalysis{};
    return fail(text.error());
  }
  return decodeAnalysis(*text);
}

// Replaces the whole stored document, so `a` must hold everything that should remain, not only the
// part that changed.
Status DramaRepo::SaveAnalysis(std::string_view seriesID, const DramaAnalysis& a) {
  TRY_STATUS(db_->exec(
      "INSERT INTO drama_analysis (series_id, document_json) VALUES (?, ?) "
      "ON CONFLICT(series_id) DO UPDATE SET document_json = excluded.document_json",
      {seriesID, json::encode(toJson(a))}));
  return {};
}

// ---- drama videos

Status DramaRepo::CreateVideo(const DramaVideo& v) {
  // The revision column isn't named, so the table's default sets it and v.Revision has no effect
  // on it.
  TRY_STATUS(db_->exec("INSERT INTO drama_videos (project_id, series_id, document_json) VALUES (?, ?, ?)",
                       {v.ID, v.SeriesID, json::encode(toJson(v))}));
  return {};
}

Result<DramaVideo> DramaRepo::GetVideo(std::string_view projectID) {
  TRY(auto rows, videoRows(*db_, "WHERE project_id = ?", {projectID}));
  if (rows.empty()) return fail(std::string(MsgVideoNotFound));
  const auto& r = rows.front();
  return videoFromRow(r.ID, r.SeriesID, r.Revision, r.Document);
}

// One document that fails to decode fails the whole list.
Result<std::vector<DramaVideo>> DramaRepo::Videos(std::string_view seriesID) {
  TRY(auto rows, videoRows(*db_, "WHERE series_id = ? ORDER BY created_at DESC, project_id ASC", {seriesID}));
  std::vector<DramaVideo> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    TRY(auto v, videoFromRow(r.ID, r.SeriesID, r.Revision, r.Document));
    out.push_back(std::move(v));
  }
  return out;
}

Result<std::vector<Task>> DramaRepo::VideoTasks(std::string_view projectID) {
  // Tasks inserted together can share a created_at; rowid then puts the later insert first and
  // keeps the order stable.
  return db_->queryAll<Task>(taskdetail::selectTasks("WHERE project_id = ? ORDER BY created_at DESC, rowid DESC"),
                             {projectID}, [](const Row& r) -> Result<Task> { return scanTask(r); });
}

Result<DramaVideo> DramaRepo::SaveVideo(const DramaVideo& v, Asset* asset) {
  const std::string doc = json::encode(toJson(v));
  TRY_STATUS(withTx(*db_, [&](Tx& tx) -> Status {
    // Must come before the writes: it proves that the row exists, that v.Revision is current and
    // that no task is active.
    TRY_STATUS(dramaEditable(tx, v.ID, v.Revision));
    if (asset) {
      TRY_STATUS(WorkspaceRepo::AddAsset(tx, asset));
    }
    // The guard has already found the project's row, so an update that matches nothing can only
    // mean that series_id differs, which is why the message names a mismatch and not a missing
    // video.
    TRY_STATUS(requireChanged(tx.exec("UPDATE drama_videos SET document_json = ?, revision = revision + 1, "
                                      "updated_at = CURRENT_TIMESTAMP WHERE project_id = ? AND series_id = ?",
                                      {doc, v.ID, v.SeriesID}),
                              MsgVideoSeriesMismatch));
    // The project row repeats fields of the document, so both change in one transaction. The
    // output path is cleared and the status set back to editing because an earlier composed file
    // no longer matches the new content.
    TRY_STATUS(tx.exec("UPDATE projects SET title = ?, duration = ?, summary = ?, script = ?, status = '准备素材', "
                       "workflow_status = 'editing', output_path = '', updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                       {v.Title, durationLabel(v.DurationSeconds), v.Synopsis, v.Script, v.ID}));
    return {};
  }));
  // Read again after the commit so that the caller gets the raised revision, which its next save
  // must present.
  return GetVideo(v.ID);
}

Status DramaRepo::QueueComposition(const DramaVideo& v, const std::vector<TaskSpec>& graph) {
  return withTx(*db_, [&](Tx& tx) -> Status {
    // Also refuses a second composition while tasks of the first are still active.
    TRY_STATUS(dramaEditable(tx, v.ID, v.Revision));
    std::vector<TaskSpec> rows;
    rows.reserve(graph.size());
    for (const auto& node : graph) {
      if (!node.Task) return fail(Error("任务不能为空"));
      // Each task is rebuilt instead of copied. Id, kind, payload, idempotency key and
      // dependencies come from the caller; project, status, attempt limit and provider are set
      // here, so a graph can't place tasks under another project or start them in another state.
      Task t;
      t.ID = node.Task->ID;
      t.ProjectID = v.ID;
      t.Kind = node.Task->Kind;
      t.Status = TaskPending;
      t.PayloadJSON = node.Task->PayloadJSON;
      t.IdempotencyKey = node.Task->IdempotencyKey;
      t.MaxAttempts = 1;
      t.Provider = taskdetail::ProviderLocal;
      rows.push_back({std::move(t), node.Dependencies});
    }
    TRY_STATUS(taskdetail::insertTaskGraph(tx, rows));
    fault::reach("drama.queue.inserted");
    // Shares the transaction with the inserts, so the project is never marked composing without
    // its tasks. The document is unchanged, so its revision is not raised.
    TRY_STATUS(tx.exec(
        "UPDATE projects SET status = '合成中', workflow_status = 'composing', output_path = '' WHERE id = ?", {v.ID}));
    fault::reach("drama.queue.marked");
    return {};
  });
}

// The callback ignores the stored row and returns `c` as it is, so both name and description are
// replaced by the caller's values.
Status DramaRepo::UpdateDramaCharacter(const Character& c, std::string_view oldName) {
  return ChangeDramaCharacter(c.ProjectID, c.ID, oldName, [&](const Character&) -> Result<Character> { return c; });
}

Status DramaRepo::ChangeDramaCharacter(std::string_view projectID, std::string_view id, std::string_view oldName,
                                       const std::function<Result<Character>(const Character&)>& change) {
  return withTx(*db_, [&](Tx& tx) -> Status {
    // Only the two ids, the name and the description are filled in; `change` sees the defaults in
    // the other fields of Character.
    Character row{.ID = std::string(id), .ProjectID = std::string(projectID)};
    // An unknown character, or one of another project, ends the call with the query's own error,
    // not with a message from this class.
    TRY_STATUS(tx.queryRow("SELECT name, description FROM characters WHERE id = ? AND project_id = ?", {id, projectID},
                           [&](const Row& r) -> Status {
                             row.Name = r.text(0);
                             row.Description = r.text(1);
                             return {};
                           }));
    const std::string stored = row.Name;
    if (!oldName.empty() && stored != oldName) return fail(std::string(MsgVideoStale));
    TRY(Character c, change(row));
    // The ids are put back after `change`, so the callback can't redirect the write to another
    // row.
    c.ID = std::string(id);
    c.ProjectID = std::string(projectID);
    std::string description = c.Description;
    // With the name unchanged, the videos, plot and analysis are not touched and only the final
    // update runs.
    if (c.Name != stored) {
      // Both names are checked. If another character already has the old name, a text replacement
      // can't tell whose mentions to change; if one has the new name, the two would become
      // impossible to tell apart.
      TRY(std::int64_t same, tx.queryInt("SELECT COUNT(*) FROM characters WHERE project_id = ? AND id <> ? "
                                         "AND (name = ? OR name = ?)",
                                         {c.ProjectID, c.ID, stored, c.Name}));
      if (same > 0) return fail(std::string(MsgDuplicateCharacterName));

      // Every video row is read before anything is written.
      TRY(auto rows, videoRows(tx, "WHERE series_id = ? ORDER BY project_id", {c.ProjectID}));
      for (const auto& row : rows) {
        TRY(DramaVideo v, videoFromRow(row.ID, row.SeriesID, row.Revision, row.Document));
        // Comparing the encodings before and after shows whether the name occurs at all. A video
        // that never mentions it keeps its revision and its output, and doesn't block the rename
        // even while it is composing.
        const std::string before = json::encode(toJson(v));
        renameInVideo(v, stored, c.Name);
        if (json::encode(toJson(v)) == before) continue;
        // A single affected video with an active task refuses the whole rename, and updates
        // already made to earlier videos in this loop are rolled back.
        TRY_STATUS(dramaEditable(tx, row.ID, row.Revision));
        // The review belongs to a hash of the shots as they were reviewed, so it is dropped once
        // the text has changed.
        v.RiskReview.reset();
        // Keeps the number in the document equal to the column, which the statement below raises
        // by one: a row read at 7 is stored as 8 in both.
        v.Revision = row.Revision + 1;
        TRY_STATUS(tx.exec("UPDATE drama_videos SET document_json = ?, revision = revision + 1, "
                           "updated_at = CURRENT_TIMESTAMP WHERE project_id = ?",
                           {json::encode(toJson(v)), row.ID}));
        TRY_STATUS(tx.exec("UPDATE projects SET summary = ?, script = ?, output_path = '', "
                           "updated_at = CURRENT_TIMESTAMP WHERE id = ?",
                           {v.Synopsis, v.Script, row.ID}));
      }

      TRY_STATUS(tx.exec("UPDATE drama_series SET plot = replace(plot, ?, ?) WHERE project_id = ?",
                         {stored, c.Name, c.ProjectID}));
      // Leaves out the renamed character itself, whose description may be new from `change` and is
      // handled in memory just below.
      TRY_STATUS(tx.exec("UPDATE characters SET description = replace(description, ?, ?) "
                         "WHERE project_id = ? AND id <> ?",
                         {stored, c.Name, c.ProjectID, c.ID}));
      description = replaceAll(description, stored, c.Name);

      auto text = tx.queryText("SELECT document_json FROM drama_analysis WHERE series_id = ?", {c.ProjectID});
      // A series without an analysis has nothing to rename, so only other read errors stop the
      // transaction.
      if (!text && !is(text.error(), ErrNoRows)) return fail(text.error());
      if (text) {
        TRY(DramaAnalysis a, decodeAnalysis(*text));
        renameInAnalysis(a, stored, c.Name);
        TRY_STATUS(tx.exec("UPDATE drama_analysis SET document_json = ? WHERE series_id = ?",
                           {json::encode(toJson(a)), c.ProjectID}));
      }
    }
    // Runs for renames and plain edits alike. `description` is the text from `change`, with the
    // old name already replaced if there was a rename.
    TRY_STATUS(tx.exec(
        "UPDATE characters SET name = ?, description = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND project_id = ?",
        {c.Name, description, c.ID, c.ProjectID}));
    return {};
  });
}

Status DramaRepo::DeleteProjects(const std::vector<std::string>& projectIDs) {
  return withTx(*db_, [&](Tx& tx) -> Status {
    // All projects are checked before the first delete. An id without a project counts no tasks
    // and deletes nothing, which is not an error, and an empty list succeeds.
    for (const auto& id : projectIDs) {
      TRY(std::int64_t active,
          tx.queryInt(format("SELECT COUNT(*) FROM tasks WHERE project_id = ? AND status IN %s", taskdetail::kActive),
                      {id}));
      if (active > 0) return fail(std::string(MsgVideoComposing));
    }
    // Goes from back to front: a list of series S and videos V1 and V2 deletes V2, then V1, then
    // S, so the videos are gone before the series they belong to.
    for (auto it = projectIDs.rbegin(); it != projectIDs.rend(); ++it) {
      TRY_STATUS(tx.exec("DELETE FROM projects WHERE id = ?", {*it}));
    }
    return {};
  });
}

}  // namespace tavio::store
