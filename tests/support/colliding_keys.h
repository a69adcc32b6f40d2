// Object keys chosen to collide under the standard library's unkeyed string
// hash: std::hash<std::string> of libstdc++ on a 64-bit machine is a 64-bit
// MurmurHash with a fixed seed. For a 16-byte key the state after the first
// 8-byte block a is some h1, and the second block b adds
// (h1 ^ mix(b)) * kMul, where mix is invertible: solving b for one chosen
// state gives as many keys of one full hash value as wanted, each found in a
// few hundred tries (b must be plain ASCII without NUL). The same blocks
// paired otherwise give keys of the same make that do not collide.
// Header only: the benchmarks use it too.
#pragma once

#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"

namespace tavio::test {

struct ChosenKeys {
  std::vector<std::string> colliding;  // one std::hash value for all
  std::vector<std::string> ordinary;   // the same blocks, paired otherwise
};

inline ChosenKeys chosenKeys(std::size_t n) {
  constexpr std::uint64_t kMul = (std::uint64_t(0xc6a4a793) << 32) + 0x5bd1e995;
  constexpr std::uint64_t kSeed = 0xc70f6907;
  constexpr std::uint64_t kState = 0x0123456789abcdefULL;  // the shared state after 16 bytes
  auto mix = [](std::uint64_t v) { return v ^ (v >> 47); };
  auto block = [&](std::uint64_t w) { return mix(w * kMul) * kMul; };
  std::uint64_t inverse = kMul;  // Newton's step doubles the correct low bits
  for (int i = 0; i < 6; ++i) inverse *= 2 - kMul * inverse;
  auto unblock = [&](std::uint64_t y) { return mix(y * inverse) * inverse; };
  const std::uint64_t h0 = kSeed ^ (16 * kMul);

  std::vector<std::string> first, second;
  for (std::uint64_t count = 0; first.size() < n; ++count) {
    char a[8];
    std::uint64_t c = count;
    for (char& ch : a) {
      ch = static_cast<char>('0' + c % 64);
      c /= 64;
    }
    std::uint64_t wa;
    std::memcpy(&wa, a, 8);
    const std::uint64_t wb = unblock(((h0 ^ block(wa)) * kMul) ^ kState);
    char b[8];
    std::memcpy(b, &wb, 8);
    bool plain = true;
    for (char ch : b) plain = plain && ch > 0;  // 1 to 127
    if (!plain) continue;
    first.emplace_back(a, 8);
    second.emplace_back(b, 8);
  }
  ChosenKeys out;
  for (std::size_t i = 0; i < n; ++i) {
    out.colliding.push_back(first[i] + second[i]);
    out.ordinary.push_back(first[i] + second[(i + 1) % n]);
  }
  return out;
}

// The text of an object of `head` (members, with their trailing comma, or
// nothing) and then each key with the value 1.
inline std::string objectOf(const std::vector<std::string>& keys, const std::string& head = "") {
  std::string t = "{" + head;
  for (const auto& k : keys) t += json::encode(Json(k)) + ":1,";
  if (t.back() == ',') t.pop_back();
  return t + "}";
}

// Processor seconds of the calling thread: what a busy machine does not inflate.
inline double threadCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Whether reading the colliding keys costs about what the ordinary ones do:
// `cost` reads one set and answers the processor seconds it took. The
// ordinary set's cost is the least of three reads; the colliding set may try
// three times to come within `factor` times that (plus `slack` seconds for
// the clock's grain), and stops at the first that does. `said` gets both figures.
inline bool aboutTheTimeOfOrdinaryKeys(const std::function<double(bool colliding)>& cost, std::string& said,
                                       double factor = 4, double slack = 0.1) {
  double ordinary = cost(false);
  for (int i = 0; i < 2; ++i) ordinary = std::min(ordinary, cost(false));
  const double bound = factor * ordinary + slack;
  double colliding = 0;
  for (int i = 0; i < 3; ++i) {
    colliding = cost(true);
    if (colliding <= bound) break;
  }
  said = "colliding keys " + std::to_string(colliding) + " s, ordinary keys " + std::to_string(ordinary) + " s";
  return colliding <= bound;
}

}  // namespace tavio::test
