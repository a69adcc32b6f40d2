// Opening the database: a new file through the whole migration chain, and a
// current file through the checks and the every-open group that run on every
// open. Figures: the median of 20 opens each (or "--runs N"), in ms.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "store/db.h"
#include "support/figures.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;

void removeDatabase(const fs::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
}

// One open and close, in seconds; negative on a failure.
double openOnce(const fs::path& file) {
  bool ok = true;
  double s = tavio::bench::timed([&] {
    auto db = tavio::store::OpenDB(file);
    if (!db) {
      std::fprintf(stderr, "open: %s\n", db.error().what());
      ok = false;
      return;
    }
    ok = static_cast<bool>((*db)->Close());
  });
  return ok ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  tavio::bench::ScratchDir scratch("tavio-bench-store");
  const fs::path& dir = scratch.path();
  if (dir.empty()) return 1;
  const fs::path file = dir / "tavio_data.db";
  std::vector<double> fresh, reopen;
  bool ok = true;
  for (int i = 0; i < runs && ok; ++i) {
    removeDatabase(file);
    double s = openOnce(file);
    ok = s >= 0;
    fresh.push_back(s * 1000);
  }
  for (int i = 0; i < runs && ok; ++i) {
    double s = openOnce(file);
    ok = s >= 0;
    reopen.push_back(s * 1000);
  }
  if (!ok) return 1;
  tavio::bench::figure("store_open_new_ms", tavio::bench::median(fresh), "ms");
  tavio::bench::figure("store_reopen_ms", tavio::bench::median(reopen), "ms");
  return 0;
}
