// The demo server on loopback: start-up on a fresh data folder (goal: under
// one second to the first health answer), 1,000 sequential requests on one
// connection, 50 concurrent clients, a body of 200,000 keys to the SMS route
// without signing in that holds just as many values as the server's bound
// for its size allows (goal: well under one second to its answer) beside the
// refusal of one that holds one value past it, and a body of 65,536 keys
// chosen to share one value of the standard library's string hash beside one
// of as many ordinary keys of the same make (goal: about the same time). A
// request that fails (or is answered other than expected) fails its row, and
// a failed row fails the run.
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "body.h"
#include "colliding_keys.h"
#include "core/files.h"
#include "core/json.h"
#include "core/process.h"
#include "support/demo_server.h"

namespace fs = std::filesystem;
using namespace tavio;

namespace {

using Clock = std::chrono::steady_clock;

// Rows that failed: any makes the run fail.
int failedRows = 0;

void failRow(benchmark::State& state, const char* why) {
  ++failedRows;
  state.SkipWithError(why);
}

fs::path freshDir() {
  std::string tmpl = (fs::temp_directory_path() / "tavio-demo-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// One running server with its own data folder.
struct Running {
  fs::path dir;
  std::optional<proc::Child> child;
  int port = 0;

  bool start() {
    dir = freshDir();
    auto c = bench::spawnDemoServer(dir);
    if (!c) return false;
    child = *c;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      auto text = files::readFile(dir / "port", 64);
      if (text && !text->empty() && text->back() == '\n') {
        port = std::atoi(text->c_str());
        break;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    if (port <= 0) return false;
    httplib::Client cl("127.0.0.1", port);
    auto res = cl.Get("/api/v1/health");
    return res && res->status == 200;
  }
  void stop() {
    if (child) {
      child->kill(SIGTERM);
      if (!child->waitFor(std::chrono::seconds(3))) child->kill(SIGKILL);
      child->wait();
      child.reset();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  ~Running() { stop(); }

  std::string login(const std::string& phone) {
    httplib::Client cl("127.0.0.1", port);
    auto sent = cl.Post("/api/v1/auth/sms/send", json::encode(Json{{"phone", phone}}), "application/json");
    if (!sent || sent->status != 200) return {};
    std::string code = json::parse(sent->body).value_or(Json())["data"].value("dev_code", "");
    auto in = cl.Post("/api/v1/auth/login", json::encode(Json{{"phone", phone}, {"code", code}}), "application/json");
    if (!in || in->status != 200) return {};
    return json::parse(in->body).value_or(Json())["data"].value("token", "");
  }
};

// A mix of what the client asks most: health, profile, capabilities, hot topics.
bool oneRequest(httplib::Client& cl, const httplib::Headers& auth, int i) {
  static const char* kPaths[] = {"/api/v1/health", "/api/v1/user/profile", "/api/v1/ai/capabilities",
                                 "/api/v1/hot-topics"};
  auto res = cl.Get(kPaths[i % 4], auth);
  return res && res->status == 200 && res->body.find("\"error\":null") != std::string::npos;
}

void BM_StartOnFreshDataFolder(benchmark::State& state) {
  for (auto _ : state) {
    Running server;
    auto t0 = Clock::now();
    bool ok = server.start();
    auto t1 = Clock::now();
    if (!ok) {
      failRow(state, "demo server did not start");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    state.PauseTiming();
    server.stop();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_StartOnFreshDataFolder)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_SequentialRequests(benchmark::State& state) {
  Running server;
  if (!server.start()) return failRow(state, "demo server did not start");
  const httplib::Headers auth = {{"Authorization", "Bearer " + server.login("13000000001")}};
  int errors = 0;
  for (auto _ : state) {
    httplib::Client cl("127.0.0.1", server.port);
    cl.set_keep_alive(true);
    for (int i = 0; i < 1000; ++i) errors += !oneRequest(cl, auth, i);
  }
  state.counters["errors"] = errors;
  state.counters["requests/s"] = benchmark::Counter(1000.0 * state.iterations(), benchmark::Counter::kIsRate);
  if (errors) failRow(state, "some requests failed");
}
BENCHMARK(BM_SequentialRequests)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConcurrentClients(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  constexpr int kPerClient = 40;
  Running server;
  if (!server.start()) return failRow(state, "demo server did not start");
  std::vector<httplib::Headers> auth;
  for (int c = 0; c < clients; ++c)
    auth.push_back({{"Authorization", "Bearer " + server.login("1310000" + std::to_string(1000 + c))}});
  std::atomic<int> errors{0};
  for (auto _ : state) {
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
      threads.emplace_back([&, c] {
        httplib::Client cl("127.0.0.1", server.port);
        cl.set_keep_alive(true);
        cl.set_read_timeout(30, 0);
        for (int i = 0; i < kPerClient; ++i) errors += !oneRequest(cl, auth[c], i + c);
      });
    for (auto& t : threads) t.join();
  }
  state.counters["errors"] = errors.load();
  state.counters["requests/s"] =
      benchmark::Counter(double(clients) * kPerClient * state.iterations(), benchmark::Counter::kIsRate);
  if (errors) failRow(state, "some requests failed");
}
BENCHMARK(BM_ConcurrentClients)->Arg(50)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// A body to the SMS route of `keys` members of 16 bytes each. Its values
// (the object, the phone and every key's value) are as many as the server's
// bound for a body of its size allows, or with `past` one more.
std::string bodyOfKeys(int keys, int n, bool past) {
  std::string body = R"({"phone":"132)" + std::to_string(10000000 + n) + "\"";
  char member[32];
  for (int i = 0; i < keys; ++i) {
    std::snprintf(member, sizeof member, ",\"k%010d\":1", i);
    body += member;
  }
  const std::size_t values = 2 + static_cast<std::size_t>(keys);
  static_assert(200002 > demo::kFewValues, "the bound in force is the one for the body's size");
  if (!past) body.append(values * demo::kBytesPerValue - body.size() - 1, ' ');
  body += "}";
  return body;
}

// Argument 1: one value past the bound, answered with the refusal.
void BM_BodyOf200000Keys(benchmark::State& state) {
  const bool past = state.range(0) != 0;
  Running server;
  if (!server.start()) return failRow(state, "demo server did not start");
  int errors = 0, n = 0;
  std::string refusal;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string body = bodyOfKeys(200000 - past, n++, past);
    httplib::Client cl("127.0.0.1", server.port);
    cl.set_read_timeout(300, 0);
    state.ResumeTiming();
    auto res = cl.Post("/api/v1/auth/sms/send", body, "application/json");
    state.PauseTiming();
    if (!past) {
      errors += !(res && res->status == 200);
    } else {
      const Json error = res ? json::parse(res->body).value_or(Json())["error"] : Json();
      const bool refused = res && res->status == 400 && error.is_object() && error.value("code", "") == "REQUEST_INVALID" &&
                           error.value("message", "").starts_with("请求数据包含的值超过");
      errors += !refused;
      if (refused) refusal = error.value("message", "");
    }
    state.ResumeTiming();
  }
  state.counters["errors"] = errors;
  if (!refusal.empty()) state.SetLabel(refusal);
  if (errors) failRow(state, past ? "the body past the bound was not refused" : "some requests failed");
}
BENCHMARK(BM_BodyOf200000Keys)->ArgName("past_the_bound")->Arg(0)->Arg(1)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Argument 1: the keys chosen to collide; 0: the ordinary ones.
void BM_BodyOf65536ChosenKeys(benchmark::State& state) {
  Running server;
  if (!server.start()) return failRow(state, "demo server did not start");
  const auto keys = test::chosenKeys(65536);
  const std::string object = test::objectOf(state.range(0) ? keys.colliding : keys.ordinary);
  int errors = 0, n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string body = R"({"phone":"133)" + std::to_string(10000000 + n++) + "\"," + object.substr(1);
    httplib::Client cl("127.0.0.1", server.port);
    cl.set_read_timeout(600, 0);
    state.ResumeTiming();
    auto res = cl.Post("/api/v1/auth/sms/send", body, "application/json");
    errors += !(res && res->status == 200);
  }
  state.counters["errors"] = errors;
  if (errors) failRow(state, "some requests failed");
}
BENCHMARK(BM_BodyOf65536ChosenKeys)->ArgName("colliding")->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return failedRows ? 1 : 0;
}
