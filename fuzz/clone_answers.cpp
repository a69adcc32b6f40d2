// The model's answers of a video clone: the analysis and the rewrite, read
// tolerantly against the current shots, and the check of a saved rewrite.
#include "cloneai/analysis.h"
#include "fuzz_support.h"

using namespace tavio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint8_t b = in.byte();
  std::vector<cloneai::Shot> shots;
  for (int i = 0; i < (b & 7) + 1; ++i)
    shots.push_back({.shot_id = "shot-" + std::to_string(i + 1), .no = i + 1, .start_seconds = i * 2.5,
                     .duration_seconds = 2.5, .lines = i % 2 ? "台词 " : ""});
  std::string idea(in.text());
  std::string_view raw = in.rest();
  // The generator hands over a JSON document, or a text that holds one.
  auto parsed = json::parse(raw);
  Json answer = parsed ? *parsed : Json(std::string(raw));
  auto value = cloneai::answerValue(answer);
  if (!value) FUZZ_CHECK(!value.error().message().empty());
  if (b & 0x80) {
    auto rewrite = cloneai::parseRewrite(answer, shots, idea);
    if (!rewrite) {
      FUZZ_CHECK(!rewrite.error().message().empty());
      return 0;
    }
    auto st = cloneai::CheckRewrite(&*rewrite, shots);
    (void)st;
  } else {
    auto analysis = cloneai::parseAnalysis(answer, shots);
    if (!analysis) {
      FUZZ_CHECK(!analysis.error().message().empty());
      return 0;
    }
    (void)cloneai::rewritePrompt(shots, *analysis, idea, (b & 0x40) != 0);
  }
  return 0;
}
