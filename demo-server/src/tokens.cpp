/*
 * Signs and checks session tokens, and derives and checks password hashes. A token is made by
 * joining a fixed header and a JSON payload, then appending an HMAC over both; checking recomputes
 * that HMAC from the received text, and reads the claims only once it matches. Hex is the form in
 * which digests come back and are stored, so they pass through unhex where raw bytes are needed.
 * No state is kept apart from the cached header, so the caller supplies the secret and the current
 * time.
 */
#include "tokens.h"

#include <openssl/evp.h>

#include <chrono>

#include "core/crypto.h"
#include "core/id.h"
#include "core/json.h"

namespace tavio::demo {

namespace {

// Expects hex digits in pairs and checks neither: an odd last digit is dropped. Setting bit 0x20
// folds upper case to lower, so "4F" and "4f" both give 4 << 4 | 15 = 79.
std::string unhex(std::string_view h) {
  auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::string out(h.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(val(h[2 * i]) << 4 | val(h[2 * i + 1]));
  return out;
}

const std::string& tokenHeader() {
  static const std::string h = base64url(R"({"alg":"HS256","typ":"JWT"})");
  return h;
}

}  // namespace

std::string base64url(std::string_view bytes) {
  std::string s = crypto::base64Encode(bytes);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return s;
}

std::optional<std::string> unbase64url(std::string_view text) {
  std::string s(text);
  for (char& c : s) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
    else if (c == '+' || c == '/' || c == '=') return std::nullopt;
  }
  // Each character carries six bits, so one left over cannot hold a byte. Two left over get "=="
  // back and three get "=", since the decoder is handed padded text.
  if (s.size() % 4 == 1) return std::nullopt;
  while (s.size() % 4) s += '=';
  return crypto::base64Decode(s);
}

std::string sign(std::string_view key, std::string_view message) { return crypto::hmacSha256Hex(key, message); }

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string signToken(const TokenClaims& c, std::string_view secret) {
  Json payload = {{"user_id", c.userId}, {"phone", c.phone}, {"sid", c.sid}, {"iat", c.iat}, {"exp", c.exp}};
  std::string signingInput = tokenHeader() + "." + base64url(json::encode(payload));
  // The HMAC is encoded from its 32 raw bytes, not its 64 hex digits, which gives 43 characters
  // without padding.
  return signingInput + "." + base64url(unhex(sign(secret, signingInput)));
}

std::optional<TokenClaims> verifyToken(std::string_view token, std::string_view secret, std::int64_t now) {
  // Bounds the work spent on an oversized token before anything is hashed.
  if (token.size() > 4096) return std::nullopt;
  auto d1 = token.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  auto d2 = token.find('.', d1 + 1);
  if (d2 == std::string_view::npos || token.find('.', d2 + 1) != std::string_view::npos) return std::nullopt;
  // Only the one header this server writes: the algorithm is fixed, never
  // taken from the token.
  if (token.substr(0, d1) != tokenHeader()) return std::nullopt;
  std::string_view signingInput = token.substr(0, d2);
  std::string expected = base64url(unhex(sign(secret, signingInput)));
  // The signature is compared as text and never decoded, so only the exact spelling signToken
  // writes passes. This must stay ahead of the payload decoding, which then sees only signed
  // bytes.
  if (!crypto::constantTimeEqual(expected, token.substr(d2 + 1))) return std::nullopt;
  auto payloadBytes = unbase64url(token.substr(d1 + 1, d2 - d1 - 1));
  if (!payloadBytes) return std::nullopt;
  auto doc = json::parse(*payloadBytes);
  if (!doc || !doc->is_object()) return std::nullopt;
  const Json& p = *doc;
  auto intField = [&](const char* k) -> std::optional<std::int64_t> {
    auto it = p.find(k);
    if (it == p.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
  };
  auto uid = intField("user_id"), iat = intField("iat"), exp = intField("exp");
  auto phone = p.find("phone"), sid = p.find("sid");
  if (!uid || !iat || !exp || *uid <= 0 || phone == p.end() || !phone->is_string() || sid == p.end() ||
      !sid->is_string())
    return std::nullopt;
  // A token is already expired in the second equal to exp: exp 100 passes at now 99 and fails at
  // 100. iat must be present but is not compared with now.
  if (*exp <= now) return std::nullopt;
  return TokenClaims{*uid, phone->get<std::string>(), sid->get<std::string>(), *iat, *exp};
}

PasswordHash hashPassword(std::string_view password, int iterations) {
  std::string salt = randomBytes(16);
  unsigned char out[32];
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                    EVP_sha256(), sizeof out, out);
  return {crypto::hex(std::string_view(reinterpret_cast<char*>(out), sizeof out)), crypto::hex(salt), iterations};
}

bool checkPassword(std::string_view password, const PasswordHash& stored) {
  // 64 hex digits are the 32 derived bytes. An account without a password has an empty hash and is
  // refused here, whatever is typed.
  if (stored.hashHex.size() != 64 || stored.saltHex.empty() || stored.iterations <= 0) return false;
  std::string salt = unhex(stored.saltHex);
  unsigned char out[32];
  // Uses the stored iteration count, so changing the default leaves existing hashes checkable.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        stored.iterations, EVP_sha256(), sizeof out, out) != 1)
    return false;
  return crypto::constantTimeEqual(crypto::hex(std::string_view(reinterpret_cast<char*>(out), sizeof out)),
                                   stored.hashHex);
}

}  // namespace tavio::demo
