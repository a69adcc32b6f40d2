// Claims per second with 100 and with 10,000 queued tasks: the scheduler's
// once-a-second claim must stay cheap however long the queue grows.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "store/db.h"
#include "store/task_repo.h"

using namespace tavio;

namespace {

std::filesystem::path freshFolder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavio-claim-bench-XXXXXX").string();
  char* dir = ::mkdtemp(tmpl.data());
  return dir ? std::filesystem::path(dir) : std::filesystem::path();
}

// A database holding `queued` pending tasks of one project; a tenth of them
// wait for an earlier task, as the tasks of an offline plan do.
std::shared_ptr<store::DB> queue(const std::filesystem::path& dir, int queued) {
  auto db = store::OpenDB(dir / "tavio_data.db");
  if (!db) return nullptr;
  (void)(*db)->exec("INSERT INTO projects (id, category, title, status, duration) VALUES ('p', 'img-to-video', 't', '', '')");
  auto st = store::withTx(**db, [&](store::Tx& tx) -> Status {
    for (int i = 0; i < queued; ++i) {
      const std::string id = "task_" + std::to_string(i);
      TRY_STATUS(tx.exec("INSERT INTO tasks (id, project_id, kind, status, idempotency_key, provider) "
                         "VALUES (?, 'p', 'normalize_segment', 'pending', ?, 'local')",
                         {id, id}));
      if (i % 10 == 9)
        TRY_STATUS(tx.exec("INSERT INTO task_dependencies (task_id, depends_on_task_id) VALUES (?, ?)",
                           {id, "task_" + std::to_string(i - 1)}));
    }
    return {};
  });
  if (!st) return nullptr;
  return *db;
}

void BM_Claim(benchmark::State& state) {
  const int queued = static_cast<int>(state.range(0));
  const auto dir = freshFolder();
  auto db = queue(dir, queued);
  if (!db) {
    state.SkipWithError("could not build the queue");
    return;
  }
  store::TaskRepo repo(db);
  const auto now = std::chrono::system_clock::now();
  for (auto _ : state) {
    auto claimed = repo.Claim(now, std::chrono::seconds(120));
    if (!claimed || !*claimed) {
      state.SkipWithError("nothing claimed");
      break;
    }
    // Give the task back so that the queue keeps its length (not timed).
    state.PauseTiming();
    (void)repo.Defer((*claimed)->ID, "");
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["queued"] = queued;
  (void)db->Close();
  std::filesystem::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_Claim)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK_MAIN();
