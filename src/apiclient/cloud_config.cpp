// The published client configuration: fetching it for the signed-in user,
// its per-server, per-user cache file, and its module switches and field
// rules applied to project settings.
#include <algorithm>

#include "apiclient/cloud.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/format.h"
#include "core/utf8.h"

namespace tavio::apiclient {

namespace {

// Unpadded base64url.
std::optional<std::string> rawURLDecode(std::string_view s) {
  // One leftover character carries 6 bits, less than a byte, so such a length cannot be valid.
  // With it excluded, the padding below adds at most two signs: 6 characters get two, 7 get one.
  if (s.size() % 4 == 1) return std::nullopt;
  std::string std;
  std.reserve(s.size() + 3);
  // Translates to the standard alphabet. Anything else is refused, including '=', since the input
  // must be unpadded.
  for (char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) std += c;
    else if (c == '-') std += '+';
    else if (c == '_') std += '/';
    else return std::nullopt;
  }
  while (std.size() % 4 != 0) std += '=';
  return crypto::base64Decode(std);
}

// View names on the left, the keys of the document's "modules" object on the right.
const std::pair<std::string_view, std::string_view> kModuleTable[] = {
    {"hot-drama", "HOT_DRAMA"},         {"viral-drama", "VIRAL_DRAMA"},   {"img-to-video", "IMAGE_TO_VIDEO"},
    {"long-video", "LONG_VIDEO"},       {"video-clone", "VIDEO_CLONE"},   {"char-replace", "CHAR_REPLACE"},
    {"prod-replace", "PROD_REPLACE"},   {"batch-publish", "BATCH_PUBLISH"}, {"accounts", "ACCOUNTS"},
    {"mine", "MINE"},
};

// A null rule restricts nothing, and a null member counts as absent. A member of the wrong type
// fails the whole rule.
Result<CloudFieldRule> decodeRule(const Json& j) {
  CloudFieldRule r;
  if (j.is_null()) return r;
  if (!j.is_object()) return fail(Error("field rule is not an object"));
  if (auto it = j.find("default"); it != j.end() && !it->is_null()) r.defaultValue = *it;
  if (auto it = j.find("fixed"); it != j.end() && !it->is_null()) r.fixed = *it;
  if (auto it = j.find("options"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail(Error("options is not a list"));
    r.options.assign(it->begin(), it->end());
  }
  // Both bounds share one body; each pair joins a JSON key to the field it fills.
  for (auto [key, target] : {std::pair{"min", &r.min}, std::pair{"max", &r.max}}) {
    if (auto it = j.find(key); it != j.end() && !it->is_null()) {
      if (!it->is_number()) return fail(Error("range bound is not a number"));
      *target = it->get<double>();
    }
  }
  return r;
}

}  // namespace

// Null and missing sections give an empty document, while one value of the wrong type rejects
// everything, modules and fields alike. Callers in this file then act as if nothing had been
// published.
std::optional<CloudDocument> decodeCloudDocument(const Json& config) {
  CloudDocument doc;
  if (config.is_null()) return doc;
  if (!config.is_object()) return std::nullopt;
  if (auto it = config.find("modules"); it != config.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (auto m = it->begin(); m != it->end(); ++m) {
      // A null switch reads as off, unlike a missing one, which leaves the module on.
      if (m->is_null()) {
        doc.modules[m.key()] = false;
        continue;
      }
      if (!m->is_boolean()) return std::nullopt;
      doc.modules[m.key()] = m->get<bool>();
    }
  }
  if (auto it = config.find("fields"); it != config.end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    for (auto scope = it->begin(); scope != it->end(); ++scope) {
      CloudFieldRules rules;
      if (!scope->is_null()) {
        if (!scope->is_object()) return std::nullopt;
        for (auto rule = scope->begin(); rule != scope->end(); ++rule) {
          auto r = decodeRule(*rule);
          if (!r) return std::nullopt;
          rules[rule.key()] = std::move(*r);
        }
      }
      doc.fields[scope.key()] = std::move(rules);
    }
  }
  return doc;
}

// Applied to the cached copy and to the server's answer alike. Revision 0 is accepted.
bool validDesktopCloudConfig(const DesktopCloudConfig& c) {
  return c.schema == 1 && c.revision >= 0 && c.config.is_object() && json::encode(c.config).size() <= kMaxResponseBytes;
}

void saveCloudConfig(const std::filesystem::path& path, const DesktopCloudConfig& c) {
  files::AtomicOptions opt;
  // Losing this file is harmless, since RefreshCloudConfig then starts from the default document,
  // so the write does not wait for the disk.
  opt.fsync = false;
  opt.tempPattern = ".cloud-config-*";
  (void)files::writeAtomic(path, json::encode(toJson(c)), opt);
}

// Needs exactly two dots: in "aa.bb.cc" they sit at 2 and 5, and the middle part is "bb". Bad
// encoding, bad JSON, a missing id and an id of zero or less all give 0.
std::int64_t tokenUserID(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return 0;
  auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return 0;
  auto payload = rawURLDecode(token.substr(first + 1, second - first - 1));
  if (!payload) return 0;
  auto parsed = json::parse(*payload);
  if (!parsed || !parsed->is_object()) return 0;
  json::Fields f(*parsed, json::Mode::Lenient, false);
  std::int64_t id = 0;
  if (!f.get("user_id", id)) return 0;
  return id > 0 ? id : 0;
}

std::string_view cloudModuleKey(std::string_view view) {
  for (const auto& [v, key] : kModuleTable)
    if (v == view) return key;
  return "";
}

bool cloudValueAllowed(const Json& value, const CloudFieldRule& rule) {
  // Null, lists and objects are refused even when the rule sets no limits.
  if (!(value.is_boolean() || value.is_number() || value.is_string())) return false;
  if (!rule.options.empty()) {
    bool found = std::any_of(rule.options.begin(), rule.options.end(), [&](const Json& o) {
      // Numbers compare as doubles, so 5 matches 5.0, but the string "5" does not match the number
      // 5.
      if (value.is_number() && o.is_number()) return value.get<double>() == o.get<double>();
      if (value.is_string() && o.is_string()) return value.get<std::string>() == o.get<std::string>();
      if (value.is_boolean() && o.is_boolean()) return value.get<bool>() == o.get<bool>();
      return false;
    });
    if (!found) return false;
  }
  // The range applies on top of the options and includes its ends: with min 1 and max 10, 10
  // passes and 10.5 fails. A missing bound leaves that side open.
  if (value.is_number()) {
    double v = value.get<double>();
    if (rule.min && v < *rule.min) return false;
    if (rule.max && v > *rule.max) return false;
  }
  return true;
}

std::filesystem::path Cloud::cloudCacheFile(std::string_view token) const {
  std::function<std::optional<std::string>()> server;
  std::function<std::filesystem::path()> dir;
  {
    std::lock_guard lk(setupMu_);
    server = hooks_.serverURL;
    dir = hooks_.configDir;
  }
  // An empty path means "no cache": RefreshCloudConfig then neither reads nor writes a file.
  if (!server || !dir) return {};
  auto address = server();
  if (!address) return {};
  std::int64_t uid = tokenUserID(token);
  if (uid <= 0) return {};
  // The zero byte keeps the two parts apart; without it, an address ending in 1 with user 23 would
  // hash like one ending in 12 with user 3.
  std::string digest = crypto::sha256(*address + '\0' + std::to_string(uid));
  // Twelve bytes of the digest become 24 hex digits in the name.
  return dir() / format("cloud-config-%s.json", crypto::hex(digest.substr(0, 12)));
}

Result<DesktopCloudConfig> Cloud::RefreshCloudConfig() {
  const DesktopCloudConfig fallback;
  // Read once, so the cache name, the request and the final check all refer to the same session.
  std::string tok = token();
  if (tok.empty()) return fallback;
  TRY(auto c, api());
  std::filesystem::path cache = cloudCacheFile(tok);
  DesktopCloudConfig current = fallback;
  if (!cache.empty()) {
    // A file that is missing, unreadable or invalid leaves the default document in place, and the
    // request below carries its revision instead.
    if (auto bytes = files::readFile(cache, kMaxResponseBytes)) {
      DesktopCloudConfig cached;
      auto parsed = json::parse(*bytes);
      if (parsed && decode(*parsed, cached) && validDesktopCloudConfig(cached)) {
        // The flag describes a server answer, so a value stored in the file must not carry over.
        cached.unchanged = false;
        current = std::move(cached);
      }
    }
  }
  DesktopCloudConfig answer;
  auto st = c->DoJSON(context(), "GET", format("api/v1/client/config?revision=%d", current.revision), tok, nullptr,
                      into(answer));
  // A failed request, an "unchanged" answer or an invalid document keeps the current copy, and the
  // caller sees no error.
  if (st && !answer.unchanged && validDesktopCloudConfig(answer)) {
    current = std::move(answer);
    if (!cache.empty()) saveCloudConfig(cache, current);
  }
  std::unique_lock lk(cloudConfigMu_);
  // The user may have signed out or changed during the request; the old user's document must not
  // be kept for the new session. token() takes setupMu_ while cloudConfigMu_ is held, so code
  // holding setupMu_ must not lock cloudConfigMu_.
  if (token() != tok) return fallback;
  cloudConfig_ = current;
  cloudConfigToken_ = tok;
  return current;
}

std::optional<DesktopCloudConfig> Cloud::keptCloudConfig() const {
  std::shared_lock lk(cloudConfigMu_);
  return cloudConfig_;
}

std::optional<CloudFieldRules> Cloud::cloudFields(std::string_view scope) const {
  std::string tok = token();
  if (tok.empty()) return std::nullopt;
  std::shared_lock lk(cloudConfigMu_);
  // The kept document counts only for the token it was fetched with. After a new sign-in there are
  // no rules until RefreshCloudConfig has run.
  if (!cloudConfig_ || cloudConfigToken_ != tok) return std::nullopt;
  auto doc = decodeCloudDocument(cloudConfig_->config);
  if (!doc) return std::nullopt;
  auto it = doc->fields.find(std::string(scope));
  if (it == doc->fields.end()) return std::nullopt;
  return it->second;
}

// Leaves a module on in each unclear case: signed out, no document for this token, one that does
// not decode, or a view without a switch.
bool Cloud::cloudModuleEnabled(std::string_view view) const {
  std::string tok = token();
  if (tok.empty()) return true;
  std::shared_lock lk(cloudConfigMu_);
  if (!cloudConfig_ || cloudConfigToken_ != tok) return true;
  auto doc = decodeCloudDocument(cloudConfig_->config);
  if (!doc) return true;
  auto it = doc->modules.find(std::string(cloudModuleKey(view)));
  return it == doc->modules.end() ? true : it->second;
}

std::optional<Json> Cloud::ruleValue(std::string_view scope, std::string_view key, bool useDefault) const {
  auto rules = cloudFields(scope);
  if (!rules) return std::nullopt;
  auto it = rules->find(std::string(key));
  if (it == rules->end()) return std::nullopt;
  // A fixed value wins whether or not defaults are wanted. With useDefault false, a rule that has
  // only a default counts as no value, and the caller's fallback applies.
  if (it->second.fixed) return it->second.fixed;
  if (useDefault) return it->second.defaultValue;
  return std::nullopt;
}

// A published value that is not an integer, such as "5" or 2.5, gives the fallback without an
// error.
std::int64_t Cloud::cloudInt(std::string_view scope, std::string_view key, std::int64_t fallback, bool useDefault) const {
  auto v = ruleValue(scope, key, useDefault);
  if (!v) return fallback;
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->get<std::uint64_t>());
  return fallback;
}

