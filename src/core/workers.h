// Worker threads for bound calls and asset requests: the GTK thread only
// hands work over and never waits for it. Threads are made on demand (calls
// may block for minutes on the cloud model) and kept while idle.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tavio {

class Workers {
 public:
  explicit Workers(int maxThreads = 64) : max_(maxThreads) {}
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  void submit(std::function<void()> job);
  // Ends the threads after the queued jobs ran.
  void stop();

 private:
  void loop();
  int max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  int idle_ = 0;
  bool stopping_ = false;
};

}  // namespace tavio
