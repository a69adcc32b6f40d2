// The memory one call takes, as resident memory at its peak (VmHWM) of the
// process that answers it, above what the process held before (goal: a small
// multiple of the call's size):
//
// - the program's browser road, started fresh for each case in a process of
//   its own (this program again, with --road): a project record whose title
//   is a string of 60 MiB, and 60 MiB of arguments made of 1,000,000 strings
//   (the bound of values), a project id of 60 MiB, and a project's settings
//   document of 60 MiB, a path of 60 MiB to the asset import and to the
//   storage move, a project's prompt and a character's description of 60 MiB
//   (refused by the reader of arguments before it reads them), a path and a
//   prompt of 15 MiB (refused by the methods' own bounds); each sent once
//   over HTTP as the page sends it (and the answer's size);
// - the demo server: eight bodies of 4 MiB at its bound of values (one in 16
//   bytes), as numbers and as members, to the SMS route at once, without
//   signing in.
//
// Figures: the peak's growth in MiB and as a multiple of the call's size.
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "core/files.h"
#include "core/format.h"
#include "core/json.h"
#include "core/json_limits.h"
#include "core/process.h"
#include "shell/assets.h"
#include "shell/browser_road.h"
#include "support/demo_server.h"
#include "support/figures.h"

namespace fs = std::filesystem;
using namespace tavio;
using Clock = std::chrono::steady_clock;