std::string Cloud::cloudString(std::string_view scope, std::string_view key, std::string_view fallback,
                               bool useDefault) const {
  auto v = ruleValue(scope, key, useDefault);
  if (!v || !v->is_string()) return std::string(fallback);
  return v->get<std::string>();
}

bool Cloud::cloudBool(std::string_view scope, std::string_view key, bool fallback, bool useDefault) const {
  auto v = ruleValue(scope, key, useDefault);
  if (!v || !v->is_boolean()) return fallback;
  return v->get<bool>();
}

Result<std::string> Cloud::projectCloudSettings(std::string_view category, std::string_view settings,
                                                bool creating) const {
  if (!cloudModuleEnabled(category)) return fail(Error("此模块已由运维停用"));
  auto rules = cloudFields(category);
  // Without rules the text goes back exactly as it came, not even parsed.
  if (!rules || rules->empty()) return std::string(settings);
  Json obj = Json::object();
  // Blank settings count as an empty object, so fixed values and defaults can still be filled in.
  if (!utf8::trimSpace(settings).empty()) {
    auto parsed = json::parse(settings);
    if (!parsed || !parsed->is_object()) return fail(Error("项目参数无效"));
    obj = std::move(*parsed);
  }
  for (const auto& [key, rule] : *rules) {
    if (key == "shot_generation_duration") continue;
    if (creating && (key == "replace_start_seconds" || key == "replace_end_seconds")) continue;
    const bool present = obj.contains(key);
    // A fixed value replaces whatever the project holds, unchecked. A default fills only a key
    // absent from a new project. Other values already present must pass the rule: 12 under a max
    // of 10 fails, and so does an explicit null.
    if (rule.fixed) {
      obj[key] = *rule.fixed;
    } else if (creating && !present && rule.defaultValue) {
      obj[key] = *rule.defaultValue;
    } else if (present && !cloudValueAllowed(obj[key], rule)) {
      return fail(Error(format("项目参数 %s 已超出当前允许范围，请打开设置修改", key)));
    }
  }
  // Rebuilding in sorted order makes the output independent of the order in which keys were read
  // or added.
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  Json out = Json::object();
  for (const auto& k : keys) out[k] = obj[k];
  return json::encode(out);
}

}  // namespace tavio::apiclient
