// A keyed hash of byte strings for the indexes of text that comes from
// outside (the keys of a JSON object): SipHash-2-4 under a 128-bit key drawn
// from the system's CSPRNG once per process, so that nobody who only sees
// the program from outside can choose keys that share one hash value.
#pragma once

#include <cstdint>
#include <string_view>

namespace tavio {

// SipHash-2-4 of data under the key (k0, k1), each the little-endian reading
// of eight key bytes.
std::uint64_t sipHash24(std::uint64_t k0, std::uint64_t k1, std::string_view data);

// data's hash under this process's own random key.
std::uint64_t keyedHash(std::string_view data);

// The same, as a hasher for standard containers.
struct KeyedHash {
  std::size_t operator()(std::string_view s) const { return keyedHash(s); }
};

}  // namespace tavio
