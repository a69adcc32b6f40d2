// A JSON request body of the demo server, taken in the pieces it arrives in
// and bounded while it arrives, then read as one object and handled as the
// routes handle it (the request digest sorts and encodes the whole body).
// A body over the bound is refused without its rest being kept; a body that
// reads nests no deeper than the JSON reader's bound and encodes to a text
// that reads back and encodes the same.
#include "body.h"
#include "core/crypto.h"
#include "fuzz_support.h"

using namespace tavio;
using namespace tavio::demo;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  // A small bound, so that inputs reach both sides of it.
  const std::size_t limit = 1 + in.byte() * 64u;
  const std::size_t pieceSize = 1 + in.byte() % 32u;
  std::string_view body = in.rest();

  BodyCollector collector(limit);
  bool refused = false;
  for (std::size_t off = 0; off < body.size(); off += pieceSize) {
    std::string_view piece = body.substr(off, pieceSize);
    if (!collector.take(piece.data(), piece.size())) {
      refused = true;
      break;
    }
  }
  FUZZ_CHECK(refused == (body.size() > limit));
  FUZZ_CHECK(collector.tooLarge() == refused);
  FUZZ_CHECK(collector.bytes().size() <= limit);
  if (refused) return 0;
  FUZZ_CHECK(collector.bytes() == body);

  auto parsed = readJsonBody(collector.bytes());
  if (!parsed) {
    FUZZ_CHECK(parsed.error().status == 400);
    FUZZ_CHECK(!parsed.error().code.empty() && !parsed.error().message.empty());
    return 0;
  }
  FUZZ_CHECK(parsed->is_object());
  std::string digest = crypto::sha256Hex(json::encode(json::sorted(*parsed)));
  FUZZ_CHECK(digest.size() == 64);
  auto again = json::parse(json::encode(*parsed));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(json::encode(*again) == json::encode(*parsed));
  return 0;
}
