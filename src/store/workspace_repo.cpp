// Characters, storyboards and risk findings of WorkspaceRepo.
#include <set>

#include "core/utf8.h"
#include "store/workspace_repo.h"

namespace tavio::store {

namespace {
// An absent time becomes the default TimePoint, so the records can hold plain values instead of
// optionals.
timefmt::TimePoint orZero(const std::optional<timefmt::TimePoint>& t) { return t.value_or(timefmt::TimePoint{}); }
// Text made of whitespace alone counts as blank, not just the empty string.
bool blank(std::string_view s) { return utf8::trimSpace(s).empty(); }
std::string select(std::string_view columns, std::string_view rest) {
  return "SELECT " + std::string(columns) + " " + std::string(rest);
}

// The numbers are positions in kRiskColumns, so a column added or moved there must be added or
// moved here as well; nothing checks the two against each other.
Result<RiskFinding> scanRisk(const Row& r) {
  RiskFinding f;
  f.ID = r.text(0);
  f.ProjectID = r.text(1);
  f.StoryboardID = r.text(2);
  f.Severity = r.text(3);
  f.Category = r.text(4);
  f.Message = r.text(5);
  f.Suggestion = r.text(6);
  f.Selected = r.flag(7);
  f.Simulation = r.flag(8);
  f.Provider = r.text(9);
  f.CreatedAt = orZero(r.time(10));
  return f;
}
constexpr std::string_view kRiskColumns =
    "id, project_id, storyboard_id, severity, category, message, suggestion, selected, simulation, provider, "
    "created_at";
}  // namespace

// Positions follow kCharacterColumns. ListCharacters and changeRow both read through this
// function, so one shifted index would make ChangeCharacter write values back into the wrong
// columns.
Result<Character> scanCharacter(const Row& r) {
  Character c;
  c.ID = r.text(0);
  c.ProjectID = r.text(1);
  c.Name = r.text(2);
  c.Description = r.text(3);
  c.AvatarImage = r.text(4);
  c.VoiceSamplePath = r.text(5);
  c.SortOrder = r.integer(6);
  c.Status = r.text(7);
  c.CreatedAt = orZero(r.time(8));
  c.UpdatedAt = orZero(r.time(9));
  return c;
}

// Positions 0 to 23 follow kStoryboardColumns. A new column is best added together in that list,
// here, in the INSERT of CreateStoryboard and in writeStoryboard, since each binds or reads by
// position.
Result<Storyboard> scanStoryboard(const Row& r) {
  Storyboard s;
  s.ID = r.text(0);
  s.ProjectID = r.text(1);
  s.SequenceNum = r.integer(2);
  s.DurationSeconds = r.real(3);
  s.ShotType = r.text(4);
  s.CameraMovement = r.text(5);
  s.SceneDescription = r.text(6);
  s.FirstFrameImage = r.text(7);
  s.EndFrameImage = r.text(8);
  s.VoiceoverText = r.text(9);
  s.SubtitleText = r.text(10);
  s.SpeakerCharacter = r.text(11);
  s.Prompt = r.text(12);
  s.NegativePrompt = r.text(13);
  s.VoiceID = r.text(14);
  s.AudioPath = r.text(15);
  s.VideoPath = r.text(16);
  s.Status = r.text(17);
  s.ErrorMessage = r.text(18);
  s.SourceAssetID = r.text(19);
  s.SourceStartSeconds = r.real(20);
  s.SourceDurationSeconds = r.real(21);
  s.CreatedAt = orZero(r.time(22));
  s.UpdatedAt = orZero(r.time(23));
  return s;
}

// ---- Characters

namespace {
// Works on any Querier, so the same insert serves CreateCharacter directly and
// CreateCharacterWithAsset inside its transaction. The defaults are written into the caller's
// record, which therefore shows the stored status and order afterwards.
Status insertCharacter(Querier& q, Character* c) {
  if (blank(c->Status)) c->Status = "active";
  // Orders 1, 2 and 5 in the project give 6. A project without characters has no MAX, so COALESCE
  // makes it 0 and the first character gets 1.
  if (c->SortOrder <= 0) {
    TRY(auto next, q.queryInt("SELECT COALESCE(MAX(sort_order), 0) + 1 FROM characters WHERE project_id = ?",
                              {c->ProjectID}));
    c->SortOrder = static_cast<int>(next);
  }
  // Both times come from the database; the CreatedAt and UpdatedAt of the caller's record are
  // neither stored nor filled in.
  TRY_STATUS(q.exec("INSERT INTO characters (id, project_id, name, description, avatar_image, voice_sample_path, "
                    "sort_order, status, created_at, updated_at) "
                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
                    {c->ID, c->ProjectID, c->Name, c->Description, c->AvatarImage, c->VoiceSamplePath,
                     c->SortOrder, c->Status}));
  return {};
}
}  // namespace

Status WorkspaceRepo::CreateCharacter(Character* c) { return insertCharacter(*db_, c); }

Status WorkspaceRepo::CreateCharacterWithAsset(Character* c, Asset* a) {
  return withTx(*db_, [&](Tx& tx) -> Status {
    // The character goes in first so that its row exists when the asset naming it is added. If the
    // asset is refused, the character is rolled back with it.
    TRY_STATUS(insertCharacter(tx, c));
    return AddAsset(tx, a);
  });
}

namespace {
// Reads one row of the project's `table` through scan, lets change alter it
// and writes it back through write, in one transaction; answers the row as
// then stored (with the time of the write).
template <class R>
Result<R> changeRow(DB& db, std::string_view columns, std::string_view table, std::string_view projectID,
                    std::string_view id, std::string_view missing, Result<R> (*scan)(const Row&),
                    Status (*write)(Querier&, const R&), const std::function<Status(R&)>& change) {
  // Declared outside the transaction's lambda because the row read last has to outlive it and
  // become the answer.
  std::optional<R> found;
  const std::string one = select(columns, "FROM " + std::string(table) + " WHERE id = ? AND project_id = ?");
  // Runs twice: before the change to get the current row, and after the write to get the row as
  // stored. A row that isn't there leaves `found` empty and is no error here; the callers below
  // turn it into `missing`.
  const auto read = [&](Tx& tx) -> Status {
    // Without the reset, a second read that matches no row would leave the altered copy in place
    // and pass it off as the stored one.
    found.reset();
    return tx.query(one, {id, projectID}, [&](const Row& r) -> Status {
      TRY(found, scan(r));
      return {};
    });
  };
  TRY_STATUS(withTx(db, [&](Tx& tx) -> Status {
    TRY_STATUS(read(tx));
    if (!found) return fail(Error(std::string(missing)));
    // A failure returned by the callback ends the transaction before anything is written, so
    // `change` can also be used to refuse an edit after looking at the stored values.
    TRY_STATUS(change(*found));
    // The callback may have replaced the whole record, ids included. Setting both again keeps the
    // write on the row that was read, since the UPDATE finds its row by these two fields.
    found->ID = std::string(id);
    found->ProjectID = std::string(projectID);
    TRY_STATUS(write(tx, *found));
    // The database sets updated_at during the write, so only a fresh read can answer with the real
    // value.
    TRY_STATUS(read(tx));
    if (!found) return fail(Error(std::string(missing)));
    return {};
  }));
  // The transaction succeeds only when the second read found the row, so the optional holds a
  // value here.
  return std::move(*found);
}

// Has the signature changeRow expects for `write`, so UpdateCharacter and ChangeCharacter share
// one statement. The project id in the WHERE clause makes a character of another project count as
// not found.
Status writeCharacter(Querier& q, const Character& c) {
  return requireChanged(
      q.exec("UPDATE characters SET name = ?, description = ?, avatar_image = ?, voice_sample_path = ?, "
                "sort_order = ?, status = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND project_id = ?",
                {c.Name, c.Description, c.AvatarImage, c.VoiceSamplePath, c.SortOrder, c.Status, c.ID, c.ProjectID}),
      MsgCharacterNotFound);
}
}  // namespace

Status WorkspaceRepo::UpdateCharacter(const Character& c) { return writeCharacter(*db_, c); }

Result<Character> WorkspaceRepo::ChangeCharacter(std::string_view projectID, std::string_view id,
                                                 const std::function<Status(Character&)>& change) {
  return changeRow<Character>(*db_, kCharacterColumns, "characters", projectID, id, MsgCharacterNotFound,
                              scanCharacter, writeCharacter, change);
}

// An id that belongs to a different project matches no row and gets the same refusal as an unknown
// id.
Status WorkspaceRepo::DeleteCharacter(std::string_view projectID, std::string_view characterID) {
  return requireChanged(
      db_->exec("DELETE FROM characters WHERE id = ? AND project_id = ?", {characterID, projectID}),
      MsgCharacterNotFound);
}

// Characters may share a sort_order, since callers can set it freely; the id then decides, which
// keeps the order the same from one call to the next.
Result<std::vector<Character>> WorkspaceRepo::ListCharacters(std::string_view projectID) {
  return db_->queryAll<Character>(
      select(kCharacterColumns, "FROM characters WHERE project_id = ? ORDER BY sort_order, id"), {projectID},
      scanCharacter);
}

// ---- Storyboards

Status WorkspaceRepo::CreateStoryboard(const Storyboard& s) {
  // The number is stored as the caller gave it, so one already taken in the project is refused by
  // the unique index. An empty SourceAssetID is bound as NULL, and the times come from the
  // database rather than from the record.
  TRY_STATUS(db_->exec(
      "INSERT INTO storyboards (id, project_id, sequence_num, duration_seconds, shot_type, camera_movement, "
      "scene_description, first_frame_image, end_frame_image, voiceover_text, subtitle_text, speaker_character, "
      "prompt, negative_prompt, voice_id, audio_path, video_path, status, error_message, source_asset_id, "
      "source_start_seconds, source_duration_seconds, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
      {s.ID, s.ProjectID, s.SequenceNum, s.DurationSeconds, s.ShotType, s.CameraMovement, s.SceneDescription,
       s.FirstFrameImage, s.EndFrameImage, s.VoiceoverText, s.SubtitleText, s.SpeakerCharacter, s.Prompt,
       s.NegativePrompt, s.VoiceID, s.AudioPath, s.VideoPath, s.Status, s.ErrorMessage, nullIfEmpty(s.SourceAssetID),
       s.SourceStartSeconds, s.SourceDurationSeconds}));
  return {};
}

namespace {
// sequence_num is left out on purpose of the statement's job: numbers change only through deletion
// and reordering, which keep them at 1..n. The values are bound by position, with the two ids last
// for the WHERE clause.
Status writeStoryboard(Querier& q, const Storyboard& s) {
  return requireChanged(
      q.exec("UPDATE storyboards SET duration_seconds = ?, shot_type = ?, camera_movement = ?, "
                "scene_description = ?, first_frame_image = ?, end_frame_image = ?, voiceover_text = ?, "
                "subtitle_text = ?, speaker_character = ?, prompt = ?, negative_prompt = ?, voice_id = ?, "
                "audio_path = ?, video_path = ?, status = ?, error_message = ?, source_asset_id = ?, "
                "source_start_seconds = ?, source_duration_seconds = ?, updated_at = CURRENT_TIMESTAMP "
                "WHERE id = ? AND project_id = ?",
                {s.DurationSeconds, s.ShotType, s.CameraMovement, s.SceneDescription, s.FirstFrameImage,
                 s.EndFrameImage, s.VoiceoverText, s.SubtitleText, s.SpeakerCharacter, s.Prompt, s.NegativePrompt,
                 s.VoiceID, s.AudioPath, s.VideoPath, s.Status, s.ErrorMessage, nullIfEmpty(s.SourceAssetID),
                 s.SourceStartSeconds, s.SourceDurationSeconds, s.ID, s.ProjectID}),
      MsgStoryboardNotFound);
}
}  // namespace

Status WorkspaceRepo::UpdateStoryboard(const Storyboard& s) { return writeStoryboard(*db_, s); }

Status WorkspaceRepo::SetStoryboardVideo(Querier& q, std::string_view projectID, std::string_view storyboardID,
                                         std::string_view videoPath, std::string_view status) {
  // Clearing error_message in the same statement keeps an earlier failure text from staying beside
  // the new video and status.
  return requireChanged(q.exec("UPDATE storyboards SET video_path = ?, status = ?, error_message = '', "
                               "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND project_id = ?",
                               {videoPath, status, storyboardID, projectID}),
                        MsgStoryboardNotFound);
}

// A SequenceNum altered by `change` is not written, and the answer shows the stored number again
// because changeRow reads the row back. The number can still be read inside the callback.
Result<Storyboard> WorkspaceRepo::ChangeStoryboard(std::string_view projectID, std::string_view id,
                                                   const std::function<Status(Storyboard&)>& change) {
  return changeRow<Storyboard>(*db_, kStoryboardColumns, "storyboards", projectID, id, MsgStoryboardNotFound,
                               scanStoryboard, writeStoryboard, change);
}

Status WorkspaceRepo::DeleteStoryboard(std::string_view projectID, std::string_view storyboardID) {
  return withTx(*db_, [&](Tx& tx) -> Status {
    // The number must be read before the row is deleted, as it marks where the gap will be.
    TRY(auto seq, tx.queryInt("SELECT sequence_num FROM storyboards WHERE id = ? AND project_id = ?",
                              {storyboardID, projectID}));
    TRY_STATUS(tx.exec("DELETE FROM storyboards WHERE id = ? AND project_id = ?", {storyboardID, projectID}));
    // Closing the gap takes two steps. With storyboards 1, 2, 3, 4 and number 2 deleted, 3 and 4
    // first become -3 and -4, which collide with nothing.
    TRY_STATUS(tx.exec("UPDATE storyboards SET sequence_num = -sequence_num WHERE project_id = ? AND sequence_num > ?",
                       {projectID, seq}));
    // Now -3 becomes 3 - 1 = 2 and -4 becomes 3. Numbers outside a renumbering are positive, so
    // the test for negative ones picks just the rows moved above. Their updated_at stays as it
    // was, unlike in ReorderStoryboards.
    TRY_STATUS(tx.exec("UPDATE storyboards SET sequence_num = -sequence_num - 1 WHERE project_id = ? "
                       "AND sequence_num < 0",
                       {projectID}));
    return {};
  });
}

Result<std::vector<Storyboard>> WorkspaceRepo::ListStoryboards(std::string_view projectID) {
  return db_->queryAll<Storyboard>(
      select(kStoryboardColumns, "FROM storyboards WHERE project_id = ? ORDER BY sequence_num"), {projectID},
      scanStoryboard);
}

// Three checks come before any write: the list is as long as the project's set, has no duplicates
// and names only storyboards of the project. Together they prove it is a full permutation, so the
// numbers end up as 1..n without gaps. An empty list is accepted for a project without
// storyboards.
Status WorkspaceRepo::ReorderStoryboards(std::string_view projectID, const std::vector<std::string>& ids) {
  return withTx(*db_, [&](Tx& tx) -> Status {
    TRY(auto count, tx.queryInt("SELECT COUNT(*) FROM storyboards WHERE project_id = ?", {projectID}));
    if (static_cast<std::int64_t>(ids.size()) != count) return fail(Error(std::string(MsgReorderIncomplete)));
    std::set<std::string> seen;
    for (const auto& id : ids) {
      // The length check alone would let a list such as a, a, c through for a, b, c, leaving b
      // without a new number.
      if (!seen.insert(id).second) return fail(Error(std::string(MsgReorderDuplicate)));
      TRY(auto n, tx.queryInt("SELECT COUNT(*) FROM storyboards WHERE id = ? AND project_id = ?", {id, projectID}));
      if (n == 0) return fail(Error(std::string(MsgReorderInvalid)));
    }
    // For the order c, a, b this pass gives c -1, a -2 and b -3. Writing 1 to c at once would
    // clash with the row still holding 1.
    for (size_t i = 0; i < ids.size(); ++i) {
      TRY_STATUS(tx.exec("UPDATE storyboards SET sequence_num = ?, updated_at = CURRENT_TIMESTAMP "
                         "WHERE id = ? AND project_id = ?",
                         {-static_cast<std::int64_t>(i + 1), ids[i], projectID}));
    }
    // Every row is negative by now, so the positive numbers are all free: c gets 1, a gets 2 and b
    // gets 3. The first pass has already set updated_at.
    for (size_t i = 0; i < ids.size(); ++i) {
      TRY_STATUS(tx.exec("UPDATE storyboards SET sequence_num = ? WHERE id = ? AND project_id = ?",
                         {static_cast<std::int64_t>(i + 1), ids[i], projectID}));
    }
    return {};
  });
}

Result<int> WorkspaceRepo::NextStoryboardSequence(std::string_view projectID) { return nextSequence(*db_, projectID); }

// ---- Risk findings

Result<std::vector<RiskFinding>> WorkspaceRepo::ListRisks(std::string_view projectID) {
  // Findings stored by one ReplaceRisks call can share a created_at, so rowid breaks the tie.
  return db_->queryAll<RiskFinding>(
      select(kRiskColumns, "FROM risk_findings WHERE project_id = ? ORDER BY created_at, rowid"), {projectID},
      scanRisk);
}

// An empty list simply clears the project's findings. If an insert fails, the deletion is undone
// too and the earlier findings remain.
Status WorkspaceRepo::ReplaceRisks(std::string_view projectID, const std::vector<RiskFinding>& findings) {
  return withTx(*db_, [&](Tx& tx) -> Status {
    TRY_STATUS(tx.exec("DELETE FROM risk_findings WHERE project_id = ?", {projectID}));
    for (const auto& f : findings) {
      // The project id comes from the argument and not from the finding, so the new rows belong to
      // the project that was just cleared. The finding's CreatedAt is ignored in favour of the
      // database's time.
      TRY_STATUS(tx.exec("INSERT INTO risk_findings (id, project_id, storyboard_id, severity, category, message, "
                         "suggestion, selected, simulation, provider, created_at) "
                         "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP)",
                         {f.ID, projectID, nullIfEmpty(f.StoryboardID), f.Severity, f.Category, f.Message,
                          f.Suggestion, f.Selected, f.Simulation, f.Provider}));
    }
    return {};
  });
}

// Each finding's message is the text searched for and its suggestion the text put in its place.
// The findings are applied in the order given, so a later one works on text already changed: A to
// B followed by B to C turns A into C. A failure at one id undoes those before it.
Status WorkspaceRepo::ApplyRiskSuggestions(std::string_view projectID, const std::vector<std::string>& findingIDs) {
  if (findingIDs.empty()) return fail(Error(std::string(MsgRiskNoneChosen)));
  return withTx(*db_, [&](Tx& tx) -> Status {
    for (const auto& id : findingIDs) {
      std::string message, suggestion;
      std::optional<std::string> storyboardID;
      TRY_STATUS(tx.queryRow("SELECT message, suggestion, storyboard_id FROM risk_findings "
                             "WHERE id = ? AND project_id = ?",
                             {id, projectID}, [&](const Row& r) -> Status {
                               message = r.text(0);
                               suggestion = r.text(1);
                               // Read as an optional because NULL means the finding concerns no
                               // single storyboard, which decides below whether one is updated.
                               storyboardID = r.optText(2);
                               return {};
                             }));
      // An empty suggestion would make replace() delete the message's text from the script. Such a
      // finding is passed over and not marked as selected.
      if (suggestion.empty()) continue;
      TRY_STATUS(tx.exec("UPDATE risk_findings SET selected = 1 WHERE id = ? AND project_id = ?", {id, projectID}));
      // replace() leaves the text as it is for an empty search text.
      TRY_STATUS(tx.exec("UPDATE projects SET script = replace(script, ?1, ?2), prompt = replace(prompt, ?1, ?2), "
                         "updated_at = CURRENT_TIMESTAMP WHERE id = ?3",
                         {message, suggestion, projectID}));
      // Only the storyboard named by the finding is changed; other storyboards keep the text even
      // if it occurs there. The negative prompt is not touched.
      if (storyboardID) {
        TRY_STATUS(tx.exec("UPDATE storyboards SET scene_description = replace(scene_description, ?1, ?2), "
                           "voiceover_text = replace(voiceover_text, ?1, ?2), "
                           "subtitle_text = replace(subtitle_text, ?1, ?2), prompt = replace(prompt, ?1, ?2), "
                           "updated_at = CURRENT_TIMESTAMP WHERE id = ?3 AND project_id = ?4",
                           {message, suggestion, *storyboardID, projectID}));
      }
    }
    return {};
  });
}

Status WorkspaceRepo::ApplyLocalRename(std::string_view projectID, std::string_view characterID,
                                       std::string_view newName) {
  // The length is checked on the trimmed text, so surrounding spaces do not count towards the
  // limit, and before the name is copied. The description is passed empty because only the name
  // changes.
  TRY_STATUS(checkCharacterTexts(utf8::trimSpace(newName), {}));
  std::string name = utf8::trim(newName);
  if (name.empty()) return fail(Error(std::string(MsgCharacterNameEmpty)));
  return withTx(*db_, [&](Tx& tx) -> Status {
    // The old name has to be fetched before the UPDATE below overwrites it, since it is the search
    // text for the storyboards.
    TRY(auto oldName,
        tx.queryText("SELECT name FROM characters WHERE id = ? AND project_id = ?", {characterID, projectID}));
    TRY_STATUS(tx.exec("UPDATE characters SET name = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND project_id = ?",
                       {name, characterID, projectID}));
    // A blank old name would make this character the speaker of every shot
    // without one; such a character is renamed alone.
    if (blank(oldName)) return {};
    // The speaker changes only when the whole field equals the old name, while the other texts
    // have each occurrence replaced. The statement covers all storyboards of the project, so
    // updated_at moves even on those that do not contain the name.
    TRY_STATUS(tx.exec("UPDATE storyboards SET "
                       "speaker_character = CASE WHEN speaker_character = ?1 THEN ?2 ELSE speaker_character END, "
                       "voiceover_text = replace(voiceover_text, ?1, ?2), "
                       "subtitle_text = replace(subtitle_text, ?1, ?2), "
                       "scene_description = replace(scene_description, ?1, ?2), prompt = replace(prompt, ?1, ?2), "
                       "updated_at = CURRENT_TIMESTAMP WHERE project_id = ?3",
                       {oldName, name, projectID}));
    return {};
  });
}

}  // namespace tavio::store
