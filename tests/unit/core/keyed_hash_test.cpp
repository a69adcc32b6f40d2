#include <gtest/gtest.h>

#include <set>

#include "colliding_keys.h"
#include "core/keyed_hash.h"

using namespace tavio;

// The function is SipHash-2-4 as its authors give it (their key 00..0f and
// messages 00.., of 0, 7, 8 and 15 bytes), and keys that collide under the
// library's string hash take distinct values under the process's key.
TEST(KeyedHash, IsSipHashAndSpreadsKeysChosenAgainstTheLibraryHash) {
  const std::uint64_t k0 = 0x0706050403020100ULL, k1 = 0x0f0e0d0c0b0a0908ULL;
  std::string message;
  for (char c = 0; c < 15; ++c) message += c;
  struct Row {
    std::size_t length;
    std::uint64_t want;
  };
  const Row rows[] = {
      {0, 0x726fdb47dd0e0e31ULL},
      {7, 0xab0200f58b01d137ULL},
      {8, 0x93f5f5799a932462ULL},
      {15, 0xa129ca6149be45e5ULL},
  };
  for (const auto& r : rows)
    EXPECT_EQ(sipHash24(k0, k1, std::string_view(message).substr(0, r.length)), r.want) << r.length << " bytes";

  const auto keys = test::chosenKeys(5000);
  std::set<std::uint64_t> values;
  for (const auto& k : keys.colliding) values.insert(keyedHash(k));
  EXPECT_EQ(values.size(), keys.colliding.size());
}
