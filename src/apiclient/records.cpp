/*
 * Turns cloud answers from JSON into plain structs and structs back into JSON. Each decode
 * overload describes its struct once as a Record, a table of key names and member pointers, and
 * lets the table's read fill `out`. Two overloads add a step of their own: the topic list checks
 * its time after reading, and the cloud configuration resets two fields before reading. The toJson
 * overloads set their keys one by one, and some leave out a key whose value is empty or false.
 */
#include "apiclient/records.h"

#include "core/json_record.h"
#include "core/timefmt.h"

namespace tavio::apiclient {

namespace {
using json::field;
using json::list;
using json::Mode;
using json::Record;
}  // namespace

Status decode(const Json& j, Profile& out) {
  // A function-local static is built on the first call, once even when threads race, and then
  // reused. Member pointers name a place in the type rather than in one object, so the same table
  // serves every `out`.
  static const Record<Profile> record("Profile", Mode::Lenient,
                                      {field("user_id", &Profile::user_id), field("phone", &Profile::phone)});
  return record.read(j, out);
}

Status decode(const Json& j, LoginResult& out) {
  static const Record<LoginResult> record(
      "LoginResult", Mode::Lenient, {field("token", &LoginResult::token), json::record("profile", &LoginResult::profile)});
  return record.read(j, out);
}

Status decode(const Json& j, SMSResult& out) {
  // These four keys are also the ones toJson(SMSResult) writes, so a key renamed on one side only
  // would no longer read back.
  static const Record<SMSResult> record("SMSResult", Mode::Lenient,
                                        {
                                            field("dev_code", &SMSResult::dev_code),
                                            field("notice", &SMSResult::notice),
                                            field("expires_in", &SMSResult::expires_in),
                                            field("resend_after", &SMSResult::resend_after),
                                        });
  return record.read(j, out);
}

Status decode(const Json& j, HotIdea& out) {
  static const Record<HotIdea> record("HotIdea", Mode::Lenient,
                                      {
                                          field("fit", &HotIdea::fit),
                                          field("reason", &HotIdea::reason),
                                          field("genre", &HotIdea::genre),
                                          field("title", &HotIdea::title),
                                          field("logline", &HotIdea::logline),
                                          field("hook", &HotIdea::hook),
                                          field("episodes", &HotIdea::episodes),
                                          field("tags", &HotIdea::tags),
                                      });
  return record.read(j, out);
}

Status decode(const Json& j, HotTopic& out) {
  static const Record<HotTopic> record("HotTopic", Mode::Lenient,
                                       {
                                           field("id", &HotTopic::id),
                                           field("word", &HotTopic::word),
                                           field("hot_value", &HotTopic::hot_value),
                                           field("position", &HotTopic::position),
                                           field("label", &HotTopic::label),
                                           json::record("idea", &HotTopic::idea),
                                           field("cover_url", &HotTopic::cover_url),
                                       });
  return record.read(j, out);
}

Status decode(const Json& j, HotTopicList& out) {
  static const Record<HotTopicList> record(
      "HotTopicList", Mode::Lenient, {list("items", &HotTopicList::items), field("fetched_at", &HotTopicList::fetched_at)});
  // A failed read returns here, so the time check below runs only on a record that was read
  // without error.
  TRY_STATUS(record.read(j, out));
  // An empty optional skips the check, so a list without a time is accepted. A text that does not
  // parse, such as "yesterday", fails the whole decoding, however good the items are.
  if (out.fetched_at && !timefmt::parseRFC3339(*out.fetched_at)) {
    // Cleared before failing, so that a caller who looks at `out` in spite of the error finds no
    // time instead of an unusable one. The items stay as they were read.
    out.fetched_at.reset();
    return fail(Error("json: \"fetched_at\" is not an RFC 3339 time"));
  }
  return {};
}

Status decode(const Json& j, DesktopCloudConfig& out) {
  static const Record<DesktopCloudConfig> record("DesktopCloudConfig", Mode::Lenient,
                                                 {
                                                     field("schema", &DesktopCloudConfig::schema),
                                                     field("revision", &DesktopCloudConfig::revision),
                                                     field("config", &DesktopCloudConfig::config),
                                                     field("unchanged", &DesktopCloudConfig::unchanged),
                                                 });
  // A document without its schema or its body is no document: left at these
  // marks, it fails validDesktopCloudConfig instead of reading as an empty one.
  if (j.is_object()) {
    // This must come before the read, which then overwrites whatever the document does carry. The
    // struct's own defaults are schema 1 and an empty object, so {"revision": 7} would otherwise
    // pass for a schema 1 document; with the marks it ends with schema 0 and revision 7.
    out.schema = 0;
    out.config = Json();
  }
  return record.read(j, out);
}

Json toJson(const Profile& p) {
  Json j = Json::object();
  j["user_id"] = p.user_id;
  j["phone"] = p.phone;
  return j;
}

// The token of LoginResult has no counterpart in this type, so it does not reach the page by this
// way. An empty notice is still written, unlike the one in SMSResult.
Json toJson(const LoginResponse& r) {
  Json j = Json::object();
  j["profile"] = toJson(r.profile);
  j["notice"] = r.notice;
  return j;
}

Json toJson(const SMSResult& r) {
  Json j = Json::object();
  if (!r.dev_code.empty()) j["dev_code"] = r.dev_code;
  if (!r.notice.empty()) j["notice"] = r.notice;
  // Both numbers are written even at 0, so a reader can count on these keys while the two texts
  // above may be missing.
  j["expires_in"] = r.expires_in;
  j["resend_after"] = r.resend_after;
  return j;
}

Json toJson(const HotIdea& i) {
  Json j = Json::object();
  j["fit"] = i.fit;
  j["reason"] = i.reason;
  j["genre"] = i.genre;
  j["title"] = i.title;
  j["logline"] = i.logline;
  j["hook"] = i.hook;
  j["episodes"] = i.episodes;
  j["tags"] = i.tags;
  return j;
}

Json toJson(const HotTopic& t) {
  Json j = Json::object();
  j["id"] = t.id;
  j["word"] = t.word;
  j["hot_value"] = t.hot_value;
  j["position"] = t.position;
  j["label"] = t.label;
  // The nested overload leaves nothing out, so a topic whose idea was never filled still carries
  // an object, with `fit` false and empty texts.
  j["idea"] = toJson(t.idea);
  if (!t.cover_url.empty()) j["cover_url"] = t.cover_url;
  return j;
}

Json toJson(const DesktopCloudConfig& c) {
  Json j = Json::object();
  j["schema"] = c.schema;
  j["revision"] = c.revision;
  j["config"] = c.config;
  // A missing key leaves the default false when the text is decoded into a fresh struct. Schema
  // and config are written above without a condition, because decode treats their absence as an
  // incomplete document.
  if (c.unchanged) j["unchanged"] = true;
  return j;
}

}  // namespace tavio::apiclient
