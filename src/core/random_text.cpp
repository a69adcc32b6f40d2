#include "core/random_text.h"

#include "core/id.h"

namespace tavio {

std::string randomText(size_t n, std::string_view alphabet) {
  std::string out;
  if (alphabet.empty() || alphabet.size() > 256) return out;
  out.reserve(n);
  // Bytes at or past the largest multiple of the alphabet's size are dropped,
  // so every character is equally likely.
  const unsigned limit = 256 - 256 % alphabet.size();
  while (out.size() < n) {
    for (unsigned char b : randomBytes((n - out.size()) * 2)) {
      if (b >= limit) continue;
      out += alphabet[b % alphabet.size()];
      if (out.size() == n) break;
    }
  }
  return out;
}

}  // namespace tavio
