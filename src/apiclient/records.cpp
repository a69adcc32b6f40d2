#include "apiclient/records.h"

#include "core/timefmt.h"

namespace tavio::apiclient {

namespace detail {
Result<std::optional<json::Fields>> objectFields(const Json& j, std::string_view what) {
  if (j.is_null()) return std::optional<json::Fields>();
  if (!j.is_object()) return fail(Error("json: cannot read " + std::string(what) + " from a non-object"));
  return std::optional<json::Fields>(json::Fields(j, json::Mode::Lenient, false));
}
}  // namespace detail

Status decode(const Json& j, Profile& out) {
  TAVIO_DECODE_FIELDS(j, "Profile");
  TRY_STATUS(f.get("user_id", out.user_id));
  TRY_STATUS(f.get("phone", out.phone));
  return {};
}

Status decode(const Json& j, LoginResult& out) {
  TAVIO_DECODE_FIELDS(j, "LoginResult");
  TRY_STATUS(f.get("token", out.token));
  if (const Json* p = f.find("profile")) TRY_STATUS(decode(*p, out.profile));
  return {};
}

Status decode(const Json& j, SMSResult& out) {
  TAVIO_DECODE_FIELDS(j, "SMSResult");
  TRY_STATUS(f.get("dev_code", out.dev_code));
  TRY_STATUS(f.get("notice", out.notice));
  TRY_STATUS(f.get("expires_in", out.expires_in));
  TRY_STATUS(f.get("resend_after", out.resend_after));
  return {};
}

Status decode(const Json& j, HotIdea& out) {
  TAVIO_DECODE_FIELDS(j, "HotIdea");
  TRY_STATUS(f.get("fit", out.fit));
  TRY_STATUS(f.get("reason", out.reason));
  TRY_STATUS(f.get("genre", out.genre));
  TRY_STATUS(f.get("title", out.title));
  TRY_STATUS(f.get("logline", out.logline));
  TRY_STATUS(f.get("hook", out.hook));
  TRY_STATUS(f.get("episodes", out.episodes));
  TRY_STATUS(f.get("tags", out.tags));
  return {};
}

Status decode(const Json& j, HotTopic& out) {
  TAVIO_DECODE_FIELDS(j, "HotTopic");
  TRY_STATUS(f.get("id", out.id));
  TRY_STATUS(f.get("word", out.word));
  TRY_STATUS(f.get("hot_value", out.hot_value));
  TRY_STATUS(f.get("position", out.position));
  TRY_STATUS(f.get("label", out.label));
  if (const Json* v = f.find("idea")) TRY_STATUS(decode(*v, out.idea));
  TRY_STATUS(f.get("cover_url", out.cover_url));
  return {};
}

Status decode(const Json& j, HotTopicList& out) {
  TAVIO_DECODE_FIELDS(j, "HotTopicList");
  TRY_STATUS(detail::decodeList(f.find("items"), out.items, "items"));
  std::optional<std::string> fetched;
  TRY_STATUS(f.get("fetched_at", fetched));
  if (fetched) {
    if (!timefmt::parseRFC3339(*fetched)) return fail(Error("json: \"fetched_at\" is not an RFC 3339 time"));
    out.fetched_at = fetched;
  }
  return {};
}

Status decode(const Json& j, DesktopCloudConfig& out) {
  TAVIO_DECODE_FIELDS(j, "DesktopCloudConfig");
  // A document without its schema or its body is no document: left at these
  // marks, it fails validDesktopCloudConfig instead of reading as an empty one.
  out.schema = 0;
  out.config = Json();
  TRY_STATUS(f.get("schema", out.schema));
  TRY_STATUS(f.get("revision", out.revision));
  if (const Json* c = f.find("config")) out.config = *c;
  TRY_STATUS(f.get("unchanged", out.unchanged));
  return {};
}

Json toJson(const Profile& p) {
  Json j = Json::object();
  j["user_id"] = p.user_id;
  j["phone"] = p.phone;
  return j;
}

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
  j["idea"] = toJson(t.idea);
  if (!t.cover_url.empty()) j["cover_url"] = t.cover_url;
  return j;
}

Json toJson(const DesktopCloudConfig& c) {
  Json j = Json::object();
  j["schema"] = c.schema;
  j["revision"] = c.revision;
  j["config"] = c.config;
  if (c.unchanged) j["unchanged"] = true;
  return j;
}

}  // namespace tavio::apiclient
