// Asset records and storyboard slots of WorkspaceRepo.
#include <array>

#include "core/format.h"
#include "core/utf8.h"
#include "store/workspace_repo.h"

namespace tavio::store {

namespace {

// A NULL, empty or unreadable time column ends up as the default TimePoint, so callers cannot tell
// it from that instant.
timefmt::TimePoint orZero(const std::optional<timefmt::TimePoint>& t) { return t.value_or(timefmt::TimePoint{}); }

// One storyboard slot and the rule for filling it. Each update text binds the new content, the
// storyboard id and the project id in that order; AttachAssetToStoryboard passes them so for every
// slot, and a new entry must keep the order.
struct Slot {
  std::string_view name;
  std::array<std::string_view, 4> kinds;  // empty entries unused
  std::string_view mimeFamily;            // compared with the first six bytes
  bool byID;                              // the slot holds the asset's id, not its path
  std::string_view update;                // the statement that fills the slot
};

// The statement is stored whole because SQL cannot bind a column name as a parameter. Each
// mimeFamily is exactly six bytes long, as the prefix check in AttachAssetToStoryboard needs.
constexpr std::array<Slot, 5> kSlots = {{
    {"first_frame",
     {"storyboard-first-frame", "reference-image", "character-reference", "product-reference"},
     "image/",
     false,
     "UPDATE storyboards SET first_frame_image = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND project_id = ?"},
    {"end_frame",
     {"storyboard-first-frame", "reference-image", "", ""},
     "image/",
     false,
     "UPDATE storyboards SET end_frame_image = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND project_id = ?"},
    {"audio",
     {"storyboard-audio", "voice-sample", "", ""},
     "audio/",
     false,
     "UPDATE storyboards SET audio_path = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND project_id = ?"},
    {"video",
     {"storyboard-video", "", "", ""},
     "video/",
     false,
     "UPDATE storyboards SET video_path = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND project_id = ?"},
    {"source",
     {"source-video", "", "", ""},
     "video/",
     true,
     "UPDATE storyboards SET source_asset_id = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND project_id = ?"},
}};

// The match is exact, case included. The pointer leads into the constant table and stays valid
// after the call; null means there is no such slot.
const Slot* findSlot(std::string_view name) {
  for (const auto& s : kSlots)
    if (s.name == name) return &s;
  return nullptr;
}

// Empty entries are skipped so that an asset with an empty kind is not accepted through the
// padding.
bool accepts(const Slot& s, std::string_view kind) {
  for (auto k : s.kinds)
    if (!k.empty() && k == kind) return true;
  return false;
}

// Blank or whitespace-only metadata becomes an empty JSON object. The caller's own record is
// changed, so it agrees with what is stored.
void defaultMetadata(Asset* a) {
  if (utf8::trimSpace(a->MetadataJSON).empty()) a->MetadataJSON = "{}";
}

}  // namespace

// Reads by position: indexes 0 to 17 must follow the order of names in kAssetColumns, which
// GetAsset and ListAssets select. A column added in the middle shifts all indexes behind it. A
// NULL character or storyboard id reads back as an empty string, the reverse of nullIfEmpty on
// writing.
Result<Asset> scanAsset(const Row& r) {
  Asset a;
  a.ID = r.text(0);
  a.ProjectID = r.text(1);
  a.AssetNo = r.text(2);
  a.CharacterID = r.text(3);
  a.StoryboardID = r.text(4);
  a.Kind = r.text(5);
  a.Path = r.text(6);
  a.MIMEType = r.text(7);
  a.SHA256 = r.text(8);
  a.SizeBytes = r.int64(9);
  a.OriginalName = r.text(10);
  a.DurationSeconds = r.real(11);
  a.Width = r.integer(12);
  a.Height = r.integer(13);
  a.SortOrder = r.integer(14);
  a.MetadataJSON = r.text(15);
  a.CreatedAt = orZero(r.time(16));
  a.UpdatedAt = orZero(r.time(17));
  return a;
}

Status WorkspaceRepo::AddAsset(Asset* a) { return AddAsset(*db_, a); }

// Takes a Querier so that the insert can join a transaction the caller has open. The database sets
// both timestamps and they are not copied back into the record.
Status WorkspaceRepo::AddAsset(Querier& q, Asset* a) {
  if (a == nullptr) return fail(Error(std::string(MsgAssetNil)));
  defaultMetadata(a);
  TRY_STATUS(q.exec(
      "INSERT INTO assets (id, project_id, asset_no, character_id, storyboard_id, kind, path, mime_type, sha256, "
      "size_bytes, original_name, duration_seconds, width, height, sort_order, metadata_json, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)",
      {a->ID, a->ProjectID, a->AssetNo, nullIfEmpty(a->CharacterID), nullIfEmpty(a->StoryboardID), a->Kind, a->Path,
       a->MIMEType, a->SHA256, a->SizeBytes, a->OriginalName, a->DurationSeconds, a->Width, a->Height, a->SortOrder,
       a->MetadataJSON}));
  return {};
}

// An unknown id, or one that belongs to another project, gives an empty optional and no error,
// because query accepts zero rows where queryRow fails with ErrNoRows.
Result<std::optional<Asset>> WorkspaceRepo::GetAsset(std::string_view projectID, std::string_view assetID) {
  std::optional<Asset> out;
  TRY_STATUS(db_->query("SELECT " + std::string(kAssetColumns) + " FROM assets WHERE id = ? AND project_id = ?",
                        {assetID, projectID}, [&](const Row& r) -> Status {
                          TRY(auto a, scanAsset(r));
                          out = std::move(a);
                          return {};
                        }));
  return out;
}

// created_at counts whole seconds: rows added within one second keep the
// order they were added in (rowid), not the order of their random ids.
Result<std::vector<Asset>> WorkspaceRepo::ListAssets(std::string_view projectID) {
  return db_->queryAll<Asset>(
      "SELECT " + std::string(kAssetColumns) + " FROM assets WHERE project_id = ? ORDER BY sort_order, created_at, rowid",
      {projectID}, scanAsset);
}

// Overwrites all columns named here, so pass an asset that was read first, not one with only the
// changed fields filled. asset_no and created_at are left as they are.
Status WorkspaceRepo::UpdateAsset(Asset* a) {
  if (a == nullptr) return fail(Error(std::string(MsgAssetNil)));
  defaultMetadata(a);
  return requireChanged(
      db_->exec("UPDATE assets SET character_id = ?, storyboard_id = ?, kind = ?, path = ?, mime_type = ?, "
                "sha256 = ?, size_bytes = ?, original_name = ?, duration_seconds = ?, width = ?, height = ?, "
                "sort_order = ?, metadata_json = ?, updated_at = CURRENT_TIMESTAMP WHERE id = ? AND project_id = ?",
                {nullIfEmpty(a->CharacterID), nullIfEmpty(a->StoryboardID), a->Kind, a->Path, a->MIMEType, a->SHA256,
                 a->SizeBytes, a->OriginalName, a->DurationSeconds, a->Width, a->Height, a->SortOrder,
                 a->MetadataJSON, a->ID, a->ProjectID}),
      MsgAssetNotFound);
}

// Removes the record and the project's references to it in one transaction, so a failure half way
// leaves both in place. Only database rows are touched; the file at the path is not.
Status WorkspaceRepo::DeleteAsset(std::string_view projectID, std::string_view assetID) {
  return withTx(*db_, [&](Tx& tx) -> Status {
    // Most references are stored by path, so the path must be read before the row goes. A missing
    // asset stops here with ErrNoRows, before any update.
    TRY(auto path, tx.queryText("SELECT path FROM assets WHERE id = ? AND project_id = ?", {assetID, projectID}));
    // ?1 is the path and ?2 the id. The four path columns are emptied to '', while source_asset_id
    // holds an id and becomes NULL. Each CASE writes the old value back where it does not match.
    TRY_STATUS(tx.exec(
        "UPDATE storyboards SET "
        "first_frame_image = CASE WHEN first_frame_image = ?1 THEN '' ELSE first_frame_image END, "
        "end_frame_image = CASE WHEN end_frame_image = ?1 THEN '' ELSE end_frame_image END, "
        "audio_path = CASE WHEN audio_path = ?1 THEN '' ELSE audio_path END, "
        "video_path = CASE WHEN video_path = ?1 THEN '' ELSE video_path END, "
        "source_asset_id = CASE WHEN source_asset_id = ?2 THEN NULL ELSE source_asset_id END, "
        "updated_at = CURRENT_TIMESTAMP WHERE project_id = ?3",
        {path, assetID, projectID}));
    TRY_STATUS(tx.exec("UPDATE characters SET "
                       "avatar_image = CASE WHEN avatar_image = ?1 THEN '' ELSE avatar_image END, "
                       "voice_sample_path = CASE WHEN voice_sample_path = ?1 THEN '' ELSE voice_sample_path END, "
                       "updated_at = CURRENT_TIMESTAMP WHERE project_id = ?2",
                       {path, projectID}));
    return requireChanged(tx.exec("DELETE FROM assets WHERE id = ? AND project_id = ?", {assetID, projectID}),
                          MsgAssetNotFound);
  });
}

// Makes one image the end of a storyboard and the start of the one after it, in one transaction,
// so a failed second update cannot leave the two frames different.
Status WorkspaceRepo::SetTailFrameChain(std::string_view projectID, std::string_view storyboardID,
                                        std::string_view imagePath) {
  return withTx(*db_, [&](Tx& tx) -> Status {
    // This is also the existence check: an unknown storyboard fails with ErrNoRows before anything
    // is written.
    TRY(auto seq, tx.queryInt("SELECT sequence_num FROM storyboards WHERE id = ? AND project_id = ?",
                              {storyboardID, projectID}));
    TRY_STATUS(tx.exec("UPDATE storyboards SET end_frame_image = ?, updated_at = CURRENT_TIMESTAMP "
                       "WHERE id = ? AND project_id = ?",
                       {imagePath, storyboardID, projectID}));
    // The next storyboard has the smallest larger number, so gaps do no harm: after 2 in 1, 2, 5
    // comes 5. After the last one the subquery gives NULL, no row matches and the call still
    // succeeds.
    TRY_STATUS(tx.exec("UPDATE storyboards SET first_frame_image = ?1, updated_at = CURRENT_TIMESTAMP "
                       "WHERE id = (SELECT id FROM storyboards WHERE project_id = ?2 AND sequence_num > ?3 "
                       "            ORDER BY sequence_num LIMIT 1)",
                       {imagePath, projectID, seq}));
    return {};
  });
}

Status WorkspaceRepo::AttachAssetToStoryboard(std::string_view projectID, std::string_view assetID,
                                              std::string_view storyboardID, std::string_view slotName) {
  const Slot* slot = findSlot(slotName);
  if (slot == nullptr) return fail(Error(std::string(MsgSlotInvalid)));
  return withTx(*db_, [&](Tx& tx) -> Status {
    std::string path, kind, mime;
    TRY_STATUS(tx.queryRow("SELECT path, kind, mime_type FROM assets WHERE id = ? AND project_id = ?",
                           {assetID, projectID}, [&](const Row& r) -> Status {
                             path = r.text(0);
                             kind = r.text(1);
                             mime = r.text(2);
                             return {};
                           }));
    if (!accepts(*slot, kind)) return fail(Error(format(MsgSlotKindMismatch, kind, slot->name)));
    // substr accepts a text shorter than six bytes, so an empty type simply fails to match, while
    // "image/png" is cut to "image/" and passes.
    if (std::string_view(mime).substr(0, 6) != slot->mimeFamily) return fail(Error(std::string(MsgSlotMimeMismatch)));
    auto count = tx.queryInt("SELECT COUNT(*) FROM storyboards WHERE id = ? AND project_id = ?",
                             {storyboardID, projectID});
    if (!count || *count != 1) return fail(Error(std::string(MsgStoryboardNotFound)));
    // Both directions are written, the asset naming its storyboard and the slot naming the asset,
    // and the transaction keeps them in step.
    TRY_STATUS(tx.exec("UPDATE assets SET storyboard_id = ?, updated_at = CURRENT_TIMESTAMP "
                       "WHERE id = ? AND project_id = ?",
                       {storyboardID, assetID, projectID}));
    TRY_STATUS(tx.exec(slot->update, {slot->byID ? assetID : std::string_view(path), storyboardID, projectID}));
    return {};
  });
}

}  // namespace tavio::store
