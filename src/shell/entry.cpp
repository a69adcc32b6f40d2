#include "shell/entry.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/outputs.h"
#include "app/site/site_windows.h"
#include "config/config.h"
#include "platform/folders.h"
#include "runtime/runtime.h"
#include "shell/assets.h"
#include "shell/browser_road.h"
#include "shell/desktop.h"
#include "shell/host.h"
#include "shell/instance.h"
#include "update/install.h"

extern char** environ;

namespace tavio::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPageAddressLine = "TavioAI漫剧 页面地址: ";

// The main view's data folder: WEBVIEW2_USER_DATA_FOLDER (then removed from
// the environment), else the "webview" folder of TAVIO_CLIENT_CONFIG_DIR,
// else the program's folder in the user's local application data.
fs::path mainViewDataFolder() {
  if (const char* v = std::getenv("WEBVIEW2_USER_DATA_FOLDER"); v && *v) {
    fs::path p = v;
    ::unsetenv("WEBVIEW2_USER_DATA_FOLDER");
    return p;
  }
  if (const char* c = std::getenv("TAVIO_CLIENT_CONFIG_DIR"); c && *c) return fs::path(c) / "webview";
  if (auto d = platform::appDataDir()) return *d / "webview";
  return fs::path("webview");
}

// "--serve-page=HOST:PORT" chooses the browser road's listener (default 127.0.0.1:0).
void pageAddress(int argc, char** argv, std::string& host, int& port) {
  host = "127.0.0.1";
  port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    constexpr std::string_view flag = "--serve-page=";
    if (a.substr(0, flag.size()) != flag) continue;
    std::string_view v = a.substr(flag.size());
    auto colon = v.rfind(':');
    if (colon == std::string_view::npos) continue;
    std::string_view h = v.substr(0, colon);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    host = std::string(h);
    port = std::atoi(std::string(v.substr(colon + 1)).c_str());
  }
}

// The browser road until the program is asked to end (SIGTERM, SIGINT, or quit).
int runBrowserRoad(app::App& app, const ProgramOptions& opts, int argc, char** argv, SingleInstance* instance) {
  auto headless = std::make_shared<HeadlessHost>();
  headless->nameFoldersWith([&app](const std::string& path) { return app::shownFolder(app, path); });
  std::shared_ptr<Host> services = opts.decorateHost ? opts.decorateHost(headless) : headless;
  app.shell = services;
  AssetHandler assets(app);
  Context shellCtx = Context::background().child();
  app.startup(shellCtx);

  std::string host;
  int port;
  pageAddress(argc, argv, host, port);
  auto road = BrowserRoad::start(app, assets, headless, host, port);
  if (!road) {
    std::fprintf(stderr, "Error: %s\n", road.error().message().c_str());
    app.shutdown();
    return 0;
  }
  // Printed to the terminal only: the address holds the single-use ticket.
  std::printf("%s%s\n", kPageAddressLine, (*road)->ticketURL().c_str());
  std::fflush(stdout);
  // A second launch prints a fresh address for this instance.
  if (instance) instance->setShowAnswer([r = road->get()] { return r->freshTicketURL(); });
  // Site windows need the desktop window.
  app::setSiteWindowsUnavailable(app, app::kNeedsDesktopWindow);

  // SIGTERM and SIGINT end the program like the tray's exit.
  static int wakePipe[2] = {-1, -1};
  if (::pipe2(wakePipe, O_CLOEXEC) != 0) wakePipe[0] = wakePipe[1] = -1;
  struct sigaction sa{};
  sa.sa_handler = [](int) {
    char c = 1;
    if (wakePipe[1] >= 0) (void)!::write(wakePipe[1], &c, 1);
  };
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  std::thread signals([&] {
    char c;
    if (wakePipe[0] >= 0 && ::read(wakePipe[0], &c, 1) == 1 && c == 1) headless->quit();
  });
  headless->waitForQuit();
  if (instance) instance->setShowAnswer(nullptr);
  if (instance) instance->setEnding();
  app.stopIntake();
  app.shutdown();
  shellCtx.cancel();
  (*road)->stop();
  // Wake the signal thread if it still waits.
  char stop = 0;
  if (wakePipe[1] >= 0) (void)!::write(wakePipe[1], &stop, 1);
  signals.join();
  return 0;
}

}  // namespace

int runProgram(int argc, char** argv, const ProgramOptions& opts) {
  // The arguments and environment as launched, for a restart after an update.
  update::captureLaunch(argc, argv, environ);
  // One instance per user: a second launch shows the first and ends.
  std::string answer;
  auto inst = SingleInstance::acquire(SingleInstance::defaultDir(), nullptr, SingleInstance::kEndingWait, &answer);
  if (!inst) {
    std::fprintf(stderr, "Error: %s\n", inst.error().message().c_str());
    return 0;
  }
  if (inst->first == SingleInstance::Outcome::Second) {
    // The first instance runs the browser road: its fresh single-use address.
    if (answer.rfind("http://", 0) == 0) {
      std::printf("%s%s\n", kPageAddressLine, answer.c_str());
      std::fflush(stdout);
    }
    return 0;
  }
  std::unique_ptr<SingleInstance> instance = std::move(inst->second);

  fs::path dataDir = mainViewDataFolder();
  // The edition's runtime (the demo server of a demo installation) comes
  // before anything else; a failure ends the process before any window.
  runtime::RuntimeOptions ro;
  ro.build.builtinServerURL = opts.build.builtinServerURL;
  auto cleanup = runtime::prepareBundledRuntime(ro);
  if (!cleanup) {
    runtime::showStartupError(cleanup.error());
    return 0;
  }
  bool startHidden = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--autostart") == 0) startHidden = true;

  bool display = initDisplay(&argc, &argv);
  app::App app(opts.build);
  int rc = 0;
  if (display) {
    DesktopOptions d{dataDir, startHidden, opts.extraPageScript, opts.decorateHost};
    auto st = runDesktop(app, d, instance.get());
    if (!st) std::fprintf(stderr, "Error: %s\n", st.error().message().c_str());
  } else {
    rc = runBrowserRoad(app, opts, argc, argv, instance.get());
  }
  // The demo server this process started goes after the window.
  (*cleanup)();
  // An installed update restarts the program in place of this process.
  if (auto st = update::runPendingRestart(); !st)
    std::fprintf(stderr, "Error: %s\n", st.error().message().c_str());
  return rc;
}

int runProgram(int argc, char** argv) { return runProgram(argc, argv, ProgramOptions{}); }

}  // namespace tavio::shell
