// The model's answers of the drama steps (plot, outline, storyboard and
// rewrite, risk, portraits), read strictly, and the drama documents the store
// keeps (transcripts, videos, analyses).
#include "drama/ai_result.h"
#include "fuzz_support.h"
#include "store/drama_repo.h"

using namespace tavio;

namespace {

template <class T>
void answer(std::string_view raw) {
  T out{};
  auto st = drama::decodeResult(raw, out);
  if (!st) FUZZ_CHECK(!st.error().message().empty());
  // The generator's document form reads the same way.
  if (auto parsed = json::parse(raw)) {
    T again{};
    (void)drama::decodeResult(drama::rawResult(*parsed), again);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint8_t choice = in.byte() % 9;
  std::string_view raw = in.rest();
  switch (choice) {
    case 0: answer<drama::PlotAnswer>(raw); break;
    case 1: answer<drama::OutlineAnswer>(raw); break;
    case 2: answer<drama::SegmentsAnswer>(raw); break;
    case 3: answer<drama::RiskAnswer>(raw); break;
    case 4: answer<drama::PortraitsAnswer>(raw); break;
    case 5: {
      auto cues = store::decodeTranscript(raw);
      if (cues) (void)store::checkCues(*cues, 60);
      break;
    }
    case 6: (void)store::decodeVideo(raw, json::Mode::Strict); break;
    case 7: (void)store::decodeVideo(raw, json::Mode::Lenient); break;
    case 8: (void)store::decodeAnalysis(raw); break;
  }
  return 0;
}
