/*
 * Reads the server's settings through a lookup function given by the caller and returns either a
 * checked Config or an error. loadConfig goes through listen addresses, paths, numbers and then
 * the model provider. Listen addresses pass through splitHostPort and isLoopbackHost, and the
 * check of model addresses uses the same loopback rule. A bad listen address or number ends the
 * load, while a bad model setting only leaves that model empty with a reason beside it, and
 * loading goes on. Values are trimmed first, so a blank variable counts as unset.
 */
#include "config.h"

#include <arpa/inet.h>

#include <charconv>

#include "core/files.h"
#include "core/format.h"
#include "core/json.h"
#include "core/process.h"
#include "core/utf8.h"

namespace tavio::demo {

namespace {

std::string env(const Getenv& getenv, const char* key) {
  const char* v = getenv(key);
  return v ? utf8::trim(v) : std::string();
}

// An unset or blank variable gives the fallback as it is. Otherwise the whole text must be one
// decimal integer from lo to hi, both ends included.
Result<int> intSetting(const Getenv& getenv, const char* key, int fallback, int lo, int hi) {
  std::string v = env(getenv, key);
  if (v.empty()) return fallback;
  int n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character that does not belong to the number, so p must have
  // reached the end: "12x" yields 12 with p at the x and is refused. A number too large for int
  // shows up in ec.
  if (ec != std::errc() || p != v.data() + v.size() || n < lo || n > hi)
    return fail(format("%s 必须是 %d 到 %d 之间的整数", key, lo, hi));
  return n;
}

bool validModelURL(const std::string& text) {
  // scheme://host[:port][/path]; https, or http to a loopback host.
  auto pos = text.find("://");
  if (pos == std::string::npos) return false;
  std::string scheme = utf8::toLowerASCII(text.substr(0, pos));
  std::string rest = text.substr(pos + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  // With an @ the authority would start with user details, and the split below would take them as
  // part of the host.
  if (authority.empty() || authority.find('@') != std::string::npos) return false;
  std::string host = authority;
  // An IPv6 address has colons of its own, so its end is found by the bracket and not by the last
  // colon.
  if (host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(1, close - 1);
  } else if (auto c = host.rfind(':'); c != std::string::npos) {
    host = host.substr(0, c);
  }
  if (host.empty()) return false;
  if (scheme == "https") return true;
  return scheme == "http" && isLoopbackHost(host);
}

// The five settings of one prefix, from the environment or from
// <model config folder>/<name>.json (keys endpoint, model, api_key, wire_api,
// reasoning_effort). The environment wins key by key.
std::optional<ModelEndpoint> modelSetting(const Getenv& getenv, const std::string& prefix, const fs::path& dir,
                                          const char* fileName, std::string& problem) {
  // The file is read first and the environment laid over it. A file that exists but does not parse
  // is therefore a problem even when the environment holds all five values; an absent file is not.
  ModelEndpoint m;
  if (!dir.empty()) {
    std::error_code ec;
    fs::path f = dir / fileName;
    if (fs::is_regular_file(f, ec)) {
      auto text = files::readFile(f, 1 << 20);
      auto doc = text ? json::parse(*text) : Result<Json>(fail(text.error()));
      if (!doc || !doc->is_object()) {
        problem = "模型配置文件无法读取";
        return std::nullopt;
      }
      auto str = [&](const char* k) {
        auto it = doc->find(k);
        return it != doc->end() && it->is_string() ? utf8::trim(it->get<std::string>()) : std::string();
      };
      m = {str("endpoint"), str("model"), str("api_key"), str("wire_api"), str("reasoning_effort")};
    }
  }
  // A blank variable keeps the value from the file, so the environment can replace a key but not
  // clear it.
  auto over = [&](const char* suffix, std::string& field) {
    std::string v = env(getenv, (prefix + suffix).c_str());
    if (!v.empty()) field = v;
  };
  over("_ENDPOINT", m.endpoint);
  over("_MODEL", m.model);
  over("_API_KEY", m.apiKey);
  over("_WIRE_API", m.wireApi);
  over("_REASONING_EFFORT", m.reasoningEffort);
  // The wire format and the reasoning effort do not count here: with only TAVIO_TEXT_WIRE_API set,
  // the text model is reported as not configured, not as incomplete.
  if (m.endpoint.empty() && m.model.empty() && m.apiKey.empty()) {
    problem = "模型尚未配置";
    return std::nullopt;
  }
  // The wire format has no default and must match one of the two words exactly. An empty reasoning
  // effort is accepted, and the request then leaves it out.
  if (!validModelURL(m.endpoint) || m.model.empty() || m.apiKey.empty() ||
      (m.wireApi != "responses" && m.wireApi != "chat")) {
    problem = "模型配置不完整";
    return std::nullopt;
  }
  return m;
}

}  // namespace

// "localhost" is the one name accepted, in any letter case; other names give false without a
// lookup.
bool isLoopbackHost(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (utf8::equalFoldASCII(h, "localhost")) return true;
  in_addr a4{};
  if (inet_pton(AF_INET, h.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, h.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

Result<std::pair<std::string, int>> splitHostPort(std::string_view addr) {
  std::string host;
  std::string_view portText;
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    // In "[::1]:8080" the bracket closes at 4, the colon must stand at 5 and the port starts at 6.
    // The size test comes before addr[close + 1] is read.
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return fail(format("监听地址 %q 格式无效，应为 主机:端口", addr));
    host = std::string(addr.substr(1, close - 1));
    portText = addr.substr(close + 2);
  } else {
    auto c = addr.rfind(':');
    // Without brackets there must be exactly one colon: "::1:80" could be cut in several places,
    // so it is refused.
    if (c == std::string_view::npos || addr.find(':') != c)
      return fail(format("监听地址 %q 格式无效，应为 主机:端口", addr));
    host = std::string(addr.substr(0, c));
    portText = addr.substr(c + 1);
  }
  int port = -1;
  auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // An empty port fails in ec. Port 0 passes; for a listener it means a free port chosen by the
  // system.
  if (host.empty() || ec != std::errc() || p != portText.data() + portText.size() || port < 0 || port > 65535)
    return fail(format("监听地址 %q 格式无效，应为 主机:端口", addr));
  return std::pair{host, port};
}

Result<Config> loadConfig(const Getenv& getenv) {
  Config c;
  c.demo = env(getenv, "TAVIO_ENV") == "demo";

  std::string addr = env(getenv, "TAVIO_ADDR");
  if (addr.empty()) addr = "127.0.0.1:18080";
  TRY(auto hp, splitHostPort(addr));
  if (!isLoopbackHost(hp.first)) return fail(format("TAVIO_ADDR 必须是本机回环地址：%s", addr));
  c.host = hp.first;
  c.port = hp.second;
  c.publicBaseURL = env(getenv, "TAVIO_PUBLIC_BASE_URL");
  while (!c.publicBaseURL.empty() && c.publicBaseURL.back() == '/') c.publicBaseURL.pop_back();
  c.portFile = env(getenv, "TAVIO_PORT_FILE");

  std::string tlsAddr = env(getenv, "TAVIO_TLS_ADDR");
  if (!tlsAddr.empty()) {
    TRY(auto thp, splitHostPort(tlsAddr));
    if (!isLoopbackHost(thp.first)) return fail(format("TAVIO_TLS_ADDR 必须是本机回环地址：%s", tlsAddr));
    c.tls = true;
    c.tlsHost = thp.first;
    c.tlsPort = thp.second;
    c.tlsCertFile = env(getenv, "TAVIO_TLS_CERT_FILE");
    c.tlsKeyFile = env(getenv, "TAVIO_TLS_KEY_FILE");
    if (c.tlsCertFile.empty() || c.tlsKeyFile.empty())
      return fail("启用 TLS 监听时必须设置 TAVIO_TLS_CERT_FILE 与 TAVIO_TLS_KEY_FILE");
    c.publicTLSBaseURL = env(getenv, "TAVIO_PUBLIC_TLS_BASE_URL");
    while (!c.publicTLSBaseURL.empty() && c.publicTLSBaseURL.back() == '/') c.publicTLSBaseURL.pop_back();
    c.tlsPortFile = env(getenv, "TAVIO_TLS_PORT_FILE");
  }

  std::string db = env(getenv, "TAVIO_DB_PATH");
  c.dbPath = db.empty() ? fs::path("tavio-demo.db") : fs::path(db);
  if (files::hasNul(c.dbPath.string())) return fail("TAVIO_DB_PATH 无效");
  // Made absolute before the folder is taken from it, because the bare default name has an empty
  // parent_path.
  c.dbPath = fs::absolute(c.dbPath);
  c.dataDir = c.dbPath.parent_path();
  std::string up = env(getenv, "TAVIO_DEV_UPLOAD_DIR");
  c.uploadDir = up.empty() ? c.dataDir / "dev-uploads" : fs::absolute(up);
  std::string dl = env(getenv, "TAVIO_DOWNLOADS_DIR");
  c.downloadsDir = dl.empty() ? c.dataDir / "downloads" : fs::absolute(dl);

  std::string ff = env(getenv, "TAVIO_FFMPEG_PATH");
  if (!ff.empty()) {
    std::error_code ec;
    if (fs::is_directory(ff, ec)) ff = (fs::path(ff) / "ffmpeg").string();
    // A given path that does not exist leaves ffmpeg empty; PATH is searched only when the
    // variable is blank.
    c.ffmpeg = fs::exists(ff, ec) ? ff : std::string();
  } else {
    c.ffmpeg = proc::lookPath("ffmpeg");
  }

  TRY(c.demoPolls, intSetting(getenv, "TAVIO_DEMO_POLLS", 2, 0, 1000));
  TRY(c.aiDelayMs, intSetting(getenv, "TAVIO_DEMO_AI_DELAY_MS", 0, 0, 600000));
  TRY(c.timeScale, intSetting(getenv, "TAVIO_DEMO_TIME_SCALE", 1, 1, 1000));
  TRY(int ttl, intSetting(getenv, "TAVIO_TOKEN_TTL_SECONDS", 30 * 24 * 3600, 1, 365 * 24 * 3600));
  c.tokenTTLSeconds = ttl;
  TRY(c.modelTimeoutSeconds, intSetting(getenv, "TAVIO_MODEL_TIMEOUT_SECONDS", 120, 1, 600));
  c.modelCAFile = env(getenv, "TAVIO_MODEL_CA_FILE");
  c.settingsFile = env(getenv, "TAVIO_DEMO_SETTINGS_FILE");
  std::string hosts = env(getenv, "TAVIO_ALLOWED_HOSTS");
  // The <= lets the last name, which has no comma after it, take the same steps; end is then the
  // size, and start moves past it and ends the loop. "a,,B" gives a and b.
  for (size_t start = 0; start <= hosts.size();) {
    size_t end = hosts.find(',', start);
    if (end == std::string::npos) end = hosts.size();
    std::string h = utf8::trim(std::string_view(hosts).substr(start, end - start));
    if (!h.empty()) c.allowedHosts.push_back(utf8::toLowerASCII(h));
    start = end + 1;
  }

  std::string provider = env(getenv, "TAVIO_AI_PROVIDER");
  if (!provider.empty() && provider != "configured-model")
    return fail(format("TAVIO_AI_PROVIDER 不支持 %q", provider));
  c.configuredModel = provider == "configured-model";
  if (c.configuredModel) {
    fs::path dir = env(getenv, "TAVIO_MODEL_CONFIG_DIR");
    c.textModel = modelSetting(getenv, "TAVIO_TEXT", dir, "text.json", c.textModelProblem);
    c.visionModel = modelSetting(getenv, "TAVIO_VISION", dir, "vision.json", c.visionModelProblem);
  }

  c.jwtSecret = env(getenv, "TAVIO_JWT_SECRET");
  c.smsCode = env(getenv, "TAVIO_DEV_SMS_CODE");
  c.healthKey = env(getenv, "TAVIO_HEALTH_KEY");
  return c;
}

}  // namespace tavio::demo
