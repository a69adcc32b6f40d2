// The shell's figures, each printed as one line "name=value unit", each
// paired with its raw counterpart measured in the same run:
//
// - the bridge call of a trivial method (GetVersion) on the browser road's
//   HTTP listener from an HTTP client in this process, against an empty
//   fetch (a small 404) from the same client to the same listener; and a
//   call whose answer is 500 K characters of rows (TestRows), with the
//   program's CPU per call (the client asks for compression as a browser
//   does);
// - under a display (xvfb-run): the desktop road from the page's own script
//   in WebKitGTK, against an empty fetch of the page's own scheme from the
//   same page, and the same 500 K-character call; the proportional memory (PSS) of the program and its web
//   processes with the page open, process by process, and once more with a
//   site window open on a loopback page (with the distinct pages the tree
//   maps, which other programs on the machine do not change); the time from
//   spawn to the page's ready signal, cold (a fresh home) and warm (the
//   second launch).
//
// WebKit's clock in the page counts whole milliseconds: the desktop median is
// the median of the means of batches of calls; the 99th percentile is of
// single calls, to that resolution.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

#include "app/app.h"
#include "core/json.h"
#include "core/process.h"
#include "shell/assets.h"
#include "shell/browser_road.h"
#include "testhooks/hooks.h"

namespace fs = std::filesystem;
using namespace tavio;
using Clock = std::chrono::steady_clock;

