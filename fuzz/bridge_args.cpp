// The arguments of a bound call, read as the bridge reads them on both roads
// (one JSON array, the lone-surrogate repair, the depth bound), then decoded
// into the parameter types the method table understands, records included,
// and encoded as a result is. A refusal says why; what is accepted nests no
// deeper than the bound, and a value taken whole encodes to a text that reads
// back and encodes the same.
#include <algorithm>

#include "app/methods.h"
#include "fuzz_support.h"

using namespace tavio;
using namespace tavio::app;

namespace {

struct Target {
  std::string platform;
  std::int64_t count = 0;
  std::vector<std::string> tags;
  Json extra;
};
Status fromJson(const Json& j, Target& t) {
  json::Fields f(j, json::Mode::Lenient, true);
  TRY_STATUS(f.get("platform", t.platform));
  TRY_STATUS(f.get("count", t.count));
  TRY_STATUS(f.get("tags", t.tags));
  TRY_STATUS(f.get("extra", t.extra));
  return {};
}
Json toJson(const Target& t) { return Json{{"platform", t.platform}, {"count", t.count}, {"tags", t.tags}, {"extra", t.extra}}; }

int depthOf(const Json& v) {
  if (!v.is_array() && !v.is_object()) return 0;
  int d = 0;
  for (const auto& e : v) d = std::max(d, depthOf(e));
  return d + 1;
}

// Decodes one argument as T and encodes it back as a result would be.
template <class T>
void decodeAs(const Json& v, std::size_t i) {
  auto r = ArgCodec<T>::decode(v, i);
  if (!r) {
    FUZZ_CHECK(!r.error().message().empty());
    return;
  }
  Json out = encodeResult(*r);
  FUZZ_CHECK(json::parse(json::encode(out)).has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint8_t choice = in.byte();
  std::string_view text = in.rest();

  auto args = decodeCallArguments(text);
  if (!args) {
    FUZZ_CHECK(!args.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(args->is_array());
  FUZZ_CHECK(depthOf(*args) <= json::kMaxDepth);
  for (std::size_t i = 0; i < args->size(); ++i) {
    const Json& v = (*args)[i];
    switch ((choice + i) % 9) {
      case 0: decodeAs<std::string>(v, i); break;
      case 1: decodeAs<int>(v, i); break;
      case 2: decodeAs<std::int64_t>(v, i); break;
      case 3: decodeAs<double>(v, i); break;
      case 4: decodeAs<bool>(v, i); break;
      case 5: decodeAs<std::vector<std::string>>(v, i); break;
      case 6: decodeAs<std::optional<std::vector<Json>>>(v, i); break;
      case 7: decodeAs<std::vector<Target>>(v, i); break;
      default: {
        auto whole = ArgCodec<Json>::decode(v, i);
        FUZZ_CHECK(whole.has_value());
        auto again = json::parse(json::encode(*whole));
        FUZZ_CHECK(again.has_value());
        FUZZ_CHECK(json::encode(*again) == json::encode(*whole));
      }
    }
  }
  return 0;
}
