// Stored task payloads: the local media task kinds and the cloud video tasks,
// read strictly from a task's payload text. A payload that reads must write
// back to a text that reads to the same payload (the same JSON value: a
// negative zero is written "-0" and reads back as 0).
#include <array>

#include "cloudvideo/video_payloads.h"
#include "core/json.h"
#include "fuzz_support.h"
#include "offline/payload.h"

using namespace tavio;

namespace {

const std::array<std::string_view, 7> kKinds = {
    offline::KindMediaProbe,       offline::KindExtractAudio, offline::KindExtractLastFrame,
    offline::KindSceneFrames,      offline::KindCutSegment,   offline::KindNormalizeSegment,
    offline::KindComposeNormalized,
};

bool sameValue(std::string_view a, std::string_view b) {
  auto x = json::parse(a), y = json::parse(b);
  return x && y && *x == *y;
}

template <class T, class Decode>
void roundTrip(std::string_view text, Decode decode) {
  auto first = decode(text);
  if (!first) {
    FUZZ_CHECK(!first.error().message().empty());
    return;
  }
  std::string once = cloudvideo::encode(*first);
  auto again = decode(once);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(sameValue(cloudvideo::encode(*again), once));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint8_t choice = in.byte() % 11;
  if (choice < kKinds.size() || choice == 7) {
    std::string kind = choice == 7 ? std::string(in.text()) : std::string(kKinds[choice]);
    std::string_view text = in.rest();
    auto p = offline::Decode(kind, text);
    if (!p) {
      FUZZ_CHECK(!p.error().message().empty());
      return 0;
    }
    if (std::holds_alternative<std::monostate>(*p)) return 0;
    FUZZ_CHECK(offline::KindOf(*p) == kind);
    std::string once = offline::Encode(*p);
    auto again = offline::Decode(kind, once);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(sameValue(offline::Encode(*again), once));
    FUZZ_CHECK(offline::ProjectID(*again) == offline::ProjectID(*p));
    return 0;
  }
  std::string_view text = in.rest();
  if (choice == 8) roundTrip<cloudvideo::imageVideoRequest>(text, cloudvideo::decodeImageVideoRequest);
  if (choice == 9) roundTrip<cloudvideo::replacementRequest>(text, cloudvideo::decodeReplacementRequest);
  if (choice == 10) roundTrip<cloudvideo::replacementUploads>(text, cloudvideo::decodeReplacementUploads);
  return 0;
}
