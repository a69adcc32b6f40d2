// Project settings documents of the seven categories (and unknown ones): the
// strict case-blind reading over the defaults and both checks. A document
// that passes gives a canonical text that passes again; from there on the
// text stays as it is (the first pass may differ: a zero slice of a viral
// drama is left out of the text, so it reads back as its default).
#include <array>

#include "fuzz_support.h"
#include "workspace/settings.h"

using namespace tavio;

namespace {
const std::array<std::string_view, 8> kCategories = {"hot-drama",   "viral-drama",  "img-to-video", "long-video",
                                                     "video-clone", "char-replace", "prod-replace", "mine"};
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint8_t b = in.byte();
  std::string_view category = kCategories[b % kCategories.size()];
  bool full = (b & 0x80) != 0;
  std::string_view text = in.rest();
  auto decoded = workspace::DecodeProjectSettings(category, text);
  if (decoded) {
    FUZZ_CHECK(*decoded != nullptr);
    FUZZ_CHECK((*decoded)->category() == category);
    (void)(*decoded)->toJson();
  } else {
    FUZZ_CHECK(!decoded.error().message().empty());
  }
  auto canonical = workspace::ValidateProjectSettings(category, text, full);
  if (!canonical) {
    FUZZ_CHECK(!canonical.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(decoded.has_value());
  auto again = workspace::ValidateProjectSettings(category, *canonical, full);
  FUZZ_CHECK(again.has_value());
  if (category != "viral-drama") FUZZ_CHECK(*again == *canonical);
  auto stable = workspace::ValidateProjectSettings(category, *again, full);
  FUZZ_CHECK(stable.has_value());
  FUZZ_CHECK(*stable == *again);
  return 0;
}
