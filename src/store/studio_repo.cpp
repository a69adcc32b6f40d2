/*
 * Converts studio documents to and from JSON and stores each as one text per project, next to a
 * small summary row for lists. Saving writes the document and its summary in one transaction;
 * loading parses the text back; listing reads the summary rows alone. Documents that have no
 * summary yet are caught up by a pass that migrate runs when the file is opened. The remaining
 * functions format times, put back a project's output path and tell whether a stored path is still
 * in use.
 */
#include "store/studio_repo.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "core/format.h"
#include "core/paths.h"
#include "store/publish_repo.h"

namespace tavio::store {

namespace {

// Stands in for an empty created_at when writing, so the key always has a time as its value.
// Reading does not turn it back: a document saved with an empty time loads with this text.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// An empty text leaves its key out, so the stored JSON does not distinguish an empty value from
// one never set.
void putText(Json& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}

Status notObject(std::string_view what) { return fail(format("json: cannot read %s as object", what)); }

Status readPrompt(const Json& v, StudioPrompt& p) {
  if (!v.is_object()) return notObject("prompt item");
  json::Fields f(v, json::Mode::Lenient, false);
  TRY_STATUS(f.get("id", p.id));
  TRY_STATUS(f.get("type", p.type));
  TRY_STATUS(f.get("title", p.title));
  TRY_STATUS(f.get("prompt", p.prompt));
  TRY_STATUS(f.get("tip", p.tip));
  return {};
}

Status readPrompts(const Json& v, StudioPrompts& p) {
  if (!v.is_object()) return notObject("\"prompts\"");
  json::Fields f(v, json::Mode::Lenient, false);
  TRY_STATUS(f.get("basis", p.basis));
  TRY_STATUS(f.get("idea", p.idea));
  TRY_STATUS(f.get("created_at", p.created_at));
  // Missing or null items give an empty list, while any other type than an array is an error. One
  // unreadable item fails the whole batch and with it the document.
  if (const Json* items = f.find("items"); items && !items->is_null()) {
    if (!items->is_array()) return fail(Error("json: cannot read \"items\" as array"));
    for (const auto& e : *items) {
      StudioPrompt item;
      TRY_STATUS(readPrompt(e, item));
      p.items.push_back(std::move(item));
    }
  }
  return {};
}

Status readClip(const Json& v, StudioClip& c) {
  if (!v.is_object()) return notObject("clip");
  json::Fields f(v, json::Mode::Lenient, false);
  TRY_STATUS(f.get("id", c.id));
  TRY_STATUS(f.get("asset_id", c.asset_id));
  TRY_STATUS(f.get("prompt_id", c.prompt_id));
  TRY_STATUS(f.get("source", c.source));
  TRY_STATUS(f.get("created_at", c.created_at));
  return {};
}

std::string twoDigits(long v) {
  // Large enough for any 64-bit long: at most 20 characters with the sign, plus the terminator.
  char b[24];
  std::snprintf(b, sizeof b, "%02ld", v);
  return b;
}

}  // namespace

// Gives the first clip with the id, or nullptr. The pointer goes into the clips vector, so it is
// invalid once clips are added or removed or the document is gone.
const StudioClip* StudioDocument::clip(std::string_view id) const {
  for (const auto& c : clips) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

Json toJson(const StudioClip& c) {
  Json o = Json::object();
  o["id"] = c.id;
  o["asset_id"] = c.asset_id;
  putText(o, "prompt_id", c.prompt_id);
  o["source"] = c.source;
  o["created_at"] = c.created_at.empty() ? std::string(kZeroTime) : c.created_at;
  return o;
}

Json toJson(const StudioPrompts& p) {
  Json o = Json::object();
  o["basis"] = p.basis;
  putText(o, "idea", p.idea);
  Json items = Json::array();
  for (const auto& i : p.items) {
    Json e = Json::object();
    e["id"] = i.id;
    e["type"] = i.type;
    e["title"] = i.title;
    e["prompt"] = i.prompt;
    putText(e, "tip", i.tip);
    items.push_back(std::move(e));
  }
  o["items"] = std::move(items);
  o["created_at"] = p.created_at.empty() ? std::string(kZeroTime) : p.created_at;
  return o;
}

Json toJson(const StudioDocument& d) {
  Json o = Json::object();
  putText(o, "image_asset_id", d.image_asset_id);
  putText(o, "source_asset_id", d.source_asset_id);
  // Tests whether a value is present, not whether it is zero, so a start at 0 seconds is written.
  // duration_seconds below is a plain number, and there 0 means the key is left out.
  if (d.start_seconds) o["start_seconds"] = *d.start_seconds;
  if (d.end_seconds) o["end_seconds"] = *d.end_seconds;
  putText(o, "target", d.target);
  putText(o, "idea", d.idea);
  putText(o, "ratio", d.ratio);
  if (d.duration_seconds != 0) o["duration_seconds"] = d.duration_seconds;
  if (d.prompts) o["prompts"] = toJson(*d.prompts);
  putText(o, "chosen_prompt", d.chosen_prompt);
  // Written even when there are no clips, so the key then holds [] and is not absent.
  Json clips = Json::array();
  for (const auto& c : d.clips) clips.push_back(toJson(c));
  o["clips"] = std::move(clips);
  putText(o, "selected", d.selected);
  putText(o, "composed", d.composed);
  return o;
}

Result<StudioDocument> studioDocumentFromJson(const Json& v) {
  StudioDocument d;
  // A stored JSON null counts as an empty document, not as an error.
  if (v.is_null()) return d;
  if (!v.is_object()) return fail(notObject("studio document").error());
  json::Fields f(v, json::Mode::Lenient, false);
  TRY_STATUS(f.get("image_asset_id", d.image_asset_id));
  TRY_STATUS(f.get("source_asset_id", d.source_asset_id));
  TRY_STATUS(f.get("start_seconds", d.start_seconds));
  TRY_STATUS(f.get("end_seconds", d.end_seconds));
  TRY_STATUS(f.get("target", d.target));
  TRY_STATUS(f.get("idea", d.idea));
  TRY_STATUS(f.get("ratio", d.ratio));
  TRY_STATUS(f.get("duration_seconds", d.duration_seconds));
  if (const Json* p = f.find("prompts"); p && !p->is_null()) {
    // Created only when the key holds a value: null or no key leaves d.prompts unset, while {}
    // gives a batch without items. toJson keeps that difference by writing prompts only when set.
    StudioPrompts batch;
    TRY_STATUS(readPrompts(*p, batch));
    d.prompts = std::move(batch);
  }
  TRY_STATUS(f.get("chosen_prompt", d.chosen_prompt));
  if (const Json* clips = f.find("clips"); clips && !clips->is_null()) {
    if (!clips->is_array()) return fail(Error("json: cannot read \"clips\" as array"));
    for (const auto& e : *clips) {
      StudioClip c;
      TRY_STATUS(readClip(e, c));
      d.clips.push_back(std::move(c));
    }
  }
  TRY_STATUS(f.get("selected", d.selected));
  TRY_STATUS(f.get("composed", d.composed));
  return d;
}

std::string studioTimeUTC(timefmt::TimePoint t) { return timefmt::rfc3339(t); }

// Gives local time with its offset as of that instant, so daylight saving follows t and not today.
// An offset of 19800 seconds ends in "+05:30", one of -12600 in "-03:30", and zero keeps the "Z".
std::string studioTimeLocal(timefmt::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  localtime_r(&tt, &tm);
  long off = tm.tm_gmtoff;
  // The wall-clock time is the UTC text of the shifted instant, "Z" replaced by the offset.
  std::string s = timefmt::rfc3339(t + std::chrono::seconds(off));
  if (off == 0) return s;
  s.pop_back();
  s += off < 0 ? '-' : '+';
  // The sign is already in the text, so the division works on the absolute value; a negative
  // offset would otherwise put a second minus sign into the hours and minutes.
  if (off < 0) off = -off;
  return s + twoDigits(off / 3600) + ":" + twoDigits((off % 3600) / 60);
}

Result<StudioDocument> StudioRepo::Document(std::string_view projectID) {
  std::optional<std::string> text;
  auto st = db_->query("SELECT document_json FROM studio_documents WHERE project_id = ?", {projectID},
                       [&](const Row& r) -> Status {
                         text = r.text(0);
                         return {};
                       });
  if (!st) return fail(st.error());
  // A project without a row gets an empty document, so the caller cannot tell "never saved" from
  // "saved empty". Text that does not parse is reported as an error instead.
  if (!text) return StudioDocument{};
  TRY(Json v, json::parse(*text));
  return studioDocumentFromJson(v);
}

// True only for exactly one prompt of the type "creation-video"; two such prompts, or none, give
// false. Changing this rule does not touch summary rows already stored, as those are rewritten
// only when their document is saved.
StudioSummary summaryOf(const StudioDocument& doc) {
  return {.creation_video = doc.prompts && doc.prompts->items.size() == 1 &&
                            doc.prompts->items.front().type == "creation-video"};
}

namespace {

// The summary row is written only when it changes (most saves leave it).
Status putSummary(Querier& q, std::string_view projectID, const StudioSummary& sum) {
  TRY_STATUS(q.exec(
      "INSERT INTO studio_summaries (project_id, creation_video) VALUES (?, ?) "
      "ON CONFLICT(project_id) DO UPDATE SET creation_video = excluded.creation_video "
      "WHERE creation_video IS NOT excluded.creation_video",
      {projectID, sum.creation_video}));
  return {};
}

}  // namespace

Status summariseStudioDocuments(Querier& q) {
  std::vector<std::pair<std::string, StudioSummary>> found;
  TRY_STATUS(q.query(
      "SELECT d.project_id, d.document_json FROM studio_documents d "
      "WHERE NOT EXISTS (SELECT 1 FROM studio_summaries s WHERE s.project_id = d.project_id)",
      {}, [&](const Row& r) -> Status {
        auto v = json::parse(r.text(1));
        // An unreadable document is skipped without an error, so it cannot block opening the file.
        // It still has no summary row and is tried again on the next open.
        if (!v) return {};
        auto doc = studioDocumentFromJson(*v);
        if (doc) found.emplace_back(r.text(0), summaryOf(*doc));
        return {};
      }));
  // Written after the query has ended, so the SELECT does not run over a table that is changing.
  for (const auto& [id, sum] : found) TRY_STATUS(putSummary(q, id, sum));
  return {};
}

Status StudioRepo::SaveDocument(std::string_view projectID, const StudioDocument& doc) {
  std::string text = json::encode(toJson(doc));
  // Both rows change together or not at all, so a list cannot show a summary that belongs to
  // another state of the document.
  TRY(Tx tx, db_->begin());
  // Replaces the whole text without comparing it to what was loaded, so of two overlapping edits
  // the last save wins.
  TRY_STATUS(tx.exec(
      "INSERT INTO studio_documents (project_id, document_json) VALUES (?, ?) "
      "ON CONFLICT(project_id) DO UPDATE SET document_json = excluded.document_json",
      {projectID, text}));
  TRY_STATUS(putSummary(tx, projectID, summaryOf(doc)));
  return tx.commit();
}

// Projects without a summary row are absent from the map, so callers have to handle a failed
// lookup.
Result<std::map<std::string, StudioSummary, std::less<>>> StudioRepo::Summaries() {
  std::map<std::string, StudioSummary, std::less<>> out;
  TRY_STATUS(db_->query("SELECT project_id, creation_video FROM studio_summaries", {}, [&](const Row& r) -> Status {
    out.emplace(r.text(0), StudioSummary{.creation_video = r.int64(1) != 0});
    return {};
  }));
  return out;
}

Status RestoreProjectOutput(DB& db, std::string_view projectID, std::string_view current, std::string_view previous,
                            std::string_view status, std::string_view workflowStatus) {
  // The test on output_path makes this a conditional undo: if the path is no longer `current`, no
  // row changes and a later result is kept. That case also returns success, so the caller is not
  // told.
  TRY_STATUS(db.exec("UPDATE projects SET output_path = ?, status = ?, workflow_status = ?, "
                     "updated_at = CURRENT_TIMESTAMP WHERE id = ? AND output_path = ?",
                     {previous, status, workflowStatus, projectID, current}));
  return {};
}

Result<bool> StoredPathReferenced(DB& db, std::string_view storedPath) {
  TRY(bool published, PublishPathReferenced(db, storedPath));
  if (published) return true;
  const std::string cleaned = paths::clean(storedPath);
  // Only tasks that may still run count. The search is for a plain substring, in the stored and
  // the cleaned spelling, so it can also match a longer path: "a/b.mp4" is found in "a/b.mp4.bak".
  // Such a match errs towards reporting the path as in use.
  TRY(std::int64_t n, db.queryInt("SELECT COUNT(*) FROM tasks WHERE status IN ('pending','running','retry_wait') "
                                  "AND (instr(payload_json, ?1) > 0 OR instr(payload_json, ?2) > 0)",
                                  {storedPath, cleaned}));
  return n > 0;
}

}  // namespace tavio::store
