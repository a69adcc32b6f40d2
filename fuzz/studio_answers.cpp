// The model's answer of studio prompt writing, for each studio kind.
#include "fuzz_support.h"
#include "studioai/prompts.h"

using namespace tavio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<studioai::Kind> kinds = studioai::Kinds();
  fuzz::Input in(data, size);
  const studioai::Kind& kind = kinds[in.byte() % kinds.size()];
  auto items = studioai::parse(kind, in.rest());
  if (!items) {
    FUZZ_CHECK(!items.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(items->size() <= kind.types.size());
  return 0;
}
