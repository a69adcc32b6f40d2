// The launcher with the real demo server program in a temporary installation.
#include <gtest/gtest.h>

#include "core/json.h"
#include "runtime/health.h"
#include "runtime_support.h"

using namespace tavio;
using namespace tavio::runtime;
using namespace tavio::runtime::testing;
using namespace std::chrono_literals;

// The same port is probed before and after the cleanup: the Healthy answer first shows that a
// server was there, so the Down answer at the end can only come from its stop.
TEST(DemoServerLaunch, StartsTheDemoServerThatProvesItselfAndStopsIt) {
  DemoInstall install{DEMO_SERVER_PROGRAM};
  MapEnvironment env = install.clientEnvironment();
  auto cleanup = prepareBundledRuntime(install.options(env));
  ASSERT_TRUE(cleanup) << cleanup.error().message() << "\n"
                       << test::readFile(install.serverData / "server.stderr.log");
  ASSERT_TRUE(cleanup->serverPid());
  // Serves as the process group id after the cleanup, so the group check means something only if
  // the server leads its own group; a number that names no group would count as gone at once.
  const pid_t pid = *cleanup->serverPid();

  auto secrets = json::parse(test::readFile(install.serverData / "demo-secrets.json"));
  ASSERT_TRUE(secrets && secrets->is_object());
  const std::string key = (*secrets)["TAVIO_HEALTH_KEY"];
  EXPECT_EQ(checkBundledServer({install.port, key, false, 2000ms}), Health::Healthy);
  // The proof is bound to this installation's key.
  EXPECT_EQ(checkBundledServer({install.port, std::string(64, '0'), false, 2000ms}), Health::Impostor);
  EXPECT_TRUE(fs::exists(install.serverData / "tavio-demo.db"));

  (*cleanup)();
  EXPECT_TRUE(groupGone(pid));
  EXPECT_EQ(checkBundledServer({install.port, key, false, 500ms}), Health::Down);
}
