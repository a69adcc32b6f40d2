#include "core/workers.h"

#include <algorithm>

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

bool SharedWorkers::mayStart(const Caller& c) const {
  return c.running < share_ && running_ < (c.running == 0 ? firstRoom_ : moreRoom_);
}

bool SharedWorkers::submit(const std::string& caller, std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    Caller& c = callers_[caller];
    if (!c.waiting.empty() || !mayStart(c)) {
      if (c.waiting.size() >= queued_) {
        if (c.running == 0 && c.waiting.empty()) callers_.erase(caller);
        return false;
      }
      if (c.waiting.empty()) turns_.push_back(caller);
      c.waiting.push_back(std::move(job));
      return true;
    }
    ++c.running;
    ++running_;
  }
  start(caller, std::move(job));
  return true;
}

void SharedWorkers::start(std::string caller, std::function<void()> job) {
  auto run = [this, caller = std::move(caller), job = std::move(job)]() mutable {
    for (;;) {
      job();
      std::lock_guard lock(mu_);
      auto it = callers_.find(caller);
      --running_;
      if (--it->second.running == 0 && it->second.waiting.empty()) callers_.erase(it);
      // The next caller in turn whose job may start now takes this worker.
      auto next = std::find_if(turns_.begin(), turns_.end(), [&](const std::string& k) { return mayStart(callers_[k]); });
      if (next == turns_.end()) return;
      caller = *next;
      turns_.erase(next);
      Caller& c = callers_[caller];
      job = std::move(c.waiting.front());
      c.waiting.pop_front();
      ++c.running;
      ++running_;
      if (!c.waiting.empty()) turns_.push_back(caller);
    }
  };
  // Once stopping, what is left runs here, so that every job runs.
  auto shared = std::make_shared<decltype(run)>(std::move(run));
  if (!workers_.submit([shared] { (*shared)(); })) (*shared)();
}

}  // namespace tavio
