// Shared pieces of the fuzz targets: a reader that splits one input into
// choices and texts, a checked condition that ends the run with a message,
// and one scratch folder per process for the targets that need files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond)                                                                 \
  do {                                                                                   \
    if (!(cond)) {                                                                       \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);      \
      std::abort();                                                                      \
    }                                                                                    \
  } while (0)

namespace tavio::fuzz {

// Reads an input front to back: single bytes for choices, then texts that
// end at a 0xFF byte (or at the end of the input).
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : rest_(reinterpret_cast<const char*>(data), size) {}

  bool empty() const { return rest_.empty(); }
  // The next byte (0 once the input is used up).
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // The bytes up to the next 0xFF (which is dropped).
  std::string_view text() {
    std::size_t end = rest_.find('\xff');
    std::string_view t = rest_.substr(0, end);
    rest_.remove_prefix(end == std::string_view::npos ? rest_.size() : end + 1);
    return t;
  }
  // Everything not read yet.
  std::string_view rest() {
    std::string_view t = rest_;
    rest_ = {};
    return t;
  }

 private:
  std::string_view rest_;
};

// A refusal must say why: a failed result carries a message.
template <class R>
bool refusedClearly(const R& r) {
  if (!r) FUZZ_CHECK(!r.error().message().empty());
  return !r;
}

// A folder of this process under the system's temporary folder, made on first
// use and removed at exit; HOME and the XDG folders point inside it so that
// nothing a target does reaches the user's files.
const std::filesystem::path& scratch();

// Writes bytes to a file under scratch() and returns its path.
std::filesystem::path writeScratch(std::string_view name, std::string_view bytes);

}  // namespace tavio::fuzz
