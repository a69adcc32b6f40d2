// The health check of the local demo server: one GET on the IPv4 loopback
// address carrying a fresh nonce; the answer must prove knowledge of the
// installation's health key (HMAC-SHA256 of the nonce).
#pragma once

#include <chrono>
#include <string>

namespace tavio::runtime {

enum class Health {
  Down,       // no healthy answer (nothing listening, an error, another shape)
  Healthy,    // our demo server: a healthy answer with the right proof
  Impostor,   // a healthy-looking answer without the right proof
};

struct HealthQuery {
  int port = 0;
  std::string healthKey;
  // Ask the capabilities address (text and vision must be available) instead
  // of the health address.
  bool customerModel = false;
  std::chrono::milliseconds timeout{500};  // the whole exchange, already scaled
};

Health checkBundledServer(const HealthQuery& q);

// What a loopback GET answered.
struct LoopbackAnswer {
  int status = 0;
  std::string body;
};

// GET http://127.0.0.1:port + target over HTTP/1.0 within timeout. Nothing
// when the exchange fails, is cut short, or the body passes maxBody bytes.
bool loopbackGet(int port, const std::string& target, std::chrono::milliseconds timeout,
                 std::size_t maxBody, LoopbackAnswer& out);

}  // namespace tavio::runtime
