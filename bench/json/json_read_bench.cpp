// Reading wide JSON: one object of 200,000 keys through the JSON reader, and
// as a bound call's arguments through the program's reader of a project
// record (goal: well under one second each; the time grows with the size of
// the text, not with its square), and a text at the bound of values, with
// the memory it takes. Figures: the median of 5 reads (or "--runs N").
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/app.h"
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
    std::vector<double> s;
    for (int r = 0; r < runs; ++r) {
      bool ok = true;
      s.push_back(bench::timed([&] { ok = json::parse(atBound).has_value(); }));
      if (!ok) return std::fprintf(stderr, "the text at the bound was refused\n"), 1;
    }
    bench::figure("json_read_values_at_bound_ms", 1000 * bench::median(s), "ms");
    bench::figure("json_read_values_at_bound_text_mib", static_cast<double>(atBound.size()) / (1 << 20), "MiB");
    bench::figure("json_read_values_at_bound_peak_growth_mib", peakMiB() - before, "MiB");
  }

  const std::string record = wideRecord(200000);
  const std::string args = "[" + record + "]";
  std::vector<double> parse, call;
  for (int r = 0; r < runs; ++r) {
    bool ok = true;
    parse.push_back(bench::timed([&] { ok = json::parse(record).has_value(); }));
    call.push_back(bench::timed([&] {
      auto a = app::decodeCallArguments(args);
      ok = ok && a && store::projectFromJson((*a)[0]).has_value();
    }));
    if (!ok) return std::fprintf(stderr, "the wide record was not read\n"), 1;
  }
  bench::figure("json_read_200000_keys_ms", 1000 * bench::median(parse), "ms");
  bench::figure("call_arguments_project_record_200000_keys_ms", 1000 * bench::median(call), "ms");
  return 0;
}
