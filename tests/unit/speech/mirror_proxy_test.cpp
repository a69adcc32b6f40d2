// The proxy choice of the public-mirror client: the environment first, then
// the desktop's proxy settings for https requests, with their bypass list.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "media/archive.h"

namespace tavio::media {
namespace {

// The parse result is dereferenced unchecked, so the text must be a valid URL.
http::Url url(const char* text) { return *http::parseUrl(text); }

// Sets the proxy variables for one test, restoring them after.
class ProxyEnvGuard {
 public:
  // Both spellings of each variable are saved and cleared before the test's own are set, so the
  // proxy settings of the machine running the tests cannot leak in.
  ProxyEnvGuard(std::initializer_list<std::pair<const char*, const char*>> set) {
    for (const char* k : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      const char* v = std::getenv(k);
      // An empty optional records that the variable was unset, which is restored differently from
      // one set to an empty text.
      saved_.emplace_back(k, v ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(k);
    }
    for (auto [k, v] : set) ::setenv(k, v, 1);
  }
  ~ProxyEnvGuard() {
    for (auto& [k, v] : saved_) v ? (void)::setenv(k.c_str(), v->c_str(), 1) : (void)::unsetenv(k.c_str());
    // Readers set by a test may capture its local variables, so the reader must go before they do.
    setDesktopProxyReader(nullptr);
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(MirrorProxy, DesktopProxyTextAndBypassList) {
  ProxyEnvGuard env({{"NO_PROXY", "env-excluded.test"}});
  struct Row {
    const char* target;
    const char* proxy;
    const char* bypass;
    const char* want;
  };
  const Row rows[] = {
      {"https://mirror.test/a.zip", "10.0.0.1:3128", "", "http://10.0.0.1:3128"},
      {"https://mirror.test/a.zip", " http=10.0.0.1:80; HTTPS = 10.0.0.2:443 ", "", "http://10.0.0.2:443"},
      {"https://mirror.test/a.zip", "http=10.0.0.1:80", "", ""},
      {"https://mirror/a.zip", "10.0.0.1:3128", "<LOCAL>", ""},
      {"https://mirror.test/a.zip", "10.0.0.1:3128", "<local>", "http://10.0.0.1:3128"},
      {"https://cdn.mirror.test/a.zip", "10.0.0.1:3128", "intranet;.mirror.test", ""},
      {"https://mirror.test/a.zip", "10.0.0.1:3128", "a.test, b.test mirror.test", ""},
      {"https://env-excluded.test/a.zip", "10.0.0.1:3128", "", ""},
      {"https://127.0.0.1:8443/a.zip", "10.0.0.1:3128", "", ""},
      {"http://mirror.test/a.zip", "10.0.0.1:3128", "", ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.target) + " | " + r.proxy + " | " + r.bypass);
    EXPECT_EQ(proxyForWindowsMediaURL(url(r.target), r.proxy, r.bypass), r.want);
  }
}

TEST(MirrorProxy, EnvironmentFirstThenDesktopForHttpsOnly) {
  int asked = 0;
  // Counts its calls, so the blocks below can check when the desktop is asked as well as what
  // comes back.
  auto desktop = [&asked]() -> std::optional<DesktopProxySettings> {
    ++asked;
    return DesktopProxySettings{"desk.test:3128", ""};
  };
  {
    ProxyEnvGuard env({{"HTTPS_PROXY", "http://env.test:8080"}});
    setDesktopProxyReader(desktop);
    EXPECT_EQ(mediaDownloadProxy(url("https://mirror.test/a.zip")), "http://env.test:8080");
  }
  {
    // The environment excluded the host: direct, without asking the desktop.
    ProxyEnvGuard env({{"HTTPS_PROXY", "http://env.test:8080"}, {"NO_PROXY", "mirror.test"}});
    setDesktopProxyReader(desktop);
    EXPECT_EQ(mediaDownloadProxy(url("https://mirror.test/a.zip")), "");
    // The count spans this block and the one before it: neither an environment proxy nor an
    // exclusion reached the desktop.
    EXPECT_EQ(asked, 0);
  }
  {
    // An empty list still clears all six variables, which leaves the desktop as the one source.
    ProxyEnvGuard env({});
    setDesktopProxyReader(desktop);
    EXPECT_EQ(mediaDownloadProxy(url("https://mirror.test/a.zip")), "http://desk.test:3128");
    EXPECT_EQ(mediaDownloadProxy(url("http://mirror.test/a.zip")), "");
    // Two lookups but one call: the http address was answered without reading the desktop
    // settings.
    EXPECT_EQ(asked, 1);
  }
}

// The GNOME settings are read from a memory back end set by the test
// (GSETTINGS_BACKEND=memory in the test's environment).
TEST(MirrorProxy, ReadsTheGnomeProxySettingsInManualModeOnly) {
  GSettingsSchemaSource* src = g_settings_schema_source_get_default();
  // The lookup comes first because g_settings_new aborts the process when a schema is not
  // installed; this way the test fails with a readable message.
  GSettingsSchema* schema = src ? g_settings_schema_source_lookup(src, "org.gnome.system.proxy", TRUE) : nullptr;
  ASSERT_NE(schema, nullptr) << "the schema org.gnome.system.proxy (package gsettings-desktop-schemas) is missing";
  g_settings_schema_unref(schema);
  GSettings* proxy = g_settings_new("org.gnome.system.proxy");
  GSettings* https = g_settings_new("org.gnome.system.proxy.https");
  g_settings_set_string(https, "host", "proxy.corp.test");
  g_settings_set_int(https, "port", 3128);
  const gchar* ignore[] = {"localhost", "*.corp.test", nullptr};
  g_settings_set_strv(proxy, "ignore-hosts", ignore);

  // Host and port are already filled in, so the mode alone explains why no settings come back.
  g_settings_set_string(proxy, "mode", "none");
  EXPECT_FALSE(gnomeProxySettings());
  g_settings_set_string(proxy, "mode", "manual");
  auto s = gnomeProxySettings();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->proxy, "proxy.corp.test:3128");
  // The ignored hosts are joined with semicolons, one of the separators the bypass list accepts.
  EXPECT_EQ(s->bypass, "localhost;*.corp.test");
  g_object_unref(https);
  g_object_unref(proxy);
}

}  // namespace
}  // namespace tavio::media