namespace {

fs::path freshDir(const char* what) {
  std::string tmpl = (fs::temp_directory_path() / (std::string("tavio-") + what + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) std::abort();
  return tmpl;
}

// A field of /proc/<pid>/status in MiB ("VmHWM", "VmRSS"); -1 when unread.
double statusMiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::strtod(line.c_str() + field.size() + 1, nullptr) / 1024;
  return -1;
}

// Waits (bounded) for a file's first whole line.
std::string firstLine(const fs::path& f, std::chrono::seconds bound) {
  const auto deadline = Clock::now() + bound;
  while (Clock::now() < deadline) {
    auto text = files::readFile(f, 4096);
    if (text && text->find('\n') != std::string::npos) return text->substr(0, text->find('\n'));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return {};
}

// ---- the program's road, in a process of its own ----

// The child: the program's state over a fresh folder and its browser road;
// writes "<port> <ticket address>" to the file named by argv, then serves
// until it is killed.
int serveRoad(const char* portFile) {
  app::App a;
  a.startup(Context::background());
  shell::AssetHandler assets(a);
  auto host = std::make_shared<shell::HeadlessHost>();
  auto road = shell::BrowserRoad::start(a, assets, host, "127.0.0.1", 0);
  if (!road) return std::fprintf(stderr, "browser road: %s\n", road.error().message().c_str()), 1;
  if (!files::writeAtomic(portFile, std::to_string((*road)->port()) + " " + (*road)->ticketURL() + "\n"))
    return 1;
  for (;;) ::pause();
}

struct RoadCase {
  const char* name;
  std::string method;
  std::string args;
  // Made first, when given: a project, whose id replaces each "@ID@" of args.
  std::string setupArgs = {};
};

// The "id" of the record a call answered, or "".
std::string answeredID(const std::string& body) {
  auto parsed = json::parse(body);
  if (!parsed || !parsed->is_object()) return {};
  for (const auto& [k, v] : parsed->items())
    if (v.is_object() && v.contains("id") && v["id"].is_string()) return v["id"].get<std::string>();
  return {};
}

// One call on a fresh road; the peak's growth in MiB, or -1. `answer` gets
// the size of the call's answer in bytes.
double roadPeakGrowth(const char* self, const RoadCase& c, std::size_t& answer) {
  const fs::path dir = freshDir("call-memory");
  proc::Options opt;
  opt.program = self;
  opt.args = {"--road", (dir / "port").string()};
  opt.env = proc::withEnv(proc::currentEnvironment(),
                          {"HOME=" + (dir / "home").string(), "XDG_CONFIG_HOME=" + (dir / "config").string(),
                           "XDG_DATA_HOME=" + (dir / "data").string(), "TAVIO_CLIENT_CONFIG_DIR=" + (dir / "tavio").string(),
                           "TAVIO_CLIENT_STORAGE_PATH=" + (dir / "storage").string()});
  opt.stdoutTo = proc::Sink::null();
  opt.stderrTo = proc::Sink::appendTo((dir / "stderr.log").string());
  auto child = proc::spawn(Context::background(), opt);
  double growth = -1;
  if (child) {
    const std::string line = firstLine(dir / "port", std::chrono::seconds(60));
    const auto space = line.find(' ');
    if (space != std::string::npos) {
      const int port = std::atoi(line.c_str());
      const std::string ticket = line.substr(space + 1);
      const std::string origin = "http://127.0.0.1:" + std::to_string(port);
      httplib::Client cli("127.0.0.1", port);
      cli.set_read_timeout(300, 0);
      cli.set_write_timeout(300, 0);
      auto t = cli.Get(ticket.substr(origin.size()));
      const std::string location = t ? t->get_header_value("Location") : "";
      const auto at = location.find("#tavio-key=");
      const std::string key = at == std::string::npos ? "" : location.substr(at + 11, 64);
      httplib::Headers h{{"X-Tavio-Key", key}, {"Origin", origin}, {"X-Tavio-Bridge", "1"}};
      auto warm = cli.Post("/__tavio/call/GetVersion", h, "[]", "application/json");
      std::string args = c.args;
      bool ready = static_cast<bool>(warm);
      if (!c.setupArgs.empty()) {
        auto made = cli.Post("/__tavio/call/CreateProject", h, c.setupArgs, "application/json");
        const std::string id = made ? answeredID(made->body) : "";
        if (id.empty()) ready = false;
        for (auto at = args.find("@ID@"); at != std::string::npos; at = args.find("@ID@", at + id.size()))
          args.replace(at, 4, id);
      }
      const double before = statusMiB(child->pid(), "VmHWM");
      auto res = cli.Post("/__tavio/call/" + c.method, h, args, "application/json");
      const double after = statusMiB(child->pid(), "VmHWM");
      if (ready && res && res->status == 200 && before > 0 && after > 0) growth = after - before;
      if (res) answer = res->body.size();
      if (!res || res->status != 200) std::fprintf(stderr, "%s: no answer\n", c.name);
      else std::fprintf(stderr, "%s: %.200s\n", c.name, res->body.c_str());
    }
  }
  if (child) {
    child->kill(SIGKILL);
    child->wait();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return growth;
}

// ---- the demo server ----

double demoServerPeakGrowth(int bodies, const std::string& body) {
  if (!std::getenv("TAVIO_SERVER_BIN")) return -1;
  const fs::path dir = freshDir("demo-memory");
  auto child = bench::spawnDemoServer(dir);
  double growth = -1;
  if (child) {
    const int port = std::atoi(firstLine(dir / "port", std::chrono::seconds(30)).c_str());
    httplib::Client warm("127.0.0.1", port);
    if (port > 0 && warm.Get("/api/v1/health")) {
      const double before = statusMiB(child->pid(), "VmHWM");
      std::vector<std::thread> senders;
      std::atomic<int> answered{0};
      for (int i = 0; i < bodies; ++i)
        senders.emplace_back([&, i] {
          httplib::Client cl("127.0.0.1", port);
          cl.set_read_timeout(300, 0);
          const std::string b = R"({"phone":"1350000)" + std::to_string(1000 + i) + "\"," + body.substr(1);
          auto res = cl.Post("/api/v1/auth/sms/send", b, "application/json");
          if (res && res->status == 200) ++answered;
          else if (i == 0) std::fprintf(stderr, "demo server: %d %.200s\n", res ? res->status : 0, res ? res->body.c_str() : "");
        });
      for (auto& t : senders) t.join();
      const double after = statusMiB(child->pid(), "VmHWM");
      if (answered == bodies && before > 0) growth = after - before;
      if (answered != bodies) std::fprintf(stderr, "demo server: %d of %d bodies answered\n", answered.load(), bodies);
    }
    child->kill(SIGTERM);
    if (!child->waitFor(std::chrono::seconds(3))) child->kill(SIGKILL);
    child->wait();
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return growth;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--road") == 0) return serveRoad(argv[2]);
  const char* self = "/proc/self/exe";
  char path[4096];
  const ssize_t n = ::readlink(self, path, sizeof path - 1);
  if (n <= 0) return 1;
  path[n] = '\0';

  const std::size_t size = 60u << 20;
  std::vector<RoadCase> cases;
  {
    Json record = {{"category", "long-video"}, {"title", std::string(size, 'a')}, {"duration", "60s"}};
    cases.push_back({"call_60mib_title", "CreateProject", json::encode(Json::array({record}))});
  }
  // An id of 60 MiB to a call that takes a project id, and a settings
  // document of 60 MiB in a record of a project that exists.
  cases.push_back({"call_60mib_project_id", "DeleteProject", json::encode(Json::array({std::string(size, 'p')}))});
  {
    Json made = {{"category", "long-video"}, {"title", "设置"}, {"duration", "60s"}};
    Json record = made;
    record["id"] = "@ID@";
    record["settings_json"] = R"({"style":")" + std::string(size, 's') + R"("})";
    cases.push_back({"call_60mib_settings", "UpdateProject", json::encode(Json::array({record})),
                     json::encode(Json::array({made}))});
  }
  // A path of 60 MiB to the import of a project's asset and to the storage
  // move, and 60 MiB of free text in a project's prompt and in a
  // character's description.
  {
    Json made = {{"category", "long-video"}, {"title", "路径"}, {"duration", "60s"}};
    cases.push_back({"call_60mib_asset_path", "ImportAssetPath",
                     json::encode(Json::array({"@ID@", "source-video", "/" + std::string(size, 'f') + ".mp4"})),
                     json::encode(Json::array({made}))});
  }
  cases.push_back({"call_60mib_storage_path", "MigrateStoragePath",
                   json::encode(Json::array({"/" + std::string(size, 'm')}))});
  // The same below the reader's bound of a text, refused by the methods' own
  // bounds: a path of 15 MiB, a prompt of 15 MiB.
  {
    const std::size_t under = 15u << 20;
    Json made = {{"category", "long-video"}, {"title", "路径"}, {"duration", "60s"}};
    cases.push_back({"call_15mib_asset_path", "ImportAssetPath",
                     json::encode(Json::array({"@ID@", "source-video", "/" + std::string(under, 'f') + ".mp4"})),
                     json::encode(Json::array({made}))});
    Json record = {{"category", "long-video"}, {"title", "提示词"}, {"duration", "60s"}, {"prompt", std::string(under, 'q')}};
    cases.push_back({"call_15mib_prompt", "CreateProject", json::encode(Json::array({record}))});
  }
  {
    Json record = {{"category", "long-video"}, {"title", "提示词"}, {"duration", "60s"}, {"prompt", std::string(size, 'q')}};
    cases.push_back({"call_60mib_prompt", "CreateProject", json::encode(Json::array({record}))});
  }
  {
    Json made = {{"category", "long-video"}, {"title", "人物"}, {"duration", "60s"}};
    Json record = {{"project_id", "@ID@"}, {"name", "人物"}, {"description", std::string(size, 'd')}};
    cases.push_back({"call_60mib_character_description", "CreateCharacter", json::encode(Json::array({record})),
                     json::encode(Json::array({made}))});
  }
  {
    const std::size_t count = json::kMaxValues - 10;  // with the record around them, at the bound
    std::string many = R"([{"category":"long-video","title":"多值","duration":"60s","x":[)";
    const std::string one = "\"" + std::string(size / count - 3, 'b') + "\"";
    for (std::size_t i = 0; i < count; ++i) many += (i ? "," : "") + one;
    many += "]}]";
    cases.push_back({"call_60mib_of_1000000_strings", "CreateProject", std::move(many)});
  }
  int failed = 0;
  for (const auto& c : cases) {
    const double mib = static_cast<double>(c.args.size()) / (1 << 20);
    std::size_t answer = 0;
    const double growth = roadPeakGrowth(path, c, answer);
    if (growth < 0) {
      std::fprintf(stderr, "%s: not measured\n", c.name);
      ++failed;
      continue;
    }
    bench::figure(std::string(c.name) + "_size_mib", mib, "MiB");
    bench::figure(std::string(c.name) + "_peak_growth_mib", growth, "MiB");
    bench::figure(std::string(c.name) + "_peak_growth_over_size", growth / mib, "x");
    bench::figure(std::string(c.name) + "_answer_kib", static_cast<double>(answer) / 1024, "KiB");
  }

  // Bodies of 4 MiB packed as tightly as the demo server takes them: one
  // value in 16 bytes, as array elements and as members of an object.
  // (a string of 128 bytes pays for the few values around them).
  const std::size_t count = (4u << 20) / 16 - 16;
  const std::string pad = R"({"pad":")" + std::string(128, 'p') + "\",";
  std::string elements = pad + R"("x":[)", members = pad + R"("y":{)";
  for (std::size_t i = 0; i < count; ++i) {
    elements += format("%s%015d", i ? "," : "", i + 100000000000000ull);
    members += format("%s\"m%010d\":1", i ? "," : "", i);
  }
  elements += "]}";
  members += "}}";
  for (const auto& [name, body] : {std::pair{"elements", &elements}, std::pair{"members", &members}}) {
    const double growth = demoServerPeakGrowth(8, *body);
    const std::string figure = std::string("demo_server_8_bodies_of_4_mib_of_") + name;
    if (growth < 0) {
      std::fprintf(stderr, "%s: not measured\n", figure.c_str());
      ++failed;
      continue;
    }
    const double mib = 8 * static_cast<double>(body->size()) / (1 << 20);
    bench::figure(figure + "_size_mib", mib, "MiB");
    bench::figure(figure + "_peak_growth_mib", growth, "MiB");
    bench::figure(figure + "_peak_growth_over_size", growth / mib, "x");
  }
  return failed ? 1 : 0;
}
