/*
 * Converts hot-drama documents between structs and JSON text and keeps them in the database, each
 * with a small summary row. The toJson overloads nest from the document down to its shots and
 * segments, and the decode overloads read the same keys back, so a field added to a struct needs a
 * line on both sides to survive a save. Document and SaveDocument both run giveItemIDs, so the
 * caller's copy and the stored text agree on item ids. Document may write although it is const: it
 * stores new ids only if the row still holds the text it read. SaveDocument replaces the row
 * without such a check, together with the summary in one transaction.
 */
#include "store/hot_drama_repo.h"

#include <atomic>
#include <cctype>
#include <chrono>
#include <map>
#include <set>

#include "core/id.h"

namespace tavio::store {

namespace {

// An empty string leaves the key out altogether, so the stored text does not tell "empty" from
// "never set".
void putText(Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}

void putList(Json& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

template <class T>
Json records(const std::vector<T>& v) {
  // Starting from an explicit array makes an empty vector come out as [] and not as null, which
  // decodeRecords would take as "leave the list alone".
  Json a = Json::array();
  for (const auto& e : v) a.push_back(toJson(e));
  return a;
}

// The fields of an object; nullopt for null (the record stays as it is).
Result<std::optional<json::Fields>> fieldsOf(const Json& j, std::string_view what) {
  // Three outcomes: null succeeds without fields, any other non-object is a type error, and an
  // object gives its fields. TAVIO_FIELDS relies on the first being a success.
  if (j.is_null()) return std::optional<json::Fields>();
  if (!j.is_object()) return fail(Error("json: cannot read " + std::string(what) + " as an object", json::ErrType));
  return std::optional<json::Fields>(json::Fields(j, json::Mode::Lenient, false));
}

// Opens a decode function: it declares var as the fields of j, and returns from the enclosing
// function on an error or, with success and out untouched, on null. var refers into the local
// var##_opt, so it is valid until that function ends. It expands to several statements and cannot
// serve as the body of an unbraced if.
#define TAVIO_FIELDS(var, j, what)         \
  TRY(auto var##_opt, fieldsOf(j, what));  \
  if (!var##_opt) return {};               \
  json::Fields& var = *var##_opt

}  // namespace

Json toJson(const HotDramaTopic& v) {
  Json j = json::object();
  putText(j, "id", v.id);
  j["word"] = v.word;
  // Fields are written straight into out, so when a later key fails the earlier ones have already
  // changed. parseHotDramaDocument hides this by dropping its whole local document on an error.
  if (v.hot_value != 0) j["hot_value"] = v.hot_value;
  putText(j, "genre", v.genre);
  putText(j, "title", v.title);
  putText(j, "logline", v.logline);
  putText(j, "hook", v.hook);
  putList(j, "episodes", v.episodes);
  putList(j, "tags", v.tags);
  return j;
}

// The braced list of key/value pairs builds an object, with all five keys present even when their
// strings are empty.
Json toJson(const HotDramaCharacter& v) {
  return Json{{"id", v.id}, {"name", v.name}, {"role", v.role}, {"look", v.look}, {"personality", v.personality}};
}

Json toJson(const HotDramaOutline& v) {
  return Json{{"id", v.id}, {"title", v.title}, {"summary", v.summary}, {"hook", v.hook}};
}

Json toJson(const HotDramaSeries& v) {
  Json j = json::object();
  j["title"] = v.title;
  j["genre"] = v.genre;
  j["logline"] = v.logline;
  j["world"] = v.world;
  j["style"] = v.style;
  j["characters"] = records(v.characters);
  j["outline"] = records(v.outline);
  return j;
}

Json toJson(const HotDramaShot& v) {
  Json j = json::object();
  j["id"] = v.id;
  j["duration_seconds"] = v.duration_seconds;
  j["scene"] = v.scene;
  putText(j, "line", v.line);
  putText(j, "prompt", v.prompt);
  putText(j, "image_prompt", v.image_prompt);
  putText(j, "video_prompt", v.video_prompt);
  putText(j, "clip_asset_id", v.clip_asset_id);
  putText(j, "clip_source", v.clip_source);
  return j;
}

// shot_ids is written even when empty, as [], unlike the lists that go through putList.
Json toJson(const HotDramaSegment& v) {
  Json j = json::object();
  j["id"] = v.id;
  j["shot_ids"] = v.shot_ids;
  j["duration_seconds"] = v.duration_seconds;
  j["prompt"] = v.prompt;
  putText(j, "clip_asset_id", v.clip_asset_id);
  putText(j, "clip_source", v.clip_source);
  return j;
}

// Empty shots and segments are left out here, while the document's own episodes list is written
// even when empty.
Json toJson(const HotDramaEpisode& v) {
  Json j = json::object();
  j["number"] = v.number;
  j["title"] = v.title;
  j["script"] = v.script;
  if (!v.shots.empty()) j["shots"] = records(v.shots);
  if (!v.segments.empty()) j["segments"] = records(v.segments);
  putText(j, "output", v.output);
  putText(j, "output_key", v.output_key);
  return j;
}

Json toJson(const HotDramaTeachingAsset& v) {
  Json j = json::object();
  putList(j, "reference_ids", v.reference_ids);
  if (!v.images.empty()) {
    Json a = Json::array();
    for (const auto& i : v.images) a.push_back(Json{{"asset_id", i.asset_id}, {"task_no", i.task_no}});
    j["images"] = std::move(a);
  }
  return j;
}

// example appears only when true; a missing key reads back as the struct's default, false.
// character and scene are always written, as {} when they hold nothing.
Json toJson(const HotDramaTeaching& v) {
  Json j = json::object();
  j["stage"] = v.stage;
  if (v.example) j["example"] = true;
  j["character"] = toJson(v.character);
  j["scene"] = toJson(v.scene);
  putList(j, "materials", v.materials);
  putText(j, "decisions", v.decisions);
  return j;
}

Json toJson(const HotDramaDocument& v) {
  Json j = json::object();
  j["topic"] = toJson(v.topic);
  putText(j, "request", v.request);
  if (v.series) j["series"] = toJson(*v.series);
  j["episodes"] = records(v.episodes);
  if (v.written_at) j["written_at"] = timefmt::rfc3339(*v.written_at);
  if (v.teaching) j["teaching"] = toJson(*v.teaching);
  return j;
}

Status decode(const Json& j, HotDramaTopic& out) {
  TAVIO_FIELDS(f, j, "topic");
  TRY_STATUS(f.get("id", out.id));
  TRY_STATUS(f.get("word", out.word));
  TRY_STATUS(f.get("hot_value", out.hot_value));
  TRY_STATUS(f.get("genre", out.genre));
  TRY_STATUS(f.get("title", out.title));
  TRY_STATUS(f.get("logline", out.logline));
  TRY_STATUS(f.get("hook", out.hook));
  TRY_STATUS(f.get("episodes", out.episodes));
  TRY_STATUS(f.get("tags", out.tags));
  return {};
}

Status decode(const Json& j, HotDramaCharacter& out) {
  TAVIO_FIELDS(f, j, "character");
  TRY_STATUS(f.get("id", out.id));
  TRY_STATUS(f.get("name", out.name));
  TRY_STATUS(f.get("role", out.role));
  TRY_STATUS(f.get("look", out.look));
  TRY_STATUS(f.get("personality", out.personality));
  return {};
}

Status decode(const Json& j, HotDramaOutline& out) {
  TAVIO_FIELDS(f, j, "outline");
  TRY_STATUS(f.get("id", out.id));
  TRY_STATUS(f.get("title", out.title));
  TRY_STATUS(f.get("summary", out.summary));
  TRY_STATUS(f.get("hook", out.hook));
  return {};
}

// The two lists are replaced as a whole, not merged: decodeRecords fills a temporary vector and
// moves it into place only once all its items have been read. A null inside a list still yields an
// item, with default values.
Status decode(const Json& j, HotDramaSeries& out) {
  TAVIO_FIELDS(f, j, "series");
  TRY_STATUS(f.get("title", out.title));
  TRY_STATUS(f.get("genre", out.genre));
  TRY_STATUS(f.get("logline", out.logline));
  TRY_STATUS(f.get("world", out.world));
  TRY_STATUS(f.get("style", out.style));
  TRY_STATUS(decodeRecords(f.find("characters"), out.characters, "characters"));
  TRY_STATUS(decodeRecords(f.find("outline"), out.outline, "outline"));
  return {};
}

Status decode(const Json& j, HotDramaShot& out) {
  TAVIO_FIELDS(f, j, "shot");
  TRY_STATUS(f.get("id", out.id));
  TRY_STATUS(f.get("duration_seconds", out.duration_seconds));
  TRY_STATUS(f.get("scene", out.scene));
  TRY_STATUS(f.get("line", out.line));
  TRY_STATUS(f.get("prompt", out.prompt));
  TRY_STATUS(f.get("image_prompt", out.image_prompt));
  TRY_STATUS(f.get("video_prompt", out.video_prompt));
  TRY_STATUS(f.get("clip_asset_id", out.clip_asset_id));
  TRY_STATUS(f.get("clip_source", out.clip_source));
  return {};
}

Status decode(const Json& j, HotDramaSegment& out) {
  TAVIO_FIELDS(f, j, "segment");
  TRY_STATUS(f.get("id", out.id));
  TRY_STATUS(f.get("shot_ids", out.shot_ids));
  TRY_STATUS(f.get("duration_seconds", out.duration_seconds));
  TRY_STATUS(f.get("prompt", out.prompt));
  TRY_STATUS(f.get("clip_asset_id", out.clip_asset_id));
  TRY_STATUS(f.get("clip_source", out.clip_source));
  return {};
}

Status decode(const Json& j, HotDramaEpisode& out) {
  TAVIO_FIELDS(f, j, "episode");
  TRY_STATUS(f.get("number", out.number));
  TRY_STATUS(f.get("title", out.title));
  TRY_STATUS(f.get("script", out.script));
  TRY_STATUS(decodeRecords(f.find("shots"), out.shots, "shots"));
  TRY_STATUS(decodeRecords(f.find("segments"), out.segments, "segments"));
  TRY_STATUS(f.get("output", out.output));
  TRY_STATUS(f.get("output_key", out.output_key));
  return {};
}

Status decode(const Json& j, HotDramaTeachingImage& out) {
  TAVIO_FIELDS(f, j, "image");
  TRY_STATUS(f.get("asset_id", out.asset_id));
  TRY_STATUS(f.get("task_no", out.task_no));
  return {};
}

Status decode(const Json& j, HotDramaTeachingAsset& out) {
  TAVIO_FIELDS(f, j, "teaching asset");
  TRY_STATUS(f.get("reference_ids", out.reference_ids));
  TRY_STATUS(decodeRecords(f.find("images"), out.images, "images"));
  return {};
}

// character and scene need no null test here, since their decode already treats null as "no
// change".
Status decode(const Json& j, HotDramaTeaching& out) {
  TAVIO_FIELDS(f, j, "teaching");
  TRY_STATUS(f.get("stage", out.stage));
  TRY_STATUS(f.get("example", out.example));
  if (const Json* v = f.find("character")) TRY_STATUS(decode(*v, out.character));
  if (const Json* v = f.find("scene")) TRY_STATUS(decode(*v, out.scene));
  TRY_STATUS(f.get("materials", out.materials));
  TRY_STATUS(f.get("decisions", out.decisions));
  return {};
}

Status decode(const Json& j, HotDramaDocument& out) {
  TAVIO_FIELDS(f, j, "document");
  if (const Json* v = f.find("topic")) TRY_STATUS(decode(*v, out.topic));
  TRY_STATUS(f.get("request", out.request));
  // Null has to be caught before decoding: decode accepts null, so without the test a null series
  // would turn into a present but empty one. Decoding into a copy leaves out.series as it was if a
  // field fails. teaching below follows the same pattern.
  if (const Json* v = f.find("series"); v && !v->is_null()) {
    HotDramaSeries s = out.series.value_or(HotDramaSeries{});
    TRY_STATUS(decode(*v, s));
    out.series = std::move(s);
  }
  TRY_STATUS(decodeRecords(f.find("episodes"), out.episodes, "episodes"));
  // A value that is not a string and a string that is not an RFC 3339 time give the same type
  // error; either refuses the whole document.
  if (const Json* v = f.find("written_at"); v && !v->is_null()) {
    if (!v->is_string()) return fail(Error("json: cannot read \"written_at\" as a time", json::ErrType));
    auto t = timefmt::parseRFC3339(v->get<std::string>());
    if (!t) return fail(Error("json: cannot read \"written_at\" as a time", json::ErrType));
    out.written_at = *t;
  }
  if (const Json* v = f.find("teaching"); v && !v->is_null()) {
    HotDramaTeaching t = out.teaching.value_or(HotDramaTeaching{});
    TRY_STATUS(decode(*v, t));
    out.teaching = std::move(t);
  }
  return {};
}

// Decoding starts from a default document, so keys left out by toJson end up with the defaults of
// the structs.
Result<HotDramaDocument> parseHotDramaDocument(std::string_view text) {
  TRY(Json j, json::parse(text));
  HotDramaDocument doc;
  TRY_STATUS(decode(j, doc));
  return doc;
}

namespace {

// The length limit counts bytes. The loop variable is unsigned char because std::isalnum is
// undefined for negative values, which a plain char can give for non-ASCII bytes.
bool usableID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (unsigned char c : id)
    if (!(std::isalnum(c) || c == '_' || c == '-' || c == '.' || c == ':')) return false;
  return true;
}

// Falls back to clock and counter when NewID returns nothing. The counter is shared by all
// threads, so two ids made in the same nanosecond still differ, as in char_1700000000000000000_1
// and char_1700000000000000000_2. With the prefixes used here the result stays under the 64 bytes
// usableID allows.
std::string itemID(std::string_view prefix) {
  std::string id = NewID(prefix);
  if (id.empty()) {
    static std::atomic<unsigned> n{0};
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
    id = std::string(prefix) + "_" + std::to_string(ns.count()) + "_" + std::to_string(++n);
  }
  return id;
}

// Gives the items without a usable id of their own a new one; answers
// whether one was given. renamed (when given) takes each unusable id that
// was replaced, with its new id.
template <class T>
bool giveIDs(std::vector<T>& items, std::string_view prefix, std::map<std::string, std::string>* renamed = nullptr) {
  std::set<std::string, std::less<>> seen;
  bool given = false;
  for (auto& x : items) {
    // The first holder of a repeated id keeps it and later ones are given new ids: "s1", "s1"
    // becomes "s1" and a new id. Only unusable, non-empty ids go into renamed; a repeated usable
    // id does not, because references to "s1" still mean the first item. If two items share one
    // unusable id, emplace keeps the first replacement, so references again follow the first.
    if (!usableID(x.id) || seen.contains(x.id)) {
      std::string id = itemID(prefix);
      if (renamed && !x.id.empty() && !usableID(x.id)) renamed->emplace(x.id, id);
      x.id = std::move(id);
      given = true;
    }
    seen.insert(x.id);
  }
  return given;
}

// Reading gives up after this many rounds of other writers changing the
// document between its read and the store of its new ids.
constexpr int kIDRounds = 8;

}  // namespace

// Uses |= so that each list is handled even after an earlier one has changed; || would skip the
// rest. Ids need to be distinct only within one list, and the rename map is rebuilt per episode,
// so a segment can only follow shots of its own episode. Rewritten shot_ids need no flag of their
// own, as a rename implies that a shot was given an id.
bool giveItemIDs(HotDramaDocument& doc) {
  bool given = false;
  if (doc.series) {
    given |= giveIDs(doc.series->characters, "char");
    given |= giveIDs(doc.series->outline, "outline");
  }
  for (auto& ep : doc.episodes) {
    // A segment names its shots by id: it follows a shot given a new one.
    std::map<std::string, std::string> renamed;
    given |= giveIDs(ep.shots, "shot", &renamed);
    for (auto& seg : ep.segments)
      for (auto& id : seg.shot_ids)
        if (auto it = renamed.find(id); it != renamed.end()) id = it->second;
    given |= giveIDs(ep.segments, "shot");
  }
  return given;
}

// When ids were missing, the update compares the column with the exact text that was read, not
// with a re-encoded document, which could differ in spacing or left-out keys. No changed row means
// that another writer stored other text or the row is gone; the next round then reads the new text
// or returns an empty document. The summary row needs no update, since new ids touch neither stage
// nor example.
Result<HotDramaDocument> HotDramaRepo::Document(std::string_view projectID) const {
  for (int round = 0; round < kIDRounds; ++round) {
    auto text = db_->queryText("SELECT document_json FROM hot_drama_documents WHERE project_id=?", {projectID});
    if (!text) {
      if (is(text.error(), ErrNoRows)) return HotDramaDocument{};
      return fail(text.error());
    }
    TRY(HotDramaDocument doc, parseHotDramaDocument(*text));
    if (!giveItemIDs(doc)) return doc;
    // Stored at once, as read: a document another writer changed meanwhile is read again.
    TRY(auto r, db_->exec("UPDATE hot_drama_documents SET document_json=? WHERE project_id=? AND document_json=?",
                          {json::encode(toJson(doc)), projectID, *text}));
    if (r.changes > 0) return doc;
  }
  // Reached only when all kIDRounds rounds lost against another writer; the ids made in those
  // rounds are discarded.
  return fail("读取项目内容失败，请重试");
}

// A document without a teaching record gives stage 0 and false, the same as a record holding those
// values.
HotDramaSummary summaryOf(const HotDramaDocument& doc) {
  if (!doc.teaching) return {};
  return {doc.teaching->stage, doc.teaching->example};
}

// Ids are given before encoding so that the text contains them, and they stay in the caller's doc
// even if a later step fails. Commit is reached only after both upserts succeed, which keeps
// document and summary in step. The summary upsert compares with IS NOT because that also treats
// NULL against a value as a difference, where <> would yield NULL and skip the update.
Status HotDramaRepo::SaveDocument(std::string_view projectID, HotDramaDocument& doc) const {
  giveItemIDs(doc);
  std::string text = json::encode(toJson(doc));
  HotDramaSummary sum = summaryOf(doc);
  TRY(Tx tx, db_->begin());
  TRY_STATUS(tx.exec(
      "INSERT INTO hot_drama_documents(project_id,document_json) VALUES(?,?) "
      "ON CONFLICT(project_id) DO UPDATE SET document_json=excluded.document_json",
      {projectID, text}));
  // The summary row is written only when it changes (most saves leave it).
  TRY_STATUS(tx.exec(
      "INSERT INTO hot_drama_summaries(project_id,teaching_stage,teaching_example) VALUES(?,?,?) "
      "ON CONFLICT(project_id) DO UPDATE SET teaching_stage=excluded.teaching_stage, "
      "teaching_example=excluded.teaching_example "
      "WHERE teaching_stage IS NOT excluded.teaching_stage OR teaching_example IS NOT excluded.teaching_example",
      {projectID, sum.teaching_stage, sum.example}));
  return tx.commit();
}

Result<std::map<std::string, HotDramaSummary, std::less<>>> HotDramaRepo::Summaries() const {
  std::map<std::string, HotDramaSummary, std::less<>> out;
  TRY_STATUS(db_->query("SELECT project_id, teaching_stage, teaching_example FROM hot_drama_summaries", {},
                        [&](const Row& r) -> Status {
                          // Column numbers follow the order of the SELECT; any non-zero
                          // teaching_example counts as true.
                          out.emplace(r.text(0), HotDramaSummary{static_cast<int>(r.int64(1)), r.int64(2) != 0});
                          return {};
                        }));
  return out;
}

}  // namespace tavio::store
