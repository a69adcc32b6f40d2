// The bridge round trip of a trivial method (GetVersion): the dispatcher
// alone, the browser road's HTTP call in process, and the desktop road from
// the page's own script in WebKitGTK (with the program's memory while the page
// is open, summed over the program and its web processes).
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "core/json.h"
#include "core/process.h"
#include "shell/assets.h"
#include "shell/browser_road.h"

namespace fs = std::filesystem;
using namespace tavio;

namespace {

void BM_DispatchGetVersion(benchmark::State& state) {
  app::App a;
  for (auto _ : state) benchmark::DoNotOptimize(a.call("GetVersion", "[]"));
}
BENCHMARK(BM_DispatchGetVersion);

void BM_BrowserRoadCall(benchmark::State& state) {
  app::App a;
  shell::AssetHandler assets(a);
  auto host = std::make_shared<shell::HeadlessHost>();
  auto road = shell::BrowserRoad::start(a, assets, host, "127.0.0.1", 0);
  if (!road) {
    state.SkipWithError(road.error().message().c_str());
    return;
  }
  std::string url = (*road)->ticketURL();
  std::string origin = "http://127.0.0.1:" + std::to_string((*road)->port());
  httplib::Client cli("127.0.0.1", (*road)->port());
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  auto ticket = cli.Get(url.substr(origin.size()));
  std::string cookie = ticket ? ticket->get_header_value("Set-Cookie") : "";
  cookie = cookie.substr(0, cookie.find(';'));
  httplib::Headers h{{"Cookie", cookie}, {"Origin", origin}, {"X-Tavio-Bridge", "1"}};
  for (auto _ : state) {
    auto res = cli.Post("/__tavio/call/GetVersion", h, "[]", "application/json");
    if (!res || res->status != 200) {
      state.SkipWithError("call failed");
      break;
    }
  }
  (*road)->stop();
}
BENCHMARK(BM_BrowserRoadCall)->UseRealTime();

// Proportional memory of a process and all its descendants, in MiB.
double treePssMiB(pid_t pid) {
  double kb = 0;
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  while (rollup >> key) {
    if (key == "Pss:") {
      double v;
      rollup >> v;
      kb += v;
      break;
    }
  }
  std::error_code ec;
  for (const auto& t : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream children(t.path() / "children");
    pid_t c;
    while (children >> c) kb += treePssMiB(c) * 1024;
  }
  return kb / 1024;
}

void BM_DesktopRoadCall(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("no display: run under xvfb-run");
    return;
  }
  const char* dist = std::getenv("TAVIO_DIST_DIR");
  fs::path dir = fs::temp_directory_path() / ("tavio-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  const int calls = static_cast<int>(state.range(0));
  std::ofstream(dir / "page.js") << "(async () => { const app = window.__tavio.app; await app.GetVersion();"
                                    "const n = " << calls << "; const t0 = performance.now();"
                                    "for (let i = 0; i < n; i++) await app.GetVersion();"
                                    "const ms = (performance.now() - t0) / n;"
                                    "await app.TestReport(JSON.stringify({ms}));})();";
  fs::path log = dir / "out.log";
  proc::Options o;
  o.program = (fs::path(dist ? dist : "dist") / "bin" / "tavio-ai-drama-test").string();
  o.env = proc::withEnv(proc::currentEnvironment(),
                        {"HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + (dir / "run").string(),
                         "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_DATA_HOME=" + (dir / "data").string(),
                         "XDG_CACHE_HOME=" + (dir / "cache").string(), "TAVIO_CLIENT_CONFIG_DIR=" + (dir / "cfg").string(),
                         "TAVIO_CLIENT_STORAGE_PATH=" + (dir / "storage").string(),
                         "TAVIO_TEST_PAGE_SCRIPT=" + (dir / "page.js").string(), "NO_AT_BRIDGE=1"});
  o.stdoutTo = proc::Sink::appendTo(log.string());
  o.stderrTo = proc::Sink::null();
  for (auto _ : state) {
    auto child = proc::spawn(Context::background(), o);
    if (!child) {
      state.SkipWithError(child.error().message().c_str());
      break;
    }
    double ms = -1;
    for (int i = 0; i < 1200 && ms < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::stringstream ss;
      ss << std::ifstream(log).rdbuf();
      std::string text = ss.str();
      auto at = text.rfind("TAVIO-TEST ");
      if (at == std::string::npos) continue;
      auto j = json::parse(text.substr(at + 11, text.find('\n', at) - at - 11));
      if (j && j->contains("ms")) ms = (*j)["ms"].get<double>();
    }
    state.counters["page_pss_MiB"] = treePssMiB(child->pid());
    child->kill(SIGTERM);
    child->wait();
    fs::remove(log);
    if (ms < 0) {
      state.SkipWithError("no figure from the page");
      break;
    }
    state.SetIterationTime(ms / 1000.0);
    state.counters["ms_per_call"] = ms;
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_DesktopRoadCall)->Arg(500)->Iterations(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