namespace {

void figure(const std::string& name, double value, const char* unit) {
  std::printf("%s=%.3f %s\n", name.c_str(), value, unit);
  std::fflush(stdout);
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void pair(const std::string& name, const std::vector<double>& ours, const std::vector<double>& raw, const char* unit,
          const std::vector<double>& oursTail = {}, const std::vector<double>& rawTail = {}) {
  const auto& ot = oursTail.empty() ? ours : oursTail;
  const auto& rt = rawTail.empty() ? raw : rawTail;
  figure(name + "_call_median", percentile(ours, 0.5), unit);
  figure(name + "_call_p99", percentile(ot, 0.99), unit);
  figure(name + "_empty_fetch_median", percentile(raw, 0.5), unit);
  figure(name + "_empty_fetch_p99", percentile(rt, 0.99), unit);
  figure(name + "_call_over_empty_fetch_median", percentile(ours, 0.5) / percentile(raw, 0.5), "x");
}

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// The CPU this process has used, user and system, in milliseconds.
double processCpuMs() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// The size of the large answer timed on both roads, in characters.
constexpr int kLargeAnswerChars = 500000;

// ---- the bridge in process and on the browser road's listener ----

void dispatchFigures() {
  app::App a;
  constexpr int kCalls = 200000;
  for (int i = 0; i < 1000; ++i) a.call("GetVersion", "[]");
  auto t0 = Clock::now();
  for (int i = 0; i < kCalls; ++i) a.call("GetVersion", "[]");
  figure("dispatch_getversion_mean", msSince(t0) * 1000.0 / kCalls, "us");
}

void browserRoadHttpFigures() {
  app::App a;
  shell::AssetHandler assets(a);
  auto host = std::make_shared<shell::HeadlessHost>();
  auto road = shell::BrowserRoad::start(a, assets, host, "127.0.0.1", 0);
  if (!road) {
    std::fprintf(stderr, "browser road: %s\n", road.error().message().c_str());
    return;
  }
  std::string origin = "http://127.0.0.1:" + std::to_string((*road)->port());
  httplib::Client cli("127.0.0.1", (*road)->port());
  cli.set_keep_alive(true);
  cli.set_tcp_nodelay(true);
  // The ticket hands the key over in the address fragment.
  auto ticket = cli.Get((*road)->ticketURL().substr(origin.size()));
  std::string location = ticket ? ticket->get_header_value("Location") : "";
  auto at = location.find("#tavio-key=");
  std::string key = at == std::string::npos ? "" : location.substr(at + 11, 64);
  httplib::Headers h{{"X-Tavio-Key", key}, {"Origin", origin}, {"X-Tavio-Bridge", "1"}};
  auto call = [&] {
    auto res = cli.Post("/__tavio/call/GetVersion", h, "[]", "application/json");
    return res && res->status == 200;
  };
  auto empty = [&] {
    auto res = cli.Get("/bench-empty");
    return res && res->status == 404;
  };
  if (!call() || !empty()) {
    std::fprintf(stderr, "browser road: the call or the empty fetch failed\n");
    (*road)->stop();
    return;
  }
  std::vector<double> calls, fetches;
  for (int i = 0; i < 3000; ++i) {
    auto t0 = Clock::now();
    call();
    calls.push_back(msSince(t0));
    t0 = Clock::now();
    empty();
    fetches.push_back(msSince(t0));
  }
  pair("browser_road_http_client", calls, fetches, "ms");

  // The large answer; the client offers what a browser offers.
  httplib::Headers hb = h;
  hb.emplace("Accept-Encoding", "gzip, deflate, br");
  const std::string args = "[" + std::to_string(kLargeAnswerChars) + "]";
  std::size_t sent = 0;
  std::string encoding;
  auto large = [&] {
    auto res = cli.Post("/__tavio/call/TestRows", hb, args, "application/json");
    if (res) encoding = res->get_header_value("Content-Encoding");
    if (res) sent = res->body.size();
    return res && res->status == 200;
  };
  if (!large()) {
    std::fprintf(stderr, "browser road: the large call failed\n");
  } else {
    std::vector<double> larges;
    const double cpu0 = processCpuMs();
    constexpr int kLarge = 100;
    for (int i = 0; i < kLarge; ++i) {
      auto t0 = Clock::now();
      large();
      larges.push_back(msSince(t0));
    }
    figure("browser_road_http_client_500k_call_median", percentile(larges, 0.5), "ms");
    figure("browser_road_http_client_500k_call_p99", percentile(larges, 0.99), "ms");
    figure("browser_road_http_client_500k_call_cpu_mean", (processCpuMs() - cpu0) / kLarge, "ms");
    figure("browser_road_http_client_500k_call_answer_kib", static_cast<double>(sent) / 1024.0, "KiB");
    std::printf("browser_road_http_client_500k_call_encoding=%s\n", encoding.empty() ? "identity" : encoding.c_str());
  }
  (*road)->stop();
}

// ---- the desktop program ----

// The loopback site of the site window.
class Site {
 public:
  Site() {
    srv_.Get("/page", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>site</title></head>"
          "<body><h1>本机站点</h1><p>一个简单的页面。</p><textarea></textarea></body></html>",
          "text/html; charset=utf-8");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~Site() {
    srv_.stop();
    thread_.join();
  }
  std::string page() const { return "http://127.0.0.1:" + std::to_string(port_) + "/page"; }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

struct ProcessPss {
  pid_t pid;
  std::string name;
  double mib;
};

std::string readSmall(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The proportional memory of a process and of all its descendants.
void treePss(pid_t pid, std::vector<ProcessPss>& out) {
  std::string base = "/proc/" + std::to_string(pid);
  std::string rollup = readSmall(base + "/smaps_rollup");
  auto at = rollup.find("\nPss:");
  if (at == std::string::npos) return;
  double kb = std::strtod(rollup.c_str() + at + 5, nullptr);
  std::string name = readSmall(base + "/comm");
  while (!name.empty() && name.back() == '\n') name.pop_back();
  out.push_back({pid, name, kb / 1024});
  std::error_code ec;
  for (const auto& t : fs::directory_iterator(base + "/task", ec)) {
    std::ifstream children(t.path() / "children");
    pid_t c;
    while (children >> c) treePss(c, out);
  }
}

// The distinct physical pages that the processes map, in MiB: what the tree
// holds as if it ran alone. PSS divides a shared library's pages among every
// process on the machine that maps them, so it falls while other WebKit
// programs run; this figure does not. -1 without the right to read frame
// numbers (root).
double treeOwnMiB(const std::vector<pid_t>& pids) {
  std::unordered_set<std::uint64_t> frames;
  const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  for (pid_t pid : pids) {
    std::string base = "/proc/" + std::to_string(pid);
    int fd = ::open((base + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::ifstream smaps(base + "/smaps");
    std::string line;
    std::uint64_t start = 0, end = 0;
    std::vector<std::uint64_t> entries;
    while (std::getline(smaps, line)) {
      unsigned long long a, b;
      if (std::sscanf(line.c_str(), "%llx-%llx ", &a, &b) == 2 && line.find(':') > line.find(' ')) {
        start = a;
        end = b;
        continue;
      }
      // Only mappings with resident pages are walked (the engine reserves
      // gigabytes it never touches).
      if (line.rfind("Rss:", 0) != 0 || std::strtoull(line.c_str() + 4, nullptr, 10) == 0) continue;
      entries.resize((end - start) / page);
      ssize_t got = ::pread(fd, entries.data(), entries.size() * 8, static_cast<off_t>(start / page * 8));
      for (ssize_t i = 0; i < got / 8; ++i) {
        std::uint64_t e = entries[static_cast<std::size_t>(i)];
        std::uint64_t frame = e & ((1ull << 55) - 1);
        if ((e >> 63) & 1 && frame != 0) frames.insert(frame);
      }
    }
    ::close(fd);
  }
  return frames.empty() ? -1 : static_cast<double>(frames.size() * page) / (1024.0 * 1024.0);
}

struct TreeMemory {
  double pss = 0;
  double resident = -1;
};

TreeMemory printPss(const std::string& prefix, pid_t root) {
  std::vector<ProcessPss> all;
  treePss(root, all);
  double total = 0;
  std::map<std::string, int> seen;
  for (const auto& p : all) {
    total += p.mib;
    int n = ++seen[p.name];
    std::string name = p.name;
    std::replace(name.begin(), name.end(), ' ', '_');
    figure(prefix + "_pss." + name + (n > 1 ? "." + std::to_string(n) : ""), p.mib, "MiB");
  }
  figure(prefix + "_pss_total", total, "MiB");
  std::vector<pid_t> pids;
  for (const auto& p : all) pids.push_back(p.pid);
  double own = treeOwnMiB(pids);
  if (own >= 0) figure(prefix + "_tree_resident", own, "MiB");
  return {total, own};
}

// The page's part, in steps that the bench starts one by one (a file that
// appears): the page's ready signal; once memory was read, the bridge and an
// empty fetch of the page's own scheme in turns; then a site window on a
// loopback page.
std::string pageScript(const fs::path& dir, const std::string& site) {
  Json s = Json::object();
  s["dir"] = dir.string();
  s["site"] = site;
  s["largeChars"] = kLargeAnswerChars;
  return "const S = " + json::encode(s) + ";\n" + R"JS(
(async () => {
  const app = window.__tavio.app;
  // Injected when the document is parsed, before the workspace starts.
  const readyAt = await new Promise((resolve) =>
    window.addEventListener('tavio-workspace-ready', () => resolve(Date.now()), { once: true }));
  await app.TestReport(JSON.stringify({ readyAt }));
  if (!(await app.TestAwaitFile(S.dir + '/time-calls', 120000))) return;
  const batch = 10, batches = 80, singles = 1000;
  const fetchEmpty = () => fetch('/bench-empty', { cache: 'no-store' }).then((r) => r.text());
  for (let i = 0; i < 20; i++) { await app.GetVersion(); await fetchEmpty(); }
  const callBatches = [], fetchBatches = [], callSingles = [], fetchSingles = [];
  for (let b = 0; b < batches; b++) {
    let t = performance.now();
    for (let i = 0; i < batch; i++) await app.GetVersion();
    callBatches.push((performance.now() - t) / batch);
    t = performance.now();
    for (let i = 0; i < batch; i++) await fetchEmpty();
    fetchBatches.push((performance.now() - t) / batch);
  }
  for (let i = 0; i < singles; i++) {
    let t = performance.now();
    await app.GetVersion();
    callSingles.push(performance.now() - t);
    t = performance.now();
    await fetchEmpty();
    fetchSingles.push(performance.now() - t);
  }
  const large = [];
  for (let i = 0; i < 5; i++) await app.TestRows(S.largeChars);
  for (let i = 0; i < 60; i++) {
    const t = performance.now();
    await app.TestRows(S.largeChars);
    large.push(performance.now() - t);
  }
  await app.TestReport(JSON.stringify({ callBatches, fetchBatches, callSingles, fetchSingles, large }));
  if (!(await app.TestAwaitFile(S.dir + '/open-site', 120000))) return;
  await app.TestOpenSiteWindow('bench/site', { url: S.site, profile: S.dir + '/site-profile',
    script: 'document.readyState' });
  await app.SetDramaBrowserBounds('bench', 'site', { x: 200, y: 150, width: 900, height: 600, visible: true,
    pixel_ratio: window.devicePixelRatio });
  const end = Date.now() + 60000;
  let state = '';
  while (Date.now() < end && !state.includes('complete')) {
    await new Promise((f) => setTimeout(f, 100));
    state = await app.TestSiteWindowScript('bench/site');
  }
  await app.TestReport(JSON.stringify({ site: state }));
})().catch((e) => window.__tavio.app.TestReport(JSON.stringify({ error: String(e) })));
)JS";
}

// The next "TAVIO-TEST {json}" line of the log after `from`, waiting up to `wait`.
std::optional<Json> nextReport(const fs::path& log, std::size_t& from, std::chrono::seconds wait) {
  auto end = Clock::now() + wait;
  while (Clock::now() < end) {
    std::string text = readSmall(log);
    auto at = text.find("TAVIO-TEST {", from);
    auto nl = at == std::string::npos ? std::string::npos : text.find('\n', at);
    if (nl != std::string::npos) {
      from = nl + 1;
      auto j = json::parse(text.substr(at + 11, nl - at - 11));
      if (j) return *j;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

std::vector<double> numbers(const Json& j) {
  std::vector<double> v;
  if (j.is_array())
    for (const auto& x : j) v.push_back(x.get<double>());
  return v;
}

// One launch of the desktop program; false when it gave no figures.
bool desktopLaunch(const fs::path& dir, const std::string& label, const Site& site, bool withSite) {
  const char* dist = std::getenv("TAVIO_DIST_DIR");
  for (const char* f : {"time-calls", "open-site"}) fs::remove(dir / f);
  fs::path log = dir / ("out-" + label + ".log");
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
  auto spawnedAt = std::chrono::system_clock::now();
  auto child = proc::spawn(Context::background(), o);
  if (!child) {
    std::fprintf(stderr, "desktop: %s\n", child.error().message().c_str());
    return false;
  }
  std::size_t from = 0;
  auto step = [&](const char* file, const char* key) -> std::optional<Json> {
    if (file) std::ofstream(dir / file) << "1";
    auto j = nextReport(log, from, std::chrono::seconds(120));
    if (j && j->contains(key)) return j;
    std::fprintf(stderr, "desktop %s: no %s from the page%s\n", label.c_str(), key,
                 j ? (": " + json::encode(*j)).c_str() : "");
    return std::nullopt;
  };
  // The page settles (its first calls, images, timers) before memory is read.
  auto settledPss = [&](const std::string& prefix) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return printPss(prefix, child->pid());
  };
  bool ok = false;
  if (auto ready = step(nullptr, "readyAt")) {
    double spawnMs = std::chrono::duration<double, std::milli>(spawnedAt.time_since_epoch()).count();
    figure("start_to_page_ready_" + label, (*ready)["readyAt"].get<double>() - spawnMs, "ms");
    settledPss("page_open_" + label);
    if (auto calls = step("time-calls", "callBatches")) {
      ok = true;
      pair("desktop_road_" + label, numbers((*calls)["callBatches"]), numbers((*calls)["fetchBatches"]), "ms",
           numbers((*calls)["callSingles"]), numbers((*calls)["fetchSingles"]));
      figure("desktop_road_" + label + "_500k_call_median", percentile(numbers((*calls)["large"]), 0.5), "ms");
      figure("desktop_road_" + label + "_500k_call_p99", percentile(numbers((*calls)["large"]), 0.99), "ms");
      if (withSite) {
        // Measured again just before the window: the timing loop left garbage behind.
        auto before = settledPss("before_site_window_" + label);
        auto opened = step("open-site", "site");
        if (opened && (*opened)["site"].get<std::string>().find("complete") != std::string::npos) {
          auto with = settledPss("site_window_open_" + label);
          figure("site_window_extra_pss_" + label, with.pss - before.pss, "MiB");
          if (with.resident >= 0 && before.resident >= 0)
            figure("site_window_extra_tree_resident_" + label, with.resident - before.resident, "MiB");
        } else {
          std::fprintf(stderr, "desktop: the site window did not load\n");
        }
      }
    }
  }
  child->kill(SIGTERM);
  if (!child->waitFor(std::chrono::seconds(30))) child->kill(SIGKILL);
  child->wait();
  return ok;
}

void desktopFigures() {
  if (!std::getenv("DISPLAY")) {
    std::fprintf(stderr, "desktop: no display (run under xvfb-run)\n");
    return;
  }
  fs::path dir = fs::temp_directory_path() / ("tavio-shell-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  Site site;
  std::ofstream(dir / "page.js") << pageScript(dir, site.page());
  // The first launch fills the caches; the second is the warm one.
  if (desktopLaunch(dir, "cold", site, false)) desktopLaunch(dir, "warm", site, true);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace

int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  // The test methods (TestRows) for the in-process road.
  shell::ProgramOptions unused;
  testhooks::install(unused);
  if (only.empty() || only == "dispatch") dispatchFigures();
  if (only.empty() || only == "http") browserRoadHttpFigures();
  if (only.empty() || only == "desktop") desktopFigures();
  return 0;
}
