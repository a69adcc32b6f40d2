#include "core/workers.h"

namespace tavio {

Workers::~Workers() { stop(); }

bool Workers::submit(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  jobs_.push_back(std::move(job));
  // An idle thread counts until it wakes and takes a job, so a job needs a
  // thread of its own as soon as the queue outnumbers the idle threads.
  if (idle_ < static_cast<int>(jobs_.size()) && static_cast<int>(threads_.size()) < max_) {
    threads_.emplace_back([this] { loop(); });
  } else {
    cv_.notify_one();
  }
  return true;
}

void Workers::loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    --idle_;
    if (jobs_.empty()) return;  // stopping and nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    lock.lock();
  }
}

void Workers::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

bool SharedWorkers::submit(const std::string& caller, std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    Caller& c = callers_[caller];
    if (c.running >= share_) {
      if (c.waiting.size() >= queued_) return false;
      c.waiting.push_back(std::move(job));
      return true;
    }
    ++c.running;
  }
  start(caller, std::move(job));
  return true;
}

void SharedWorkers::start(const std::string& caller, std::function<void()> job) {
  auto run = [this, caller, job = std::move(job)]() mutable {
    for (;;) {
      job();
      std::lock_guard lock(mu_);
      auto it = callers_.find(caller);
      if (it->second.waiting.empty()) {
        if (--it->second.running == 0) callers_.erase(it);
        return;
      }
      // The caller's next job takes this worker: the others keep theirs.
      job = std::move(it->second.waiting.front());
      it->second.waiting.pop_front();
    }
  };
  // Once stopping, what is left runs here, so that every job runs.
  auto shared = std::make_shared<decltype(run)>(std::move(run));
  if (!workers_.submit([shared] { (*shared)(); })) (*shared)();
}

}  // namespace tavio
