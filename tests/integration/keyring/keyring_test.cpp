// Data protection with the desktop keyring: a real gnome-keyring daemon on
// the test's own session bus holds the key while it answers; a keyring that
// does not answer in time, or none at all, leaves the key file in charge, and
// bytes open with the protector their header names.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "platform/protect.h"
#include "test_env.h"

namespace tavio::platform {
namespace {

// Whether some process owns the Secret Service name on the session bus.
bool secretServiceOwned() {
  FILE* p = ::popen("dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
                    "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null",
                    "r");
  if (!p) return false;
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out.find("boolean true") != std::string::npos;
}

// Waits up to a minute for cond, ending as soon as it holds.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 600 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return cond();
}

// gnome-keyring-daemon serving the Secret Service, its login keyring made
// and unlocked with a password given on standard input.
class KeyringDaemon {
 public:
  KeyringDaemon() {
    test::requireTool("gnome-keyring-daemon");
    test::requireTool("dbus-send");
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) ADD_FAILURE() << "run under dbus-run-session";
    int in[2];
    if (::pipe(in) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::close(in[0]);
      ::close(in[1]);
      ::setpgid(0, 0);
      ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground", "--components=secrets", "--unlock",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    const std::string password = "keyring-test-password";
    EXPECT_EQ(::write(in[1], password.data(), password.size()), static_cast<ssize_t>(password.size()));
    ::close(in[1]);
    EXPECT_TRUE(eventually(secretServiceOwned)) << "the keyring daemon never took its bus name";
  }
  ~KeyringDaemon() { stop(); }

  void pause() { ::kill(pid_, SIGSTOP); }
  void resume() { ::kill(pid_, SIGCONT); }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGCONT);
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    EXPECT_TRUE(eventually([] { return !secretServiceOwned(); }));
  }

 private:
  pid_t pid_ = -1;
};

std::string opened(const std::string& sealed) {
  auto plain = unprotectData(sealed);
  EXPECT_TRUE(plain) << plain.error().message();
  return plain ? *plain : std::string("<not opened>");
}

std::string sealed(const std::string& plain, std::string_view protector) {
  auto s = protectData(plain);
  EXPECT_TRUE(s) << s.error().message();
  if (!s) return {};
  EXPECT_EQ(protectorOf(*s), protector);
  return *s;
}

TEST(Keyring, ARunningKeyringSealsAndKeyFileBytesStillOpen) {
  std::string before = sealed("from the key file", kKeyFileProtector);
  KeyringDaemon daemon;
  std::string first = sealed("from the keyring", kSecretServiceProtector);
  std::string second = sealed("again", kSecretServiceProtector);
  EXPECT_EQ(opened(first), "from the keyring");
  EXPECT_EQ(opened(second), "again");
  EXPECT_EQ(opened(before), "from the key file");
  EXPECT_EQ(first.find("from the keyring"), std::string::npos);
}

TEST(Keyring, AKeyringThatDoesNotAnswerInTimeLeavesTheKeyFileInCharge) {
  KeyringDaemon daemon;
  std::string kept = sealed("kept in the keyring", kSecretServiceProtector);
  daemon.pause();
  std::string fallback = sealed("while it sleeps", kKeyFileProtector);
  EXPECT_EQ(opened(fallback), "while it sleeps");
  auto refused = unprotectData(kept);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), ErrUnprotectFailed)) << refused.error().message();
  daemon.resume();
  EXPECT_EQ(opened(kept), "kept in the keyring");
}

TEST(Keyring, WithoutARunningKeyringNoneIsStartedAndItsBytesWaitForIt) {
  std::string kept;
  {
    KeyringDaemon daemon;
    kept = sealed("kept in the keyring", kSecretServiceProtector);
  }
  // The bus could start gnome-keyring from its service file; nothing may ask it to.
  std::string plain = sealed("no keyring", kKeyFileProtector);
  EXPECT_EQ(opened(plain), "no keyring");
  auto refused = unprotectData(kept);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), ErrUnprotectFailed));
  EXPECT_FALSE(secretServiceOwned()) << "the keyring was started for us";

  // The keyring keeps its key across its restarts.
  KeyringDaemon again;
  EXPECT_EQ(opened(kept), "kept in the keyring");
}

}  // namespace
}  // namespace tavio::platform
