// The published client configuration as the cloud answers it and as its
// cache file keeps it: the record, its document of module switches and field
// rules, the rules applied to values, and the user id inside a session token.
#include "apiclient/cloud.h"
#include "apiclient/records.h"
#include "fuzz_support.h"

using namespace tavio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint8_t choice = in.byte() % 2;
  if (choice == 1) {
    std::int64_t id = apiclient::tokenUserID(in.rest());
    FUZZ_CHECK(id >= 0);
    return 0;
  }
  auto parsed = json::parse(in.rest());
  if (!parsed) return 0;
  apiclient::DesktopCloudConfig c;
  auto st = apiclient::decode(*parsed, c);
  if (!st) {
    FUZZ_CHECK(!st.error().message().empty());
    return 0;
  }
  if (!apiclient::validDesktopCloudConfig(c)) return 0;
  // The cache file's text reads back to the same record.
  apiclient::DesktopCloudConfig cached;
  auto back = json::parse(json::encode(apiclient::toJson(c)));
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(apiclient::decode(*back, cached).has_value());
  FUZZ_CHECK(cached.revision == c.revision && cached.config == c.config);
  auto doc = apiclient::decodeCloudDocument(c.config);
  if (!doc) return 0;
  for (const auto& [scope, rules] : doc->fields)
    for (const auto& [key, rule] : rules) {
      for (const Json& v : rule.options) (void)apiclient::cloudValueAllowed(v, rule);
      if (rule.defaultValue) (void)apiclient::cloudValueAllowed(*rule.defaultValue, rule);
      if (rule.fixed) (void)apiclient::cloudValueAllowed(*rule.fixed, rule);
    }
  return 0;
}
