/*
 * Hashes bytes by seeding four words from the key, absorbing eight-byte blocks and a closing
 * block, then mixing down to 64 bits. keyedHash draws its key on first use, so its values hold
 * only within one process.
 */
#include "core/keyed_hash.h"

#include <bit>
#include <cstring>

#include "core/id.h"

namespace tavio {

namespace {

std::uint64_t load64(const char* p) {
  std::uint64_t v = 0;
  // Going down from p[7] leaves p[0] lowest on any host; the unsigned cast stops sign extension.
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }
  void absorb(std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  }
};

struct ProcessKey {
  std::uint64_t k0, k1;
  ProcessKey() {
    const std::string bytes = randomBytes(16);
    k0 = load64(bytes.data());
    k1 = load64(bytes.data() + 8);
  }
};

}  // namespace

std::uint64_t sipHash24(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  const std::size_t whole = data.size() & ~std::size_t(7);
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load64(data.data() + i));
  // The length modulo 256 takes the top byte, above at most seven leftovers: 13 bytes leave five,
  // at shifts 0 to 32.
  std::uint64_t last = static_cast<std::uint64_t>(data.size()) << 56;
  for (std::size_t i = whole; i < data.size(); ++i)
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(data[i])) << (8 * (i - whole));
  s.absorb(last);
  s.v2 ^= 0xff;
  for (int i = 0; i < 4; ++i) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t keyedHash(std::string_view data) {
  static const ProcessKey key;
  return sipHash24(key.k0, key.k1, data);
}

}  // namespace tavio
