/*
 * Turns the three task payload structs into JSON text and back. Each encode has a decode that
 * names the same keys, and the decoders share decodeObject for parsing, the shape check and the
 * refusal of leftovers. A new field has to be added to both sides, since a key that only encode
 * knows would make its own output unreadable.
 */
#include "cloudvideo/video_payloads.h"

#include "core/json.h"

namespace tavio::cloudvideo {

namespace {

// Runs read over the fields of the object in text. A JSON null succeeds without calling read, so
// the caller's struct keeps its initial values, just as for "{}".
template <class Read>
Status decodeObject(std::string_view text, Read read) {
  TRY(Json value, json::parse(text));
  if (value.is_null()) return {};
  if (!value.is_object()) return fail("任务参数必须是 JSON 对象");
  json::Fields f(value, json::Mode::Strict, true);
  TRY_STATUS(read(f));
  // Must follow read: only after the known keys have been asked for can the remaining ones be told
  // apart as unknown.
  return f.finish();
}

}  // namespace

std::string encode(const imageVideoRequest& r) {
  Json j = Json::object();
  j["ImageID"] = r.ImageID;
  j["Prompt"] = r.Prompt;
  j["Ratio"] = r.Ratio;
  j["Duration"] = r.Duration;
  j["Demo"] = r.Demo;
  if (!r.Profile.empty()) j["Profile"] = r.Profile;
  if (!r.ShotID.empty()) j["ShotID"] = r.ShotID;
  // Zero and a missing key mean the same here. With FrameAt 0 and ShotDuration 2.5 only
  // "ShotDuration" is written, and decoding leaves FrameAt at its initial 0.
  if (r.FrameAt != 0) j["FrameAt"] = r.FrameAt;
  if (r.ShotDuration != 0) j["ShotDuration"] = r.ShotDuration;
  return json::encode(j);
}

Result<imageVideoRequest> decodeImageVideoRequest(std::string_view text) {
  imageVideoRequest r;
  TRY_STATUS(decodeObject(text, [&](json::Fields& f) -> Status {
    TRY_STATUS(f.get("ImageID", r.ImageID));
    TRY_STATUS(f.get("Prompt", r.Prompt));
    TRY_STATUS(f.get("Ratio", r.Ratio));
    TRY_STATUS(f.get("Duration", r.Duration));
    TRY_STATUS(f.get("Demo", r.Demo));
    TRY_STATUS(f.get("Profile", r.Profile));
    TRY_STATUS(f.get("ShotID", r.ShotID));
    TRY_STATUS(f.get("FrameAt", r.FrameAt));
    return f.get("ShotDuration", r.ShotDuration);
  }));
  return r;
}

std::string encode(const replacementRequest& r) {
  Json j = Json::object();
  j["category"] = r.category;
  j["source_id"] = r.source_id;
  j["image_id"] = r.image_id;
  j["target"] = r.target;
  j["start"] = r.start;
  j["end"] = r.end;
  return json::encode(j);
}

Result<replacementRequest> decodeReplacementRequest(std::string_view text) {
  replacementRequest r;
  TRY_STATUS(decodeObject(text, [&](json::Fields& f) -> Status {
    TRY_STATUS(f.get("category", r.category));
    TRY_STATUS(f.get("source_id", r.source_id));
    TRY_STATUS(f.get("image_id", r.image_id));
    TRY_STATUS(f.get("target", r.target));
    TRY_STATUS(f.get("start", r.start));
    return f.get("end", r.end);
  }));
  return r;
}

std::string encode(const replacementUploads& u) {
  Json j = Json::object();
  // Either upload may be confirmed before the other, so a checkpoint can hold one number; the
  // missing one reads back as empty.
  if (!u.video_asset_no.empty()) j["video_asset_no"] = u.video_asset_no;
  if (!u.image_asset_no.empty()) j["image_asset_no"] = u.image_asset_no;
  return json::encode(j);
}

Result<replacementUploads> decodeReplacementUploads(std::string_view text) {
  replacementUploads u;
  TRY_STATUS(decodeObject(text, [&](json::Fields& f) -> Status {
    TRY_STATUS(f.get("video_asset_no", u.video_asset_no));
    return f.get("image_asset_no", u.image_asset_no);
  }));
  return u;
}

}  // namespace tavio::cloudvideo
