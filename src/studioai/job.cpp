/*
 * Keeps the progress of background jobs, one record per project, for other threads to read. A
 * lookup takes the map's mutex only long enough to hand out a shared record; each change or copy
 * of the state then takes that record's own mutex, so work on one project does not hold up
 * another.
 */
#include "studioai/job.h"

namespace tavio::studioai {

Json toJson(const StudioJob& j) {
  Json o = Json::object();
  o["running"] = j.running;
  o["message"] = j.message;
  o["progress"] = j.progress;
  o["error"] = j.error;
  return o;
}

void studioJob::set(const std::function<void(StudioJob&)>& change) {
  std::lock_guard lock(mu_);
  // Runs with the mutex held, which is not recursive: change must not call back into the same
  // record.
  change(state_);
}

StudioJob studioJob::snapshot() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool studioJob::start(std::string_view message, double progress) {
  bool started = false;
  set([&](StudioJob& s) {
    // Test and write share one lock, so of two racing starters the second sees running and leaves
    // the state untouched.
    if (s.running) return;
    s = StudioJob{.running = true, .message = std::string(message), .progress = progress, .error = ""};
    started = true;
  });
  return started;
}

void studioJob::finish(std::string_view message) {
  set([&](StudioJob& s) { s = StudioJob{.running = false, .message = std::string(message), .progress = 1, .error = ""}; });
}

void studioJob::failed(std::string_view error) {
  set([&](StudioJob& s) { s = StudioJob{.running = false, .message = "", .progress = 0, .error = std::string(error)}; });
}

std::shared_ptr<studioJob> JobMap::loadOrStore(std::string_view projectID) {
  std::lock_guard lock(mu_);
  auto it = records_.find(projectID);
  if (it != records_.end()) return it->second;
  auto rec = std::make_shared<studioJob>();
  records_.emplace(std::string(projectID), rec);
  return rec;
}

std::shared_ptr<studioJob> JobMap::find(std::string_view projectID) const {
  std::lock_guard lock(mu_);
  auto it = records_.find(projectID);
  return it == records_.end() ? nullptr : it->second;
}

JobMap& studioJobs() {
  static JobMap jobs;
  return jobs;
}

}  // namespace tavio::studioai
