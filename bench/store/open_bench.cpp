// Opening the database: a new file through the whole migration chain, and a
// current file through the checks that run on every open.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "store/db.h"

namespace {

namespace fs = std::filesystem;

fs::path scratchDir() {
  std::string tmpl = (fs::temp_directory_path() / "tavio-bench-store-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return tmpl;
}

void removeDatabase(const fs::path& file) {
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(file.string() + suffix);
}

void BM_OpenNewDatabase(benchmark::State& state) {
  fs::path dir = scratchDir();
  fs::path file = dir / "tavio_data.db";
  for (auto _ : state) {
    state.PauseTiming();
    removeDatabase(file);
    state.ResumeTiming();
    auto db = tavio::store::OpenDB(file);
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      break;
    }
    (void)(*db)->Close();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_OpenNewDatabase)->Unit(benchmark::kMillisecond);

void BM_ReopenCurrentDatabase(benchmark::State& state) {
  fs::path dir = scratchDir();
  fs::path file = dir / "tavio_data.db";
  if (auto db = tavio::store::OpenDB(file)) (void)(*db)->Close();
  for (auto _ : state) {
    auto db = tavio::store::OpenDB(file);
    if (!db) {
      state.SkipWithError(db.error().message().c_str());
      break;
    }
    (void)(*db)->Close();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_ReopenCurrentDatabase)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
