// The model's answers of the creation tools: copywriting drafts and notes,
// polished texts and generated prompts.
#include "creation/copywriting.h"
#include "creation/prompt.h"
#include "fuzz_support.h"

using namespace tavio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint8_t choice = in.byte() % 4;
  std::string_view raw = in.rest();
  auto parsed = json::parse(raw);
  Json answer = parsed ? *parsed : Json(std::string(raw));
  switch (choice) {
    case 0: fuzz::refusedClearly(creation::parseCopywritingDraft(answer)); break;
    case 1: fuzz::refusedClearly(creation::parseCopywritingNote(answer)); break;
    case 2: fuzz::refusedClearly(creation::parsePolished(answer)); break;
    case 3: fuzz::refusedClearly(creation::ParsePromptResult(answer)); break;
  }
  return 0;
}
