// The state of a background compose job, polled by the page through the
// feature's detail method. A record per project lives in a process-wide map
// for the life of the process (nothing is persisted: after a restart every
// project shows the zero state). The studio's replacement compose uses
// `studioJobs()`; another feature keeps its own `JobMap` of the same records.
//
// Starting a job (exactly one of two racing starters wins):
//
//   auto job = studioai::studioJobFor(projectID);
//   if (!job->start("正在调整视频长度", 0.1)) return fail("正在合成，请稍候");
//   std::jthread([job] {
//     job->set([](studioai::StudioJob& s) { s.message = "正在合成成片"; s.progress = 0.5; });
//     ...
//     job->finish("成片已生成");          // or job->failed(err.message())
//   }).detach();
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/json.h"

namespace tavio::studioai {

struct StudioJob {
  bool running = false;
  std::string message;  // the current step in words
  double progress = 0;  // 0 to 1
  std::string error;    // the failure text of the last run
};
// All four keys, always: {"running":false,"message":"","progress":0,"error":""}.
Json toJson(const StudioJob& j);

// One job record: the state and the mutex that guards it.
class studioJob {
 public:
  // Applies change to the state while holding the record's mutex.
  void set(const std::function<void(StudioJob&)>& change);
  // A copy of the state taken under the mutex.
  StudioJob snapshot() const;

  // Writes the whole starting state (running, message, progress, no error)
  // only when no run is going on; true when it did so.
  bool start(std::string_view message, double progress);
  // The finished state: not running, the final message, progress 1, no error.
  void finish(std::string_view message);
  // The failed state: not running, no message, progress 0, the error text.
  void failed(std::string_view error);

 private:
  mutable std::mutex mu_;
  StudioJob state_;
};

// A concurrent map from project id to job record; records are never removed.
class JobMap {
 public:
  // The project's record, made (zero state) when absent; concurrent first
  // callers get the same record.
  std::shared_ptr<studioJob> loadOrStore(std::string_view projectID);
  // The project's record, or nullptr (nothing is made).
  std::shared_ptr<studioJob> find(std::string_view projectID) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<studioJob>, std::less<>> records_;
};

// The studio's process-wide map.
JobMap& studioJobs();
inline std::shared_ptr<studioJob> studioJobFor(std::string_view projectID) {
  return studioJobs().loadOrStore(projectID);
}

}  // namespace tavio::studioai
