// The arguments of a bound call, read as the bridge reads them on both roads
// (one JSON array, the lone-surrogate repair, the depth bound) and decoded
// into the parameter types the method table understands, records included.
// A call that is accepted answers JSON text that reads back; a refused one
// says why; the argument a method receives nests no deeper than the bound.
#include <array>

#include "app/app.h"
#include "app/methods.h"
#include "fuzz_support.h"
#include "store/publish_repo.h"

using namespace tavio;
using namespace tavio::app;

namespace {

int depthOf(const Json& v) {
  int d = 0;
  if (v.is_array() || v.is_object())
    for (const auto& e : v) d = std::max(d, depthOf(e));
  return v.is_array() || v.is_object() ? d + 1 : 0;
}

Result<Json> Raw(App&, Json v) {
  FUZZ_CHECK(depthOf(v) < json::kMaxDepth);  // the argument list is one level
  return v;
}
Result<std::string> Scalars(App&, std::string s, int n, std::int64_t big, bool b, double d) {
  return s + std::to_string(n) + std::to_string(big) + (b ? "t" : "f") + json::formatNumber(d);
}
Result<Json> Lists(App&, std::vector<std::string> names, std::vector<Json> values, std::optional<int> n) {
  Json out = Json::array();
  out.push_back(names.size());
  out.push_back(values);
  out.push_back(n.value_or(-1));
  return out;
}
Result<Json> Record(App&, store::ManualPublishRequest r, std::optional<Json> extra) {
  Json out = Json::object();
  out["drafts"] = r.draft_ids;
  out["targets"] = r.targets.size();
  out["mode"] = r.mode;
  if (extra) out["extra"] = *extra;
  return out;
}

const std::array<const char*, 4> kMethods = {"Raw", "Scalars", "Lists", "Record"};

App& app() {
  static MethodTable table = [] {
    MethodTable t;
    t.add("Raw", bindMethod(&Raw));
    t.add("Scalars", bindMethod(&Scalars));
    t.add("Lists", bindMethod(&Lists));
    t.add("Record", bindMethod(&Record));
    return t;
  }();
  static App a;
  a.setMethods(&table);
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const char* method = kMethods[in.byte() % kMethods.size()];
  std::string_view text = in.rest();

  auto args = decodeCallArguments(text);
  if (args) {
    FUZZ_CHECK(args->is_array());
    FUZZ_CHECK(depthOf(*args) <= json::kMaxDepth);
  } else {
    FUZZ_CHECK(!args.error().message().empty());
  }
  CallOutcome out = app().call(method, text);
  if (!out.ok) {
    FUZZ_CHECK(!out.error.empty());
    return 0;
  }
  FUZZ_CHECK(args.has_value());
  auto result = json::parse(out.result);
  FUZZ_CHECK(result.has_value());
  if (std::string_view(method) == "Raw") FUZZ_CHECK(json::encode(*result) == json::encode((*args)[0]));
  return 0;
}
