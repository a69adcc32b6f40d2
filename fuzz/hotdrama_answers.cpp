// The model's answers of a hot drama: series and first episode, storyboard,
// next episode, segment merge; and the stored hot drama document.
#include "fuzz_support.h"
#include "hotdramaai/hotdramaai.h"
#include "store/hot_drama_repo.h"

using namespace tavio;

// The first byte both picks the parser (b % 5) and, through its upper bits, sets that parser's
// numeric argument; everything after it is the answer text. With b = 26 the case is 1 and wanted
// is 3.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint8_t b = in.byte();
  int n = 0;
  // Ids count up from id-1 within one run, so the same input gives the same ids on replay.
  hotdramaai::NewID newID = [&n] { return "id-" + std::to_string(++n); };
  std::string_view answer = in.rest();
  switch (b % 5) {
    case 0: {
      auto r = hotdramaai::Parse(answer);
      if (!r) FUZZ_CHECK(!r.error().message().empty());
      break;
    }
    case 1: {
      int wanted = (b >> 3) % 8;
      auto r = hotdramaai::ParseStoryboard(answer, newID, wanted);
      if (!r) {
        FUZZ_CHECK(!r.error().message().empty());
        break;
      }
      // A wanted of 0 skips the count check; the segments must fit the shots either way.
      if (wanted > 0) FUZZ_CHECK(r->shots.size() == static_cast<std::size_t>(wanted));
      FUZZ_CHECK(hotdramaai::SegmentsMatch(r->segments, r->shots));
      break;
    }
    case 2: {
      // The argument runs from 1 to 32 and is never zero.
      auto r = hotdramaai::ParseEpisode(answer, 1 + (b >> 3));
      if (!r) FUZZ_CHECK(!r.error().message().empty());
      break;
    }
    case 3: {
      std::vector<store::HotDramaShot> shots;
      // One to eight shots, lasting 5, 12, 19 and so on up to 54 seconds.
      for (int i = 0; i < 1 + (b >> 3) % 8; ++i)
        shots.push_back({.id = "shot-" + std::to_string(i), .duration_seconds = 5 + i * 7, .line = "台词"});
      auto r = hotdramaai::ParseMerge(answer, shots, newID);
      if (r) FUZZ_CHECK(hotdramaai::SegmentsMatch(*r, shots));
      break;
    }
    case 4: {
      auto r = store::parseHotDramaDocument(answer);
      if (!r) FUZZ_CHECK(!r.error().message().empty());
      break;
    }
  }
  return 0;
}
