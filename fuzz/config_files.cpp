// The per-user files read at start: "config.json" (read over the defaults;
// a file that does not read leaves the defaults) and the protected session
// file "session.dat" (its own bytes, or the input sealed for this user so
// that the record inside is what varies).
#include "config/config.h"
#include "config/session.h"
#include "fuzz_support.h"

using namespace tavio;

namespace {

void setUp() {
  static bool done = [] {
    const auto& dir = fuzz::scratch();
    std::filesystem::create_directories(dir / "cfg");
    ::setenv("TAVIO_CLIENT_CONFIG_DIR", (dir / "cfg").c_str(), 1);
    ::setenv("TAVIO_CLIENT_STORAGE_PATH", (dir / "storage").c_str(), 1);
    ::unsetenv("TAVIO_CLIENT_SERVER_URL");
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  setUp();
  fuzz::Input in(data, size);
  std::uint8_t choice = in.byte() % 3;
  const std::filesystem::path dir = fuzz::scratch() / "cfg";
  if (choice == 0) {
    fuzz::writeScratch("cfg/config.json", in.rest());
    auto cfg = config::LoadConfig();
    FUZZ_CHECK(cfg.has_value());
    // Whatever was read writes back to a file that reads the same.
    std::string text = config::EncodeConfig(*cfg);
    fuzz::writeScratch("cfg/config.json", text);
    auto again = config::LoadConfig();
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(*again == *cfg);
    return 0;
  }
  std::string server(in.text());
  std::string_view body = in.rest();
  if (choice == 1) {
    fuzz::writeScratch("cfg/session.dat", body);
  } else {
    auto sealed = config::ProtectSecret(body);
    FUZZ_CHECK(sealed.has_value());
    fuzz::writeScratch("cfg/session.dat", *sealed);
  }
  auto token = config::LoadSession(server);
  if (!token) FUZZ_CHECK(!token.error().message().empty());
  auto opened = config::UnprotectSecret(body);
  if (!opened) FUZZ_CHECK(!opened.error().message().empty());
  return 0;
}
