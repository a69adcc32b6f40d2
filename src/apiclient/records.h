// Records of the cloud answers that this module reads: the account, the
// sign-in answers, the trending topics and the published client
// configuration. Decoding is lenient (unknown keys ignored, null leaves the
// zero value, a wrong type is an error); encoding gives the page's JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tavio::apiclient {

struct Profile {
  std::int64_t user_id = 0;
  std::string phone;
};

struct LoginResult {
  std::string token;
  Profile profile;
};

// The result of the bound sign-in methods.
struct LoginResponse {
  Profile profile;
  std::string notice;
};

struct SMSResult {
  std::string dev_code;  // only a development server sends the code itself
  std::string notice;
  std::int64_t expires_in = 0;
  std::int64_t resend_after = 0;
};

struct HotIdea {
  bool fit = false;
  std::string reason, genre, title, logline, hook;
  std::vector<std::string> episodes, tags;
};

struct HotTopic {
  std::string id;
  std::string word;
  std::int64_t hot_value = 0;
  int position = 0;
  int label = 0;
  HotIdea idea;
  std::string cover_url;
};

struct HotTopicList {
  std::vector<HotTopic> items;
  std::optional<std::string> fetched_at;  // RFC 3339, as the server sent it
};

// The published client configuration (also the cache file's content).
struct DesktopCloudConfig {
  int schema = 1;
  std::int64_t revision = 0;
  Json config = Json::object();  // the document itself
  bool unchanged = false;
};

Status decode(const Json& j, Profile& out);
Status decode(const Json& j, LoginResult& out);
Status decode(const Json& j, SMSResult& out);
Status decode(const Json& j, HotIdea& out);
Status decode(const Json& j, HotTopic& out);
Status decode(const Json& j, HotTopicList& out);
Status decode(const Json& j, DesktopCloudConfig& out);

Json toJson(const Profile& p);
Json toJson(const LoginResponse& r);
Json toJson(const SMSResult& r);  // dev_code and notice left out when empty
Json toJson(const HotIdea& i);
Json toJson(const HotTopic& t);   // cover_url left out when empty
Json toJson(const DesktopCloudConfig& c);  // unchanged left out when false

}  // namespace tavio::apiclient
