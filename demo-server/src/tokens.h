// Session tokens (HS256 JWT with a small payload), password hashes
// (PBKDF2-HMAC-SHA256 with a per-user salt) and signed addresses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavio::demo {

struct TokenClaims {
  std::int64_t userId = 0;
  std::string phone;
  std::string sid;
  std::int64_t iat = 0;
  std::int64_t exp = 0;
};

// base64url without padding.
std::string base64url(std::string_view bytes);
std::optional<std::string> unbase64url(std::string_view text);

// header.payload.signature; the payload is {"user_id","phone","sid","iat","exp"}.
std::string signToken(const TokenClaims& c, std::string_view secret);
// The claims of a token signed with `secret` whose header says HS256 and that
// has not expired at `now`; nullopt otherwise (the comparison of signatures
// takes the same time wherever they differ).
std::optional<TokenClaims> verifyToken(std::string_view token, std::string_view secret, std::int64_t now);

struct PasswordHash {
  std::string hashHex;
  std::string saltHex;
  int iterations = 0;
};
inline constexpr int kPasswordIterations = 100000;
PasswordHash hashPassword(std::string_view password, int iterations = kPasswordIterations);
bool checkPassword(std::string_view password, const PasswordHash& stored);

// Lower-case hex HMAC-SHA256 of `message` (signed addresses, health proof).
std::string sign(std::string_view key, std::string_view message);

std::int64_t unixNow();

}  // namespace tavio::demo
