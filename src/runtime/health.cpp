/*
 * Probes the server on the given port and sorts its answer into Down, Impostor or Healthy.
 * Transport, status, size and JSON shape are tested first and give Down; only an answer that looks
 * healthy has its proof compared. A caller can therefore poll again on Down, while Impostor means
 * that something else holds the port.
 */
#include "runtime/health.h"

#include "core/crypto.h"
#include "core/http.h"
#include "core/id.h"
#include "core/json.h"

namespace tavio::runtime {

namespace {

constexpr std::size_t kMaxHealthBody = 64 * 1024;

}  // namespace

Health checkBundledServer(const HealthQuery& q) {
  // A new nonce for each call ties the proof to this request, so one copied from an earlier answer
  // does not match.
  const std::string nonce = randomHex(16);
  http::Request req;
  req.url = "http://127.0.0.1:" + std::to_string(q.port) +
            (q.customerModel ? "/api/v1/ai/capabilities" : "/api/v1/health") + "?nonce=" + nonce;
  req.headers = {{"Accept", "application/json"}};
  req.noRedirect = true;
  req.maxBody = kMaxHealthBody;
  // No proxy: the check never leaves this machine.
  const http::Client client(http::makeTransport({}), q.timeout);
  auto res = client.send(Context::background(), std::move(req));
  if (!res || res->status != 200 || res->bodyOverLimit || res->bodyError) return Health::Down;

  auto doc = json::parse(res->body);
  if (!doc || !doc->is_object()) return Health::Down;
  auto it = doc->find("data");
  if (it == doc->end() || !it->is_object()) return Health::Down;

  bool demo = false, text = false, vision = false;
  std::string status, service, proof;
  json::Fields f(*it, json::Mode::Lenient, false);
  if (!f.get("demo", demo) || !f.get("status", status) || !f.get("service", service) || !f.get("text", text) ||
      !f.get("vision", vision) || !f.get("proof", proof))
    return Health::Down;
  const bool looksHealthy =
      demo && (q.customerModel ? text && vision : status == "ok" && service == "tavio-ai-server");
  if (!looksHealthy) return Health::Down;
  // Without a key nothing can be proved, so an empty healthKey never gives Healthy.
  if (q.healthKey.empty() || !crypto::constantTimeEqual(proof, crypto::hmacSha256Hex(q.healthKey, nonce)))
    return Health::Impostor;
  return Health::Healthy;
}

}  // namespace tavio::runtime
