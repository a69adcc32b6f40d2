// JSON of the drama records: one writer per record (keys in field order,
// empty lists written as []), and readers that check every type and, in
// strict mode, refuse keys they do not know at any depth.
#include <cmath>

#include "core/crypto.h"
#include "core/format.h"
#include "core/json.h"
#include "store/drama_repo.h"

namespace tavio::store {

namespace {

using json::Fields;
using json::Mode;

// Each element goes through the toJson overload of its own type, which is looked up when the
// template is used, so a new record type only needs such an overload in this namespace.
template <class T>
Json listJson(const std::vector<T>& items) {
  // Starting from an array value matters for an empty vector: a default Json is null, and
  // decodeTranscript refuses null where it accepts [].
  Json a = json::array();
  for (const auto& i : items) a.push_back(toJson(i));
  return a;
}

Json textList(const std::vector<std::string>& items) {
  Json a = json::array();
  for (const auto& i : items) a.push_back(i);
  return a;
}

// The readers call this before they build a Fields on the value. It carries json::ErrType like the
// other shape errors here, so a caller can test for one id whichever record was wrong.
Status notObject(std::string_view what) {
  return fail(Error(format("json: cannot read %s: not an object", what), json::ErrType));
}

// A list of records under key, each read by read(element, record).
template <class T, class ReadFn>
Status getList(Fields& f, std::string_view key, std::vector<T>& out, ReadFn read) {
  Json raw;
  TRY_STATUS(f.get(key, raw));
  // out is not cleared here, so the list is empty afterwards only if the caller passed a fresh
  // record.
  if (raw.is_null()) return {};  // absent or null: empty
  if (!raw.is_array()) return fail(Error(format("json: cannot read %q as array", key), json::ErrType));
  // Elements collect in a local list that replaces out only once the last one has been read. If
  // the third of five fails, out still holds what it held before.
  std::vector<T> tmp;
  tmp.reserve(raw.size());
  for (const auto& e : raw) {
    T item{};
    TRY_STATUS(read(e, item));
    tmp.push_back(std::move(item));
  }
  out = std::move(tmp);
  return {};
}

// Fields is given no list of known keys, so it learns them from the get calls. A new field needs
// its get before finish as well as its line in the writer; otherwise strict reading refuses what
// the writer produced.
Status readCast(const Json& j, DramaCastDescription& out, Mode mode) {
  if (!j.is_object()) return notObject("character");
  Fields f(j, mode, false);
  TRY_STATUS(f.get("name", out.Name));
  TRY_STATUS(f.get("description", out.Description));
  return f.finish();
}

// Only types are checked: an end before its start passes. The error text names the key that holds
// these records, not the record type.
Status readPlotEvent(const Json& j, DramaPlotEvent& out, Mode mode) {
  if (!j.is_object()) return notObject("timeline");
  Fields f(j, mode, false);
  TRY_STATUS(f.get("start_seconds", out.StartSeconds));
  TRY_STATUS(f.get("end_seconds", out.EndSeconds));
  TRY_STATUS(f.get("text", out.Text));
  return f.finish();
}

// The lambdas hand mode on to the element readers, which is how strictness reaches the nested
// characters and timeline entries.
Status readEpisodeAnalysis(const Json& j, DramaEpisodeAnalysis& out, Mode mode) {
  if (!j.is_object()) return notObject("episode analysis");
  Fields f(j, mode, false);
  TRY_STATUS(f.get("episode_id", out.EpisodeID));
  TRY_STATUS(f.get("input_hash", out.InputHash));
  TRY_STATUS(f.get("summary", out.Summary));
  TRY_STATUS(getList(f, "characters", out.Characters,
                     [&](const Json& e, DramaCastDescription& c) { return readCast(e, c, mode); }));
  TRY_STATUS(f.get("conflicts", out.Conflicts));
  TRY_STATUS(getList(f, "timeline", out.Timeline,
                     [&](const Json& e, DramaPlotEvent& p) { return readPlotEvent(e, p, mode); }));
  TRY_STATUS(f.get("error", out.Error));
  return f.finish();
}

Status readCrop(const Json& j, DramaCrop& out, Mode mode) {
  // A missing crop key arrives here as null, because the portrait reader fetches the raw value
  // first. The crop then keeps the values it had, and the test must come before the object check,
  // which would refuse null.
  if (j.is_null()) return {};
  if (!j.is_object()) return notObject("crop");
  Fields f(j, mode, false);
  TRY_STATUS(f.get("x", out.X));
  TRY_STATUS(f.get("y", out.Y));
  TRY_STATUS(f.get("width", out.Width));
  TRY_STATUS(f.get("height", out.Height));
  return f.finish();
}

Status readRisk(const Json& j, DramaRisk& out, Mode mode) {
  if (!j.is_object()) return notObject("risk");
  Fields f(j, mode, false);
  TRY_STATUS(f.get("id", out.ID));
  TRY_STATUS(f.get("shot_id", out.ShotID));
  TRY_STATUS(f.get("field", out.Field));
  TRY_STATUS(f.get("category", out.Category));
  TRY_STATUS(f.get("reason", out.Reason));
  TRY_STATUS(f.get("before", out.Before));
  TRY_STATUS(f.get("after", out.After));
  TRY_STATUS(f.get("applied", out.Applied));
  return f.finish();
}

}  // namespace

Json toJson(const DramaCue& c) {
  return Json{{"start_seconds", c.StartSeconds}, {"end_seconds", c.EndSeconds}, {"text", c.Text}};
}

Json toJson(const DramaASRTask& t) {
  return Json{{"episode_id", t.EpisodeID}, {"state", t.State}, {"last_error", t.LastError}};
}

Json toJson(const DramaSeries& s) {
  return Json{{"id", s.ID},
              {"title", s.Title},
              {"source_path", s.SourcePath},
              {"plot", s.Plot},
              {"analysis_status", s.AnalysisStatus},
              {"created_at", timefmt::rfc3339(s.CreatedAt)}};
}

// The transcript is always written, as [] when there are no cues, while the asr key appears only
// when a task is attached. Whoever reads this output must treat a missing asr as no task.
Json toJson(const DramaEpisode& e) {
  Json j{{"id", e.ID},
         {"series_id", e.SeriesID},
         {"asset_id", e.AssetID},
         {"sequence", e.Sequence},
         {"title", e.Title},
         {"duration_seconds", e.DurationSeconds},
         {"sha256", e.SHA256},
         {"transcript", listJson(e.Transcript)}};
  if (e.ASR) j["asr"] = toJson(*e.ASR);
  return j;
}

Json toJson(const DramaEvent& e) {
  return Json{{"id", e.ID}, {"level", e.Level}, {"message", e.Message}, {"created_at", timefmt::rfc3339(e.CreatedAt)}};
}

Json toJson(const DramaFrame& f) {
  return Json{{"id", f.ID}, {"series_id", f.SeriesID}, {"episode_id", f.EpisodeID}, {"asset_id", f.AssetID},
              {"seconds", f.Seconds}};
}

Json toJson(const DramaCastDescription& c) { return Json{{"name", c.Name}, {"description", c.Description}}; }

Json toJson(const DramaPlotEvent& e) {
  return Json{{"start_seconds", e.StartSeconds}, {"end_seconds", e.EndSeconds}, {"text", e.Text}};
}

Json toJson(const DramaEpisodeAnalysis& a) {
  Json j{{"episode_id", a.EpisodeID},
         {"input_hash", a.InputHash},
         {"summary", a.Summary},
         {"characters", listJson(a.Characters)},
         {"conflicts", textList(a.Conflicts)}};
  // Unlike characters and conflicts, an empty timeline leaves no key at all. That reads back the
  // same, since getList takes a missing key as an empty list.
  if (!a.Timeline.empty()) j["timeline"] = listJson(a.Timeline);
  if (!a.Error.empty()) j["error"] = a.Error;
  return j;
}

Json toJson(const DramaCrop& c) { return Json{{"x", c.X}, {"y", c.Y}, {"width", c.Width}, {"height", c.Height}}; }

Json toJson(const DramaPortrait& p) {
  return Json{{"frame_id", p.FrameID}, {"name", p.Name}, {"description", p.Description}, {"crop", toJson(p.Crop)}};
}

Json toJson(const DramaAnalysis& a) {
  Json j{{"episodes", listJson(a.Episodes)}, {"plot", a.Plot}};
  if (!a.Error.empty()) j["error"] = a.Error;
  if (!a.Portraits.empty()) j["portraits"] = listJson(a.Portraits);
  return j;
}

// riskHash hashes exactly this output, so adding, renaming or dropping a key here changes the hash
// of every video that has at least one shot.
Json toJson(const DramaShot& s) {
  return Json{{"id", s.ID},           {"start_seconds", s.StartSeconds}, {"end_seconds", s.EndSeconds},
              {"speaker", s.Speaker}, {"dialogue", s.Dialogue},          {"prompt", s.Prompt}};
}

Json toJson(const DramaSegment& s) {
  return Json{{"id", s.ID}, {"summary", s.Summary}, {"shots", listJson(s.Shots)}, {"video_asset_id", s.VideoAssetID}};
}

Json toJson(const DramaRisk& r) {
  return Json{{"id", r.ID},         {"shot_id", r.ShotID}, {"field", r.Field}, {"category", r.Category},
              {"reason", r.Reason}, {"before", r.Before},  {"after", r.After}, {"applied", r.Applied}};
}

Json toJson(const DramaRiskReview& r) { return Json{{"input_hash", r.InputHash}, {"findings", listJson(r.Findings)}}; }

// The risk_review key is written only when a review exists; the reader takes both a missing key
// and null as no review.
Json toJson(const DramaVideo& v) {
  Json j{{"id", v.ID},
         {"series_id", v.SeriesID},
         {"revision", v.Revision},
         {"title", v.Title},
         {"template_id", v.TemplateID},
         {"character_ids", textList(v.CharacterIDs)},
         {"idea", v.Idea},
         {"duration_seconds", v.DurationSeconds},
         {"synopsis", v.Synopsis},
         {"script", v.Script},
         {"generation_mode", v.GenerationMode},
         {"parallel", v.Parallel},
         {"segments", listJson(v.Segments)}};
  if (v.RiskReview) j["risk_review"] = toJson(*v.RiskReview);
  return j;
}

// Checks the types of one cue and nothing about its times. Order and range depend on the
// neighbouring cues and the episode length, so they are left to checkCues.
Status fromJson(const Json& j, DramaCue& out, Mode mode) {
  if (!j.is_object()) return notObject("cue");
  Fields f(j, mode, false);
  TRY_STATUS(f.get("start_seconds", out.StartSeconds));
  TRY_STATUS(f.get("end_seconds", out.EndSeconds));
  TRY_STATUS(f.get("text", out.Text));
  return f.finish();
}

Status fromJson(const Json& j, DramaPortrait& out, Mode mode) {
  if (!j.is_object()) return notObject("portrait");
  Fields f(j, mode, false);
  TRY_STATUS(f.get("frame_id", out.FrameID));
  TRY_STATUS(f.get("name", out.Name));
  TRY_STATUS(f.get("description", out.Description));
  // Fetched as a raw value so that readCrop can apply the same mode to the nested object and
  // accept null.
  Json crop;
  TRY_STATUS(f.get("crop", crop));
  TRY_STATUS(readCrop(crop, out.Crop, mode));
  return f.finish();
}

Status fromJson(const Json& j, DramaAnalysis& out, Mode mode) {
  if (!j.is_object()) return notObject("analysis");
  Fields f(j, mode, false);
  TRY_STATUS(getList(f, "episodes", out.Episodes,
                     [&](const Json& e, DramaEpisodeAnalysis& a) { return readEpisodeAnalysis(e, a, mode); }));
  TRY_STATUS(f.get("plot", out.Plot));
  TRY_STATUS(f.get("error", out.Error));
  TRY_STATUS(getList(f, "portraits", out.Portraits,
                     [&](const Json& e, DramaPortrait& p) { return fromJson(e, p, mode); }));
  return f.finish();
}

Status fromJson(const Json& j, DramaShot& out, Mode mode) {
  if (!j.is_object()) return notObject("shot");
  Fields f(j, mode, false);
  TRY_STATUS(f.get("id", out.ID));
  TRY_STATUS(f.get("start_seconds", out.StartSeconds));
  TRY_STATUS(f.get("end_seconds", out.EndSeconds));
  TRY_STATUS(f.get("speaker", out.Speaker));
  TRY_STATUS(f.get("dialogue", out.Dialogue));
  TRY_STATUS(f.get("prompt", out.Prompt));
  return f.finish();
}

Status fromJson(const Json& j, DramaSegment& out, Mode mode) {
  if (!j.is_object()) return notObject("segment");
  Fields f(j, mode, false);
  TRY_STATUS(f.get("id", out.ID));
  TRY_STATUS(f.get("summary", out.Summary));
  TRY_STATUS(getList(f, "shots", out.Shots, [&](const Json& e, DramaShot& s) { return fromJson(e, s, mode); }));
  TRY_STATUS(f.get("video_asset_id", out.VideoAssetID));
  return f.finish();
}

Status fromJson(const Json& j, DramaRiskReview& out, Mode mode) {
  if (!j.is_object()) return notObject("risk_review");
  Fields f(j, mode, false);
  TRY_STATUS(f.get("input_hash", out.InputHash));
  TRY_STATUS(getList(f, "findings", out.Findings, [&](const Json& e, DramaRisk& r) { return readRisk(e, r, mode); }));
  return f.finish();
}

// On an error the fields read so far stay in out, so a caller must drop the record when this
// fails. decodeVideo does so by reading into a local.
Status fromJson(const Json& j, DramaVideo& out, Mode mode) {
  if (!j.is_object()) return notObject("video");
  Fields f(j, mode, false);
  TRY_STATUS(f.get("id", out.ID));
  TRY_STATUS(f.get("series_id", out.SeriesID));
  TRY_STATUS(f.get("revision", out.Revision));
  TRY_STATUS(f.get("title", out.Title));
  TRY_STATUS(f.get("template_id", out.TemplateID));
  TRY_STATUS(f.get("character_ids", out.CharacterIDs));
  TRY_STATUS(f.get("idea", out.Idea));
  TRY_STATUS(f.get("duration_seconds", out.DurationSeconds));
  TRY_STATUS(f.get("synopsis", out.Synopsis));
  TRY_STATUS(f.get("script", out.Script));
  TRY_STATUS(f.get("generation_mode", out.GenerationMode));
  TRY_STATUS(f.get("parallel", out.Parallel));
  TRY_STATUS(getList(f, "segments", out.Segments, [&](const Json& e, DramaSegment& s) { return fromJson(e, s, mode); }));
  Json review;
  TRY_STATUS(f.get("risk_review", review));
  if (!review.is_null()) {
    // Read into a local first, so RiskReview is set only from a review that was read completely.
    DramaRiskReview r;
    TRY_STATUS(fromJson(review, r, mode));
    out.RiskReview = std::move(r);
  }
  return f.finish();
}

// All or nothing: one bad cue or one unknown key in a cue fails the whole list. The text [] gives
// an empty list, null is an error, and the times are not checked here.
Result<std::vector<DramaCue>> decodeTranscript(std::string_view text) {
  TRY(Json j, json::parse(text));
  if (!j.is_array()) return fail(Error("json: transcript is not a list of cues", json::ErrType));
  std::vector<DramaCue> cues;
  cues.reserve(j.size());
  for (const auto& e : j) {
    DramaCue c;
    TRY_STATUS(fromJson(e, c, Mode::Strict));
    cues.push_back(std::move(c));
  }
  return cues;
}

// The caller chooses the mode, which holds down to the single shot and risk finding; the
// transcript and analysis decoders are always strict.
Result<DramaVideo> decodeVideo(std::string_view text, Mode mode) {
  TRY(Json j, json::parse(text));
  DramaVideo v;
  TRY_STATUS(fromJson(j, v, mode));
  return v;
}

Result<DramaAnalysis> decodeAnalysis(std::string_view text) {
  TRY(Json j, json::parse(text));
  DramaAnalysis a;
  TRY_STATUS(fromJson(j, a, Mode::Strict));
  return a;
}

// The hash covers the encoded text, so a key written with an empty value and a key left out give
// different results. The result is 64 hex digits.
std::string hashJSON(const Json& value) { return crypto::sha256Hex(json::encode(value)); }

// Shots are joined into one flat list before hashing. Editing or reordering shots changes the
// hash, but moving the last shot of one segment to the front of the next does not, nor does a new
// title, script or segment summary.
std::string riskHash(const DramaVideo& v) {
  Json shots = json::array();
  for (const auto& seg : v.Segments)
    for (const auto& s : seg.Shots) shots.push_back(toJson(s));
  return hashJSON(shots);
}

// Starts may not go backwards, but equal starts, overlapping cues and cues of zero length pass.
// Starts of 0, 3, 2 fail at the third cue. An empty list passes.
Status checkCues(const std::vector<DramaCue>& cues, double durationSeconds) {
  double prevStart = -1;
  for (const auto& c : cues) {
    const double s = c.StartSeconds, e = c.EndSeconds;
    // NaN needs its own tests because every comparison with it is false and it would slip through
    // the others. An infinite start needs none: s < 0 or s > e catches it once the end is known to
    // be finite. The end may run two seconds past the duration: with 10 seconds, 9.5 to 12 passes
    // and 9.5 to 12.1 is refused.
    const bool refused = std::isnan(s) || std::isnan(e) || std::isinf(e) || s < 0 || s > e || s < prevStart ||
                         e > durationSeconds + 2;
    if (refused) return fail(std::string(MsgCueOutOfRange));
    prevStart = s;
  }
  return {};
}

// Scans left to right and never looks again at inserted text, so a replacement that contains the
// search text cannot loop. Replacing "aa" by "b" in "aaa" matches at 0, continues at 2, finds
// nothing more and appends the rest, giving "ba".
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  // An empty search text would match at pos every time without moving it forward, and the loop
  // would never end.
  if (from.empty()) return std::string(s);
  std::string out;
  size_t pos = 0;
  while (true) {
    size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos));
    out.append(to);
    pos = hit + from.size();
  }
  // pos is at most the length of s, so substr cannot throw; after a match at the very end it
  // appends nothing.
  out.append(s.substr(pos));
  return out;
}

}  // namespace tavio::store
