// The HTTP client of the public tool mirrors and its proxy choice.
#include <gio/gio.h>

#include <cstdlib>
#include <mutex>

#include "core/utf8.h"
#include "media/archive.h"

namespace tavio::media {

namespace {

// Guards desktopReader, which may be replaced while a download is choosing its proxy.
std::mutex readerMu;
DesktopProxyReader desktopReader;  // empty: the GNOME settings

std::optional<DesktopProxySettings> readDesktopProxy() {
  DesktopProxyReader r;
  {
    std::lock_guard lk(readerMu);
    // Copied under the lock but called after it is released, so a slow reader blocks nobody and
    // may itself call setDesktopProxyReader.
    r = desktopReader;
  }
  return r ? r() : gnomeProxySettings();
}

// A variable set to the empty text counts as not set.
bool nonEmptyEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

// Splits at any of the separators, dropping empty pieces.
std::vector<std::string_view> splitAny(std::string_view s, std::string_view seps) {
  // The pieces are views into s, so its text must outlive them. "a;;b" split at ";" gives "a" and
  // "b".
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t next = s.find_first_of(seps, pos);
    if (next == std::string_view::npos) next = s.size();
    if (next > pos) out.push_back(s.substr(pos, next - pos));
    pos = next + 1;
  }
  return out;
}

}  // namespace

std::optional<DesktopProxySettings> gnomeProxySettings() {
  // The default source is borrowed and must not be released here, unlike the schemas looked up
  // below.
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return std::nullopt;
  // Looked up first because GLib aborts the whole program when settings are opened for a schema
  // that is not installed.
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
  GSettingsSchema* httpsSchema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy.https", TRUE);
  std::optional<DesktopProxySettings> out;
  if (schema && httpsSchema) {
    GSettings* proxy = g_settings_new_full(schema, nullptr, nullptr);
    GSettings* https = g_settings_new_full(httpsSchema, nullptr, nullptr);
    gchar* mode = g_settings_get_string(proxy, "mode");
    gchar* host = g_settings_get_string(https, "host");
    int port = g_settings_get_int(https, "port");
    // Only manual mode with a host and a positive port gives a result; automatic configuration
    // yields nothing.
    if (mode && std::string_view(mode) == "manual" && host && *host && port > 0) {
      DesktopProxySettings s;
      s.proxy = std::string(host) + ":" + std::to_string(port);
      gchar** ignore = g_settings_get_strv(proxy, "ignore-hosts");
      for (gchar** p = ignore; p && *p; ++p) {
        // Joined with ";", one of the separators proxyForWindowsMediaURL splits the bypass text
        // at.
        if (!s.bypass.empty()) s.bypass += ";";
        s.bypass += *p;
      }
      g_strfreev(ignore);
      out = std::move(s);
    }
    g_free(mode);
    g_free(host);
    g_object_unref(https);
    g_object_unref(proxy);
  }
  // The settings objects hold their own references; these two come from the lookups and are
  // released even when only one schema was found.
  if (httpsSchema) g_settings_schema_unref(httpsSchema);
  if (schema) g_settings_schema_unref(schema);
  return out;
}

// An empty reader brings back the GNOME settings.
void setDesktopProxyReader(DesktopProxyReader reader) {
  std::lock_guard lk(readerMu);
  desktopReader = std::move(reader);
}

// The proxy text is either one proxy for everything ("host:8080") or a list by scheme. From
// "http=a:80;https=b:81" an https target takes "b:81"; a scheme not listed gives an empty result,
// meaning no proxy.
std::string proxyForWindowsMediaURL(const http::Url& target, std::string_view proxyText, std::string_view bypassText) {
  std::string chosen;
  if (proxyText.find('=') == std::string_view::npos) {
    chosen = utf8::trim(proxyText);
  } else {
    for (std::string_view entry : splitAny(proxyText, ";")) {
      auto eq = entry.find('=');
      if (eq == std::string_view::npos) continue;
      if (utf8::equalFoldASCII(utf8::trimSpace(entry.substr(0, eq)), target.scheme)) {
        chosen = utf8::trim(entry.substr(eq + 1));
        break;
      }
    }
  }
  if (chosen.empty()) return {};
  std::vector<std::string_view> bypass = splitAny(bypassText, "; ,");
  const std::string host = target.hostname();
  std::string noProxy;
  for (std::string_view b : bypass) {
    // "<local>" covers host names without a dot, so "nas" goes direct.
    if (utf8::equalFoldASCII(b, "<local>") && host.find('.') == std::string::npos) return {};
    if (!noProxy.empty()) noProxy += ",";
    noProxy += b;
  }
  // Exclusions from the environment hold for the desktop proxy as well: bypass "a;b" with "c" from
  // the environment becomes "a,b,c".
  std::string envNoProxy = http::ProxyEnv::fromEnvironment().noProxy;
  if (!envNoProxy.empty()) noProxy += (noProxy.empty() ? "" : ",") + envNoProxy;
  http::ProxyEnv env;
  env.httpsProxy = chosen;
  env.noProxy = noProxy;
  return http::proxyFor(env, target);
}

// The environment comes before the desktop settings. An empty first answer can mean either no
// proxy or an excluded host, so the variables are looked at again before the desktop is asked;
// otherwise its proxy would override the exclusion.
std::string mediaDownloadProxy(const http::Url& target) {
  std::string fromEnv = http::proxyFor(http::ProxyEnv::fromEnvironment(), target);
  if (!fromEnv.empty()) return fromEnv;
  if (target.scheme != "https") return {};
  // The environment names an https proxy but excluded this host.
  if (nonEmptyEnv("HTTPS_PROXY") || nonEmptyEnv("https_proxy")) return {};
  auto desktop = readDesktopProxy();
  if (!desktop || utf8::trimSpace(desktop->proxy).empty()) return {};
  return proxyForWindowsMediaURL(target, desktop->proxy, desktop->bypass);
}

http::Client newMirrorClient(const MirrorSeams& seams) {
  http::TransportOptions o;
  o.trust.systemBundle = seams.systemRoots;
  o.resolve = seams.resolve;
  // The choice is made when the transport asks for a URL, not when the client is built, so a
  // redirect to another host can get a different proxy.
  o.proxy = [](const http::Url& u) { return mediaDownloadProxy(u); };
  o.connectTimeout = std::chrono::milliseconds(30'000);
  o.tlsHandshakeTimeout = std::chrono::milliseconds(10'000);
  http::RedirectPolicy redirects;
  redirects.maxRedirects = kMirrorMaxRedirects;
  redirects.httpsOnly = true;
  redirects.refuseUserInfo = true;
  return http::Client(http::makeTransport(std::move(o)), kMirrorRequestTimeout, redirects);
}

}  // namespace tavio::media
