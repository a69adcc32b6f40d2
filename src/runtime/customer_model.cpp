// The customer test-model setting: base64 of a JSON object naming one model
// endpoint, used for both the text and the vision tasks of the demo server.
#include "core/crypto.h"
#include "core/http_url.h"
#include "core/json.h"
#include "core/utf8.h"
#include "runtime/runtime.h"

namespace tavio::runtime {

namespace {

// Used when the setting cannot be decoded or parsed or a field cannot be read; the next message is
// for a setting that was read but lacks a usable value.
constexpr std::string_view kInvalid = "客户测试模型配置无效";
constexpr std::string_view kIncomplete = "客户测试模型配置不完整";

struct CustomerModel {
  std::string endpoint, model, apiKey, wireAPI, reasoningEffort;
};

// An absolute https address with a host and without user information.
bool httpsAddressWithHost(std::string_view text) {
  auto u = http::parseUrl(text);
  return u && u->scheme == "https" && !u->host.empty() && !u->hasUser;
}

Result<CustomerModel> decodeCustomerModel(std::string_view setting) {
  auto bytes = crypto::base64Decode(setting);
  if (!bytes) return fail(std::string(kInvalid));
  auto doc = json::parse(*bytes);
  // A JSON null passes as an object without fields, so it ends as incomplete rather than invalid.
  if (!doc || !(doc->is_object() || doc->is_null())) return fail(std::string(kInvalid));
  CustomerModel m;
  if (doc->is_object()) {
    json::Fields f(*doc, json::Mode::Lenient, false);
    if (!f.get("endpoint", m.endpoint) || !f.get("model", m.model) || !f.get("api_key", m.apiKey) ||
        !f.get("wire_api", m.wireAPI) || !f.get("reasoning_effort", m.reasoningEffort))
      return fail(std::string(kInvalid));
  }
  // Trimmed before the emptiness test, so a model name of blanks counts as missing. The wire API
  // is compared exactly as written, and the reasoning effort is not checked and may be empty.
  m.model = utf8::trim(m.model);
  m.apiKey = utf8::trim(m.apiKey);
  if (!httpsAddressWithHost(m.endpoint) || m.model.empty() || m.apiKey.empty() ||
      (m.wireAPI != "responses" && m.wireAPI != "chat"))
    return fail(std::string(kIncomplete));
  return m;
}

}  // namespace

// An empty setting means nothing is configured and gives an empty list, not an error. Otherwise
// the result has 2 + 2 × 5 = 12 entries, and a bad setting gives none.
Result<std::vector<std::string>> customerModelEnvironment(std::string_view setting) {
  if (setting.empty()) return std::vector<std::string>{};
  TRY(CustomerModel m, decodeCustomerModel(setting));
  std::vector<std::string> env{"TAVIO_AI_PROVIDER=configured-model", "TAVIO_MODEL_CONFIG_DIR="};
  // Both tasks get the same values under their own prefix, for example TAVIO_TEXT_MODEL and
  // TAVIO_VISION_MODEL.
  for (std::string_view prefix : {"TAVIO_TEXT", "TAVIO_VISION"}) {
    const std::string p(prefix);
    env.push_back(p + "_ENDPOINT=" + m.endpoint);
    env.push_back(p + "_MODEL=" + m.model);
    env.push_back(p + "_API_KEY=" + m.apiKey);
    env.push_back(p + "_WIRE_API=" + m.wireAPI);
    env.push_back(p + "_REASONING_EFFORT=" + m.reasoningEffort);
  }
  return env;
}

}  // namespace tavio::runtime
