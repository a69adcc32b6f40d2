// The hot-drama document: everything a comic-drama project writes (its topic,
// the user's extra request, the series bible, the episodes with their scripts,
// shots, Doubao segments, clips and composed outputs, and the teaching record
// of course projects), kept as one JSON text per project in
// `hot_drama_documents`, with the small summary a list shows beside it. The
// repository only reads and writes whole documents; callers serialise their
// load-change-save themselves.
//
// Every item of the lists a page edits (characters, outline rows, shots,
// segments) is known by its id: an item gets one when it is first saved, and
// an item stored without one gets it when the document is first read, stored
// at once, so that every reader sees the same ids.
//
//   store::HotDramaRepo repo(db);
//   TRY(auto doc, repo.Document(projectID));     // a missing row reads as an empty document
//   doc.request = "节奏快一点";
//   TRY_STATUS(repo.SaveDocument(projectID, doc));
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "store/db.h"

namespace tavio::store {

struct HotDramaTopic {
  std::string id;  // cloud hot-topic id; empty for the user's own subject
  std::string word;
  std::int64_t hot_value = 0;
  std::string genre, title, logline, hook;
  std::vector<std::string> episodes;
  std::vector<std::string> tags;
};

struct HotDramaCharacter {
  std::string name, role, look, personality;
  std::string id;
};

struct HotDramaOutline {
  std::string title, summary, hook;
  std::string id;
};

struct HotDramaSeries {
  std::string title, genre, logline, world, style;
  std::vector<HotDramaCharacter> characters;
  std::vector<HotDramaOutline> outline;
};

struct HotDramaShot {
  std::string id;
  int duration_seconds = 0;
  std::string scene;
  std::string line;
  std::string prompt;
  std::string image_prompt, video_prompt;
  std::string clip_asset_id;
  std::string clip_source;  // "local" or "doubao"
};

struct HotDramaSegment {
  std::string id;
  std::vector<std::string> shot_ids;
  int duration_seconds = 0;
  std::string prompt;
  std::string clip_asset_id;
  std::string clip_source;
};

struct HotDramaEpisode {
  int number = 0;
  std::string title;
  std::string script;
  std::vector<HotDramaShot> shots;
  std::vector<HotDramaSegment> segments;
  std::string output;      // storage-relative path in the project's exports folder
  std::string output_key;  // the composition key of that output
};

struct HotDramaTeachingImage {
  std::string asset_id, task_no;
};

struct HotDramaTeachingAsset {
  std::vector<std::string> reference_ids;
  std::vector<HotDramaTeachingImage> images;
};

struct HotDramaTeaching {
  int stage = 0;
  bool example = false;
  HotDramaTeachingAsset character;
  HotDramaTeachingAsset scene;
  std::vector<std::string> materials;
  std::string decisions;
};

struct HotDramaDocument {
  HotDramaTopic topic;
  std::string request;
  std::optional<HotDramaSeries> series;
  std::vector<HotDramaEpisode> episodes;
  std::optional<timefmt::TimePoint> written_at;
  std::optional<HotDramaTeaching> teaching;
};

// JSON in record order; empty optional keys are left out as the document
// format says (the series and character/outline keys are always written).
Json toJson(const HotDramaTopic& v);
Json toJson(const HotDramaCharacter& v);
Json toJson(const HotDramaOutline& v);
Json toJson(const HotDramaSeries& v);
Json toJson(const HotDramaShot& v);
Json toJson(const HotDramaSegment& v);
Json toJson(const HotDramaEpisode& v);
Json toJson(const HotDramaTeachingAsset& v);
Json toJson(const HotDramaTeaching& v);
Json toJson(const HotDramaDocument& v);

// Lenient readers: unknown keys ignored, null leaves the value as it is, and
// a value of the wrong type (a quoted or fractional number for an integer)
// refuses the whole value.
Status decode(const Json& j, HotDramaTopic& out);
Status decode(const Json& j, HotDramaCharacter& out);
Status decode(const Json& j, HotDramaOutline& out);
Status decode(const Json& j, HotDramaSeries& out);
Status decode(const Json& j, HotDramaShot& out);
Status decode(const Json& j, HotDramaSegment& out);
Status decode(const Json& j, HotDramaEpisode& out);
Status decode(const Json& j, HotDramaTeachingImage& out);
Status decode(const Json& j, HotDramaTeachingAsset& out);
Status decode(const Json& j, HotDramaTeaching& out);
Status decode(const Json& j, HotDramaDocument& out);

// Reads a list of records; null leaves `out` as it is.
template <class T>
Status decodeRecords(const Json* v, std::vector<T>& out, std::string_view key) {
  if (!v || v->is_null()) return {};
  if (!v->is_array()) return fail(Error("json: cannot read \"" + std::string(key) + "\" as a list", json::ErrType));
  std::vector<T> tmp;
  tmp.reserve(v->size());
  for (const auto& e : *v) {
    T item{};
    TRY_STATUS(decode(e, item));
    tmp.push_back(std::move(item));
  }
  out = std::move(tmp);
  return {};
}

// A document from its stored text: trailing data refused, a missing or null
// episode list read as an empty one.
Result<HotDramaDocument> parseHotDramaDocument(std::string_view text);

// Gives each character, outline row, shot and segment without a usable id
// (empty, over 64 bytes, other than letters, digits and "_.:-", or taken by
// an earlier item of its list) a new one; true when one was given.
bool giveItemIDs(HotDramaDocument& doc);

// What a list of the projects shows of a document: the teaching stage (0
// for none) and whether the project is the built-in example. The store
// keeps it beside each document, written with it.
struct HotDramaSummary {
  int teaching_stage = 0;
  bool example = false;
  bool operator==(const HotDramaSummary&) const = default;
};

HotDramaSummary summaryOf(const HotDramaDocument& doc);

class HotDramaRepo {
 public:
  explicit HotDramaRepo(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  // The project's document; a project without a row reads as an empty
  // document (empty topic, no episodes) and no error. Items stored without
  // an id are given one and the document is stored again at once, unless
  // another writer changed it since it was read (then it is read again).
  Result<HotDramaDocument> Document(std::string_view projectID) const;
  // Replaces the project's whole document in one statement (the project row
  // must exist); items without an id are given one first, in doc.
  Status SaveDocument(std::string_view projectID, HotDramaDocument& doc) const;
  // The summary of every stored document, by project id, read without the
  // documents; a project without one has none stored.
  Result<std::map<std::string, HotDramaSummary, std::less<>>> Summaries() const;

 private:
  std::shared_ptr<DB> db_;
};

inline HotDramaRepo NewHotDramaRepo(std::shared_ptr<DB> db) { return HotDramaRepo(std::move(db)); }

}  // namespace tavio::store
