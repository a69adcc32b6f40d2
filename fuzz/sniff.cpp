// Content sniffing of file heads and the asset content rules built on it.
#include <array>

#include "core/sniff.h"
#include "fuzz_support.h"
#include "workspace/asset_rules.h"

using namespace tavio;

namespace {
// The last entry of each table stands for input outside the rules: a role named "x" and an empty
// extension.
const std::array<std::string_view, 6> kRoles = {"source-video", "voice-sample", "reference-image", "subtitle", "character-reference", "x"};
const std::array<std::string_view, 8> kExts = {".png", ".jpg", ".mp4", ".srt", ".mp3", ".webp", ".txt", ""};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint8_t b = in.byte();
  std::string_view bytes = in.rest();
  std::string type = sniffContentType(bytes);
  FUZZ_CHECK(!type.empty());
  // Only the first 512 bytes count.
  if (bytes.size() > 512) FUZZ_CHECK(sniffContentType(bytes.substr(0, 512)) == type);
  // Drops parameters, so "text/plain; charset=utf-8" becomes "text/plain"; without a semicolon
  // find gives npos and the whole type stays.
  std::string essence = type.substr(0, type.find(';'));
  auto role = kRoles[b % kRoles.size()];
  // Dividing by the role count first makes the two choices independent: b = 20 gives role 2 and
  // extension 3, and b from 0 to 47 covers each pair once.
  auto ext = kExts[(b / kRoles.size()) % kExts.size()];
  auto stored = workspace::validateAssetContent(role, ext, essence);
  if (!stored) FUZZ_CHECK(!stored.error().message().empty());
  (void)workspace::mimeTypeByExtension(ext);
  (void)workspace::allowedAssetExtension(role, ext);
  return 0;
}
