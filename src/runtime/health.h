// The health check of the local demo server: one GET on the IPv4 loopback
// address carrying a fresh nonce; the answer must prove knowledge of the
// installation's health key (HMAC-SHA256 of the nonce).
#pragma once

#include <chrono>
#include <string>

namespace tavio::runtime {

enum class Health {
  Down,      // no healthy answer (nothing listening, an error, another shape)
  Healthy,   // our demo server: a healthy answer with the right proof
  Impostor,  // a healthy-looking answer without the right proof
};

struct HealthQuery {
  int port = 0;
  std::string healthKey;
  // Ask the capabilities address (text and vision must be available) instead
  // of the health address.
  bool customerModel = false;
  // The whole exchange (nominal: shortened by the test time scale).
  std::chrono::milliseconds timeout{500};
};

Health checkBundledServer(const HealthQuery& q);

}  // namespace tavio::runtime
