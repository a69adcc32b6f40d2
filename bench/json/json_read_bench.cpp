// Reading wide JSON: one object of 200,000 keys through the JSON reader, and
// as a bound call's arguments through the program's reader of a project
// record (goal: well under one second each; the time grows with the size of
// the text, not with its square), and a text at the bound of values, with
// the memory it takes; and 65,536 keys chosen to share one value of the
// standard library's string hash, beside as many ordinary keys of the same
// make, read alone and as a project record (goal: about the time of the
// ordinary keys; an index on that hash takes seconds). Figures: the median
// of 5 reads (or "--runs N"), in wall-clock time and in the processor time
// of the reading thread (which a busy machine does not inflate).
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "colliding_keys.h"
#include "core/json.h"
#include "core/json_limits.h"
#include "store/project_repo.h"
#include "support/figures.h"

namespace {

using namespace tavio;

std::string wideRecord(int keys) {
  std::string t = R"({"category":"long-video","title":"宽记录","duration":"60s")";
  for (int i = 0; i < keys; ++i) t += ",\"x" + std::to_string(i) + "\":" + std::to_string(i);
  return t + "}";
}

double cpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Wall-clock and processor seconds of fn.
template <class Fn>
std::pair<double, double> timedBoth(Fn&& fn) {
  const double cpu = cpuSeconds();
  const double wall = bench::timed(fn);
  return {wall, cpuSeconds() - cpu};
}

void figures(const char* name, const std::vector<std::pair<double, double>>& runs) {
  std::vector<double> wall, cpu;
  for (const auto& [w, c] : runs) {
    wall.push_back(w);
    cpu.push_back(c);
  }
  bench::figure(std::string(name) + "_ms", 1000 * bench::median(wall), "ms");
  bench::figure(std::string(name) + "_cpu_ms", 1000 * bench::median(cpu), "ms");
}

double peakMiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);

  // First, while the process is small: the peak a text at the bound adds.
  {
    std::string atBound = "[0";
    for (std::size_t i = 2; i < json::kMaxValues; ++i) atBound += ",0";
    atBound += "]";
    const double before = peakMiB();
    std::vector<std::pair<double, double>> s;
    for (int r = 0; r < runs; ++r) {
      bool ok = true;
      s.push_back(timedBoth([&] { ok = json::parse(atBound).has_value(); }));
      if (!ok) return std::fprintf(stderr, "the text at the bound was refused\n"), 1;
    }
    figures("json_read_values_at_bound", s);
    bench::figure("json_read_values_at_bound_text_mib", static_cast<double>(atBound.size()) / (1 << 20), "MiB");
    bench::figure("json_read_values_at_bound_peak_growth_mib", peakMiB() - before, "MiB");
  }

  const std::string record = wideRecord(200000);
  const std::string args = "[" + record + "]";
  std::vector<std::pair<double, double>> parse, call;
  for (int r = 0; r < runs; ++r) {
    bool ok = true;
    parse.push_back(timedBoth([&] { ok = json::parse(record).has_value(); }));
    call.push_back(timedBoth([&] {
      auto a = app::decodeCallArguments(args);
      ok = ok && a && store::projectFromJson((*a)[0]).has_value();
    }));
    if (!ok) return std::fprintf(stderr, "the wide record was not read\n"), 1;
  }
  figures("json_read_200000_keys", parse);
  figures("call_arguments_project_record_200000_keys", call);

  const auto keys = test::chosenKeys(65536);
  const std::string head = R"("category":"long-video","title":"碰撞","duration":"60s",)";
  for (bool chosen : {false, true}) {
    const auto& set = chosen ? keys.colliding : keys.ordinary;
    const std::string object = test::objectOf(set, head), record = "[" + object + "]";
    std::vector<std::pair<double, double>> read, asRecord;
    for (int r = 0; r < runs; ++r) {
      bool ok = true;
      read.push_back(timedBoth([&] { ok = json::parse(object).has_value(); }));
      asRecord.push_back(timedBoth([&] {
        auto a = app::decodeCallArguments(record);
        ok = ok && a && store::projectFromJson((*a)[0]).has_value();
      }));
      if (!ok) return std::fprintf(stderr, "the record of chosen keys was not read\n"), 1;
    }
    const std::string kind = chosen ? "colliding" : "ordinary";
    figures(("json_read_65536_" + kind + "_keys").c_str(), read);
    figures(("call_arguments_project_record_65536_" + kind + "_keys").c_str(), asRecord);
  }
  return 0;
}
