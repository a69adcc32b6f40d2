// Task claims per second with 100, 10,000 and 100,000 queued tasks, against
// the database's own commit rate measured in the same run on the same file:
// a one-row UPDATE in its own transaction through a second, plain connection
// with the store's settings (WAL, the same synchronous level). Target: claims
// at ≥ 50 % of commits with 10,000 and with 100,000 queued.
//
// The queue behaves as the scheduler's does: a third of the tasks wait for the
// task before them; four claims in a row (so a claim meets tasks whose
// dependency is still running), then the four succeed and four new tasks join
// the back of the queue, which keeps its length while the finished history
// grows. Only the claims and the commits are timed, in alternating blocks.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "core/format.h"
#include "store/db.h"
#include "store/task_repo.h"
#include "support/figures.h"
#include "support/scratch.h"

using namespace tavio;
namespace fs = std::filesystem;

namespace {

constexpr int kClaimsInARow = 4;

std::string taskID(int i) { return "task_" + std::to_string(i); }

// Appends tasks [from, to) to the queue; every third waits for the one before it.
Status enqueue(store::Querier& q, int from, int to) {
  for (int i = from; i < to; ++i) {
    TRY_STATUS(q.exec("INSERT INTO tasks (id, project_id, kind, status, idempotency_key, provider) "
                      "VALUES (?, 'p', 'normalize_segment', 'pending', ?, 'local')",
                      {taskID(i), taskID(i)}));
    if (i % 3 == 2)
      TRY_STATUS(q.exec("INSERT INTO task_dependencies (task_id, depends_on_task_id) VALUES (?, ?)",
                        {taskID(i), taskID(i - 1)}));
  }
  return {};
}

// A plain connection to the same file with the store's settings, and the
// prepared statements of one committed one-row UPDATE.
class RawCommits {
 public:
  bool open(const fs::path& file, int synchronous) {
    if (sqlite3_open_v2(file.c_str(), &h_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return false;
    const std::string pragmas = format(
        "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA busy_timeout=5000; PRAGMA synchronous=%d;",
        synchronous);
    if (sqlite3_exec(h_, pragmas.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    return prepare("BEGIN", &begin_) && prepare("COMMIT", &commit_) &&
           prepare("UPDATE tasks SET error_message = ? WHERE id = ?", &update_);
  }
  ~RawCommits() {
    for (sqlite3_stmt* s : {begin_, commit_, update_}) sqlite3_finalize(s);
    sqlite3_close_v2(h_);
  }
  // Each commit writes a new value: a statement that leaves the row as it was
  // writes no page and commits without a sync.
  bool commitOne(const std::string& id) {
    const std::string value = std::to_string(++count_);
    sqlite3_bind_text(update_, 1, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(update_, 2, id.data(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    bool ok = step(begin_) && step(update_) && sqlite3_changes(h_) == 1 && step(commit_);
    if (!ok) std::fprintf(stderr, "raw commit: %s\n", sqlite3_errmsg(h_));
    return ok;
  }

 private:
  bool prepare(const char* sql, sqlite3_stmt** st) { return sqlite3_prepare_v2(h_, sql, -1, st, nullptr) == SQLITE_OK; }
  static bool step(sqlite3_stmt* st) {
    int rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
  }
  sqlite3* h_ = nullptr;
  long count_ = 0;
  sqlite3_stmt *begin_ = nullptr, *commit_ = nullptr, *update_ = nullptr;
};

struct Rates {
  double claims = 0, commits = 0;
  int synchronous = -1;
};

bool measure(int queued, int claims, Rates& out) {
  bench::ScratchDir scratch("tavio-claim-bench");
  const fs::path& dir = scratch.path();
  if (dir.empty()) return false;
  auto opened = store::OpenDB(dir / "tavio_data.db");
  if (!opened) return false;
  auto db = *opened;
  auto st = store::withTx(*db, [&](store::Tx& tx) -> Status {
    TRY_STATUS(tx.exec("INSERT INTO projects (id, category, title, status, duration) "
                       "VALUES ('p', 'img-to-video', 't', '', '')"));
    // The row the plain connection updates, outside the queue.
    TRY_STATUS(tx.exec("INSERT INTO tasks (id, project_id, kind, status, idempotency_key) "
                       "VALUES ('commit_row', 'p', 'probe', 'succeeded', 'commit_row')"));
    return enqueue(tx, 0, queued);
  });
  if (!st) {
    std::fprintf(stderr, "queue: %s\n", st.error().what());
    return false;
  }
  auto sync = db->queryInt("PRAGMA synchronous");
  if (!sync) return false;
  out.synchronous = static_cast<int>(*sync);
  RawCommits raw;
  if (!raw.open(dir / "tavio_data.db", out.synchronous)) return false;

  store::TaskRepo repo(db);
  int next = queued;
  double claimSeconds = 0, commitSeconds = 0;
  std::vector<std::string> running;
  for (int done = 0; done < claims; done += kClaimsInARow) {
    const auto now = std::chrono::system_clock::now();
    bool ok = true;
    claimSeconds += bench::timed([&] {
      for (int k = 0; k < kClaimsInARow && ok; ++k) {
        auto c = repo.Claim(now, std::chrono::seconds(120));
        ok = c && *c;
        if (ok) running.push_back((*c)->ID);
      }
    });
    commitSeconds += bench::timed([&] {
      for (int k = 0; k < kClaimsInARow && ok; ++k) ok = raw.commitOne("commit_row");
    });
    if (!ok) {
      std::fprintf(stderr, "queue of %d: a claim or a commit failed\n", queued);
      return false;
    }
    for (const auto& id : running)
      if (!repo.Succeed(id, "{}", "", "local", false)) return false;
    running.clear();
    if (!store::withTx(*db, [&](store::Tx& tx) { return enqueue(tx, next, next + kClaimsInARow); })) return false;
    next += kClaimsInARow;
  }
  out.claims = claims / claimSeconds;
  out.commits = claims / commitSeconds;
  return static_cast<bool>(db->Close());
}

}  // namespace

int main(int argc, char** argv) {
  int claims = 800;
  std::vector<int> queues = {100, 10000, 100000};
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--claims") == 0) claims = std::max(kClaimsInARow, std::atoi(argv[i + 1]));
    // One queue length alone (for a profiler's run).
    if (std::strcmp(argv[i], "--queued") == 0) queues = {std::max(1, std::atoi(argv[i + 1]))};
  }
  bool ok = true;
  for (int queued : queues) {
    Rates r;
    if (!measure(queued, claims, r)) {
      std::fprintf(stderr, "queue of %d could not be measured\n", queued);
      ok = false;
      continue;
    }
    bench::figure(format("claim_rate_%d", queued), r.claims, "per_s", 1);
    bench::figure(format("commit_rate_%d", queued), r.commits, "per_s", 1);
    bench::figure(format("claim_share_%d", queued), 100 * r.claims / r.commits, "%", 1);
    if (queued == 100) bench::figure("sqlite_synchronous", r.synchronous, "level", 0);
  }
  return ok ? 0 : 1;
}
