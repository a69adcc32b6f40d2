// SHA-256, HMAC-SHA256 and base64 (OpenSSL underneath).
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavio::crypto {

std::string sha256(std::string_view data);     // 32 raw bytes
std::string sha256Hex(std::string_view data);  // 64 lower-case hex digits
std::string hmacSha256Hex(std::string_view key, std::string_view data);
std::string hex(std::string_view bytes);
// Compares in time independent of where the texts differ.
bool constantTimeEqual(std::string_view a, std::string_view b);

// Streaming SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  void update(const void* p, size_t n) { update(std::string_view(static_cast<const char*>(p), n)); }
  std::string finalHex();
  std::string finalRaw();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Standard base64 with padding.
std::string base64Encode(std::string_view data);
// Standard alphabet, padding required; nullopt on any other byte.
std::optional<std::string> base64Decode(std::string_view text);

}  // namespace tavio::crypto
