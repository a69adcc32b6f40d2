#pragma once
#include <string>
#include <string_view>

namespace tavio {
// prefix + "_" + 32 lower-case hex digits from 16 random bytes.
std::string NewID(std::string_view prefix);
// True when id has the form NewID(prefix) gives.
bool isNewID(std::string_view id, std::string_view prefix);
// n random bytes from the system's CSPRNG, as lower-case hex (2n digits).
std::string randomHex(size_t nBytes);
std::string randomBytes(size_t n);
}  // namespace tavio
