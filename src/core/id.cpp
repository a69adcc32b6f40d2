/*
 * Draws random bytes from the kernel, spells them as hex and joins them to a prefix to make
 * identifiers, with a check that tests an identifier's form but not whether it was ever issued.
 */
#include "core/id.h"

#include <sys/random.h>

#include <stdexcept>

namespace tavio {

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from got.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

std::string randomHex(size_t nBytes) {
  static const char* d = "0123456789abcdef";
  std::string b = randomBytes(nBytes);
  std::string r;
  r.reserve(nBytes * 2);
  for (unsigned char c : b) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

std::string NewID(std::string_view prefix) {
  std::string r(prefix);
  r += '_';
  r += randomHex(16);
  return r;
}

bool isNewID(std::string_view id, std::string_view prefix) {
  if (id.size() != prefix.size() + 1 + 32 || !id.starts_with(prefix) || id[prefix.size()] != '_') return false;
  for (char c : id.substr(prefix.size() + 1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace tavio
