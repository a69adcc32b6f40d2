/*
 * Turns a project's clone document into JSON text and back, and stores that text as one row.
 * Loading goes from Document through json::parse to cloneDocumentFromJson, which hands each nested
 * part to its own reader; saving goes through the toJson overloads to a single upsert. Readers
 * fill a fresh local record and return it only after the last field, so a bad value gives an error
 * and not half a document. The keys are spelled out separately for reading and writing and must be
 * changed together.
 */
#include "store/clone_repo.h"

#include "core/format.h"

namespace tavio::store {

namespace {

using json::Fields;

// Carries json::ErrType besides the text, which for a number under "source" is: json: cannot read
// "source" as object.
Error typeError(std::string_view key, std::string_view what) {
  return Error(format("json: cannot read %q as %s", key, what), json::ErrType);
}

// The name in what serves the error text only; it is not looked up in v.
Result<Fields> objectFields(const Json& v, std::string_view what) {
  if (!v.is_object()) return fail(typeError(what, "object"));
  return Fields(v, json::Mode::Lenient, false);
}

// An absent or null key leaves out as it was. The zero instant is recognised by its exact text and
// becomes no time, so this reader undoes docTimeText; other text must parse as RFC 3339.
Status getTime(Fields& in, std::string_view key, DocTime& out) {
  const Json* v = in.find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return fail(typeError(key, "time"));
  const auto& text = v->get_ref<const std::string&>();
  if (text == kZeroTimeText) {
    out.reset();
    return {};
  }
  auto t = timefmt::parseRFC3339(text);
  if (!t) return fail(typeError(key, "time"));
  out = *t;
  return {};
}

// A list of objects under key, each read by `read`; null or absent leaves it empty.
template <class T, class F>
Status getList(Fields& in, std::string_view key, std::vector<T>& out, F read) {
  const Json* v = in.find(key);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_array()) return fail(typeError(key, "list"));
  // Collected aside and moved over at the end, so a failing element leaves out untouched.
  std::vector<T> items;
  for (const auto& item : *v) {
    TRY(auto x, read(item));
    items.push_back(std::move(x));
  }
  out = std::move(items);
  return {};
}

// Receives the value, not the key, so null is handled here and an absent key by the caller. One
// unreadable cue fails the whole list.
Result<std::vector<DramaCue>> cuesFromJson(const Json& v) {
  std::vector<DramaCue> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return fail(typeError("transcript", "list"));
  for (const auto& item : v) {
    DramaCue c;
    TRY_STATUS(fromJson(item, c, json::Mode::Lenient));
    out.push_back(std::move(c));
  }
  return out;
}

// Starts from an explicit array, so an empty list is written as [] and not as null.
Json stringList(const std::vector<std::string>& v) {
  Json a = json::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

Result<CloneSource> sourceFromJson(const Json& v) {
  CloneSource s;
  TRY(auto in, objectFields(v, "source"));
  TRY_STATUS(in.get("platform", s.Platform));
  TRY_STATUS(in.get("url", s.URL));
  TRY_STATUS(in.get("page_url", s.PageURL));
  TRY_STATUS(in.get("id", s.ID));
  TRY_STATUS(in.get("title", s.Title));
  TRY_STATUS(in.get("author", s.Author));
  TRY_STATUS(in.get("duration", s.Duration));
  TRY_STATUS(in.get("asset_id", s.AssetID));
  TRY_STATUS(getTime(in, "fetched_at", s.FetchedAt));
  return s;
}

// An entry that is not an object is reported under the name of its list, without its position.
Result<CloneBeat> beatFromJson(const Json& v) {
  CloneBeat b;
  TRY(auto in, objectFields(v, "structure"));
  TRY_STATUS(in.get("name", b.Name));
  TRY_STATUS(in.get("from_shot", b.FromShot));
  TRY_STATUS(in.get("to_shot", b.ToShot));
  TRY_STATUS(in.get("purpose", b.Purpose));
  return b;
}

Result<CloneShotNote> noteFromJson(const Json& v) {
  CloneShotNote n;
  TRY(auto in, objectFields(v, "shots"));
  TRY_STATUS(in.get("shot_id", n.ShotID));
  TRY_STATUS(in.get("scene", n.Scene));
  TRY_STATUS(in.get("camera", n.Camera));
  TRY_STATUS(in.get("text", n.Text));
  TRY_STATUS(in.get("role", n.Role));
  return n;
}

Result<CloneNewShot> newShotFromJson(const Json& v) {
  CloneNewShot s;
  TRY(auto in, objectFields(v, "shots"));
  TRY_STATUS(in.get("shot_id", s.ShotID));
  TRY_STATUS(in.get("keep", s.Keep));
  TRY_STATUS(in.get("scene", s.Scene));
  TRY_STATUS(in.get("dialogue", s.Dialogue));
  TRY_STATUS(in.get("text", s.Text));
  TRY_STATUS(in.get("prompt", s.Prompt));
  return s;
}

}  // namespace

std::string docTimeText(const DocTime& t) { return t ? timefmt::rfc3339(*t) : std::string(kZeroTimeText); }

// platform and fetched_at are written even when empty; the other keys are left out when their text
// is empty or the duration is zero.
Json toJson(const CloneSource& s) {
  Json j = json::object();
  j["platform"] = s.Platform;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  text("url", s.URL);
  text("page_url", s.PageURL);
  text("id", s.ID);
  text("title", s.Title);
  text("author", s.Author);
  if (s.Duration != 0) j["duration"] = s.Duration;
  text("asset_id", s.AssetID);
  j["fetched_at"] = docTimeText(s.FetchedAt);
  return j;
}

// Unlike the source record, this writes all its keys: an empty summary is stored as "" and an
// empty structure as [].
Json toJson(const CloneAnalysis& a) {
  Json j = json::object();
  j["timeline_revision"] = a.TimelineRevision;
  j["summary"] = a.Summary;
  j["topic"] = a.Topic;
  j["hook"] = a.Hook;
  j["highlights"] = stringList(a.Highlights);
  Json beats = json::array();
  // Beats refer to shots by position, the notes below by shot id. A beat from 2 to 4 covers three
  // shots of the cut named by timeline_revision.
  for (const auto& b : a.Structure) {
    Json o = json::object();
    o["name"] = b.Name;
    o["from_shot"] = b.FromShot;
    o["to_shot"] = b.ToShot;
    o["purpose"] = b.Purpose;
    beats.push_back(std::move(o));
  }
  j["structure"] = std::move(beats);
  j["style"] = a.Style;
  j["rhythm"] = a.Rhythm;
  Json shots = json::array();
  for (const auto& n : a.Shots) {
    Json o = json::object();
    o["shot_id"] = n.ShotID;
    o["scene"] = n.Scene;
    o["camera"] = n.Camera;
    o["text"] = n.Text;
    o["role"] = n.Role;
    shots.push_back(std::move(o));
  }
  j["shots"] = std::move(shots);
  j["created_at"] = docTimeText(a.CreatedAt);
  return j;
}

Json toJson(const CloneRewrite& r) {
  Json j = json::object();
  j["timeline_revision"] = r.TimelineRevision;
  j["revision"] = r.Revision;
  j["idea"] = r.Idea;
  j["title"] = r.Title;
  j["caption"] = r.Caption;
  j["tags"] = stringList(r.Tags);
  Json shots = json::array();
  for (const auto& s : r.Shots) {
    Json o = json::object();
    o["shot_id"] = s.ShotID;
    o["keep"] = s.Keep;
    o["scene"] = s.Scene;
    o["dialogue"] = s.Dialogue;
    o["text"] = s.Text;
    o["prompt"] = s.Prompt;
    shots.push_back(std::move(o));
  }
  j["shots"] = std::move(shots);
  j["updated_at"] = docTimeText(r.UpdatedAt);
  return j;
}

// An absent analysis or rewrite key stands for an optional without a value, while transcript is
// written even when it has no cues.
Json toJson(const CloneDocument& d) {
  Json j = json::object();
  j["source"] = toJson(d.Source);
  if (!d.TranscriptAsset.empty()) j["transcript_asset"] = d.TranscriptAsset;
  if (!d.TranscriptState.empty()) j["transcript_state"] = d.TranscriptState;
  if (!d.TranscriptError.empty()) j["transcript_error"] = d.TranscriptError;
  Json cues = json::array();
  for (const auto& c : d.Transcript) cues.push_back(toJson(c));
  j["transcript"] = std::move(cues);
  if (!d.FramesRevision.empty()) j["frames_revision"] = d.FramesRevision;
  if (d.Analysis) j["analysis"] = toJson(*d.Analysis);
  if (d.Rewrite) j["rewrite"] = toJson(*d.Rewrite);
  return j;
}

Result<CloneAnalysis> cloneAnalysisFromJson(const Json& v) {
  CloneAnalysis a;
  TRY(auto in, objectFields(v, "analysis"));
  TRY_STATUS(in.get("timeline_revision", a.TimelineRevision));
  TRY_STATUS(in.get("summary", a.Summary));
  TRY_STATUS(in.get("topic", a.Topic));
  TRY_STATUS(in.get("hook", a.Hook));
  TRY_STATUS(in.get("highlights", a.Highlights));
  TRY_STATUS(getList(in, "structure", a.Structure, beatFromJson));
  TRY_STATUS(in.get("style", a.Style));
  TRY_STATUS(in.get("rhythm", a.Rhythm));
  TRY_STATUS(getList(in, "shots", a.Shots, noteFromJson));
  TRY_STATUS(getTime(in, "created_at", a.CreatedAt));
  return a;
}

// The fromJson overload in the header calls this too, so a changed rule affects both stored
// documents and values read that way.
Result<CloneRewrite> cloneRewriteFromJson(const Json& v) {
  CloneRewrite r;
  TRY(auto in, objectFields(v, "rewrite"));
  TRY_STATUS(in.get("timeline_revision", r.TimelineRevision));
  TRY_STATUS(in.get("revision", r.Revision));
  TRY_STATUS(in.get("idea", r.Idea));
  TRY_STATUS(in.get("title", r.Title));
  TRY_STATUS(in.get("caption", r.Caption));
  TRY_STATUS(in.get("tags", r.Tags));
  TRY_STATUS(getList(in, "shots", r.Shots, newShotFromJson));
  TRY_STATUS(getTime(in, "updated_at", r.UpdatedAt));
  return r;
}

Result<CloneDocument> cloneDocumentFromJson(const Json& v) {
  CloneDocument d;
  TRY(auto in, objectFields(v, "document"));
  // Null is tested first because sourceFromJson accepts only an object; the source then keeps its
  // empty default.
  if (const Json* s = in.find("source"); s && !s->is_null()) {
    TRY(auto src, sourceFromJson(*s));
    d.Source = std::move(src);
  }
  TRY_STATUS(in.get("transcript_asset", d.TranscriptAsset));
  TRY_STATUS(in.get("transcript_state", d.TranscriptState));
  TRY_STATUS(in.get("transcript_error", d.TranscriptError));
  // No null test is needed, since cuesFromJson reads null as an empty list.
  if (const Json* t = in.find("transcript"); t) {
    TRY(auto cues, cuesFromJson(*t));
    d.Transcript = std::move(cues);
  }
  TRY_STATUS(in.get("frames_revision", d.FramesRevision));
  if (const Json* a = in.find("analysis"); a && !a->is_null()) {
    TRY(auto an, cloneAnalysisFromJson(*a));
    d.Analysis = std::move(an);
  }
  if (const Json* r = in.find("rewrite"); r && !r->is_null()) {
    TRY(auto rw, cloneRewriteFromJson(*r));
    d.Rewrite = std::move(rw);
  }
  return d;
}

// Only a missing row reads as an empty document. Database errors and text that is not valid JSON
// are passed on, since a caller who took a damaged document for an empty one would overwrite it
// with the next save.
Result<CloneDocument> CloneRepo::Document(std::string_view projectID) {
  std::optional<std::string> text;
  auto st = db_->queryRow("SELECT document_json FROM clone_documents WHERE project_id = ?", {projectID},
                          [&](const Row& r) -> Status {
                            text = r.text(0);
                            return {};
                          });
  if (!st) {
    if (is(st.error(), ErrNoRows)) return CloneDocument{};
    return fail(st.error());
  }
  // text is set by now: queryRow succeeds only after the callback has run.
  TRY(auto v, json::parse(*text));
  return cloneDocumentFromJson(v);
}

// Replaces the whole text and merges nothing. As loading ignores keys it does not know, a load
// followed by a save drops them from the row.
Status CloneRepo::SaveDocument(std::string_view projectID, const CloneDocument& doc) {
  const std::string text = json::encode(toJson(doc));
  // The conflict clause relies on project_id being unique; excluded stands for the row the insert
  // tried to add.
  TRY_STATUS(db_->exec(
      "INSERT INTO clone_documents (project_id, document_json) VALUES (?, ?) "
      "ON CONFLICT(project_id) DO UPDATE SET document_json = excluded.document_json",
      {projectID, text}));
  return {};
}

}  // namespace tavio::store
