// The speech model check (size and SHA-256 of the 228 MiB model file, as
// SherpaModels::Verify runs it) against OpenSSL on this machine, in one run:
//   evp    the EVP digest over the same bytes already in memory;
//   dgst   "openssl dgst -sha256" over the same file;
//   speed  "openssl speed -evp sha256" on 256 KiB blocks: one block hashed
//          again and again from the processor's cache, the digest's ceiling,
//          which no hash of a file larger than the cache reaches.
// Each runs 5 times (or "--runs N"), alternating; figures are the medians in
// MiB/s and the share of ours in each (target: ≥ 90 %).
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "aiclient/sherpa_models.h"
#include "core/context.h"
#include "core/crypto.h"
#include "core/process.h"
#include "support/figures.h"
#include "support/scratch.h"

using namespace tavio;
namespace fs = std::filesystem;

namespace {

// The size of the recognition model file.
constexpr std::size_t kModelBytes = 239'233'841;

std::string evpDigestHex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return crypto::hex(std::string_view(reinterpret_cast<char*>(md), n));
}

bool writeAll(const fs::path& file, const std::string& bytes) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  std::size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
  return ::close(fd) == 0 && off == bytes.size();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  bench::ScratchDir scratch("tavio-hash-bench");
  const fs::path dir = scratch.path();
  if (dir.empty()) return 1;

  std::string bytes(kModelBytes, '\0');
  std::mt19937_64 rng(20);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t v = rng();
    std::memcpy(bytes.data() + i, &v, 8);
  }
  const fs::path file = dir / "model.int8.onnx";
  if (!writeAll(file, bytes)) {
    std::fprintf(stderr, "could not write %s\n", file.c_str());
    return 1;
  }
  const std::string want = evpDigestHex(bytes);
  auto models = aiclient::SherpaModels::NewSherpaModels(
      dir, {{"model.int8.onnx", "", want, static_cast<std::int64_t>(kModelBytes)}});
  const auto ctx = Context::background();
  bool ok = true;
  auto ours = [&] {
    if (auto st = models->Verify(ctx); !st) {
      std::fprintf(stderr, "verify: %s\n", st.error().what());
      ok = false;
    }
  };
  auto inMemory = [&] { ok = evpDigestHex(bytes) == want && ok; };
  auto tool = [&] {
    proc::Options o;
    o.program = "openssl";
    o.args = {"dgst", "-sha256", "-r", file.string()};
    auto r = proc::run(ctx, o);
    if (!r.ok() || r.out.substr(0, 64) != want) {
      std::fprintf(stderr, "openssl dgst: %s\n", r.err.c_str());
      ok = false;
    }
  };
  std::vector<double> speeds;
  auto speed = [&] {
    proc::Options o;
    o.program = "openssl";
    o.args = {"speed", "-evp", "sha256", "-bytes", "262144", "-seconds", "1", "-mr"};
    auto r = proc::run(ctx, o);
    // The machine-readable result: "+F:<n>:sha256:<bytes per second>".
    const auto at = r.out.find("+F:");
    const auto lineEnd = at == std::string::npos ? at : r.out.find('\n', at);
    const auto last = at == std::string::npos ? at : r.out.rfind(':', lineEnd);
    if (!r.ok() || last == std::string::npos) {
      std::fprintf(stderr, "openssl speed: %s\n", r.err.c_str());
      ok = false;
      return;
    }
    speeds.push_back(std::strtod(r.out.c_str() + last + 1, nullptr) / (1 << 20));
  };
  ours();  // warm the page cache and check the digest agrees
  std::vector<double> o, m, t;
  for (int i = 0; i < runs && ok; ++i) {
    if (i % 2 == 0) {
      o.push_back(bench::timed(ours));
      m.push_back(bench::timed(inMemory));
      t.push_back(bench::timed(tool));
      speed();
    } else {
      speed();
      t.push_back(bench::timed(tool));
      m.push_back(bench::timed(inMemory));
      o.push_back(bench::timed(ours));
    }
  }
  if (!ok) return 1;
  const double mib = static_cast<double>(kModelBytes) / (1 << 20);
  const double ourRate = mib / bench::median(o), memRate = mib / bench::median(m), toolRate = mib / bench::median(t);
  bench::figure("model_hash_ours", ourRate, "MiB/s", 1);
  bench::figure("model_hash_openssl_evp", memRate, "MiB/s", 1);
  const double speedRate = bench::median(speeds);
  bench::figure("model_hash_openssl_dgst", toolRate, "MiB/s", 1);
  bench::figure("model_hash_openssl_speed", speedRate, "MiB/s", 1);
  bench::figure("model_hash_share_of_evp", 100 * ourRate / memRate, "%", 1);
  bench::figure("model_hash_share_of_dgst", 100 * ourRate / toolRate, "%", 1);
  bench::figure("model_hash_share_of_speed", 100 * ourRate / speedRate, "%", 1);
  return 0;
}
