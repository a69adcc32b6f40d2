/*
 * Wraps OpenSSL's SHA-256 and HMAC and does base64 by hand. Digests are produced as raw bytes in a
 * string, and hex turns them into text. The one-shot hash runs through the streaming class. The
 * decoder refuses misplaced padding and nonzero spare bits, so a byte string has a single accepted
 * text.
 */
#include "core/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace tavio::crypto {

std::string hex(std::string_view bytes) {
  static const char* d = "0123456789abcdef";
  std::string r;
  r.reserve(bytes.size() * 2);
  // The unsigned type keeps bytes from 0x80 up from becoming negative indexes; 0xAF gives "af".
  for (unsigned char c : bytes) {
    r += d[c >> 4];
    r += d[c & 15];
  }
  return r;
}

struct Sha256::Impl {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = EVP_MD_CTX_new();
  if (!impl_->ctx || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("sha256 init failed");
}
Sha256::~Sha256() { EVP_MD_CTX_free(impl_->ctx); }
void Sha256::update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }
// Ends the digest and does not start a new one, so call one of the two final methods, once, after
// the last update.
std::string Sha256::finalRaw() {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(impl_->ctx, md, &n);
  return std::string(reinterpret_cast<char*>(md), n);
}
std::string Sha256::finalHex() { return hex(finalRaw()); }

std::string sha256(std::string_view data) {
  Sha256 h;
  h.update(data);
  return h.finalRaw();
}
std::string sha256Hex(std::string_view data) { return hex(sha256(data)); }

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &n);
  return hex(std::string_view(reinterpret_cast<char*>(md), n));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  // Different lengths answer at once; the constant-time comparison needs equal sizes.
  if (a.size() != b.size()) return false;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

static const char* kB64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(data[k]); };
  for (; i + 2 < data.size(); i += 3) {
    // Three bytes make 24 bits, cut into four 6-bit digits: "Man" gives 19, 22, 5, 46, which is
    // "TWFu".
    unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte left fills two digits, with four zero bits added: "M" gives "TQ==". Two bytes left
  // fill three digits with two zero bits: "Ma" gives "TWE=".
  if (i + 1 == data.size()) {
    unsigned v = b(i) << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    unsigned v = (b(i) << 16) | (b(i + 1) << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view t) {
  // Empty text passes this test, skips the loop and decodes to an empty string.
  if (t.size() % 4 != 0) return std::nullopt;
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(t.size() / 4 * 3);
  for (size_t i = 0; i < t.size(); i += 4) {
    int a = val(t[i]), b = val(t[i + 1]);
    if (a < 0 || b < 0) return std::nullopt;
    bool last = i + 4 == t.size();
    char c3 = t[i + 2], c4 = t[i + 3];
    if (c3 == '=') {
      if (!last || c4 != '=') return std::nullopt;
      // The four spare bits must be zero. In "TQ==" Q is 16 and passes; "TR==" would yield the
      // same byte, but R is 17 and is refused.
      if (b & 15) return std::nullopt;
      out += static_cast<char>((a << 2) | (b >> 4));
      break;
    }
    int c = val(c3);
    if (c < 0) return std::nullopt;
    if (c4 == '=') {
      if (!last) return std::nullopt;
      // Here two bits are spare: "TWE=" passes with E as 4, "TWF=" fails with F as 5.
      if (c & 3) return std::nullopt;
      out += static_cast<char>((a << 2) | (b >> 4));
      out += static_cast<char>(((b & 15) << 4) | (c >> 2));
      break;
    }
    int d = val(c4);
    if (d < 0) return std::nullopt;
    out += static_cast<char>((a << 2) | (b >> 4));
    out += static_cast<char>(((b & 15) << 4) | (c >> 2));
    out += static_cast<char>(((c & 3) << 6) | d);
  }
  return out;
}

}  // namespace tavio::crypto
