// Update packages: the ZIP with the one program entry, checked and extracted
// into a staging folder. A refused package leaves nothing behind.
#include "core/crypto.h"
#include "fuzz_support.h"
#include "update/download.h"

using namespace tavio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  std::uint64_t maxBytes = 1 + in.byte() * 4096ull;
  std::string_view package = in.rest();
  const auto dir = fuzz::scratch() / "staging";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  (void)update::isUpdatePackageName(package.substr(0, 64));
  auto staged = update::extractDesktopUpdateZip(package, dir, maxBytes);
  if (!staged) {
    FUZZ_CHECK(!staged.error().message().empty());
    FUZZ_CHECK(std::filesystem::is_empty(dir));
    return 0;
  }
  FUZZ_CHECK(staged->path == dir / update::kProgramFileName);
  auto n = std::filesystem::file_size(staged->path);
  FUZZ_CHECK(n >= 1 && n <= maxBytes);
  FUZZ_CHECK(staged->sha256.size() == 64);
  return 0;
}
