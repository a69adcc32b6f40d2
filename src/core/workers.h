// Worker threads for bound calls and asset requests: the GTK thread only
// hands work over and never waits for it. Threads are made on demand (calls
// may block for minutes on the cloud model) and kept while idle.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavio {

class Workers {
 public:
  explicit Workers(int maxThreads = 64) : max_(maxThreads) {}
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // False (the job not taken) once stopping.
  bool submit(std::function<void()> job);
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

// Workers shared among callers: one caller runs at most `share` jobs at a
// time and the rest of its jobs wait in a queue of its own, so that a caller
// who keeps workers busy holds only its share of them, never the others'.
// When a share is less than the whole, the callers' shares together never
// take the whole: a caller with nothing running starts only while an eighth
// of the workers is left to jobs of nobody in particular, and one with jobs
// running only while a further eighth is left to callers with nothing
// running; so however many callers hold their share, a new caller and the
// jobs outside every share still find a worker.
class SharedWorkers {
 public:
  SharedWorkers(int threads, int share, int queued)
      : workers_(threads), share_(share), queued_(queued),
        firstRoom_(share < threads ? threads - threads / 8 : threads),
        moreRoom_(share < threads ? threads - 2 * (threads / 8) : threads) {}
  ~SharedWorkers() { stop(); }
  SharedWorkers(const SharedWorkers&) = delete;
  SharedWorkers& operator=(const SharedWorkers&) = delete;

  // False (the job not taken) when `caller` already has `queued` jobs
  // waiting behind its running ones.
  bool submit(const std::string& caller, std::function<void()> job);
  // A job of nobody in particular: it takes the next free worker, outside
  // every caller's share (false only once stopping).
  bool submitUnshared(std::function<void()> job) { return workers_.submit(std::move(job)); }
  // Ends the threads after the queued jobs ran.
  void stop() { workers_.stop(); }

 private:
  struct Caller {
    int running = 0;
    std::deque<std::function<void()>> waiting;
  };
  // Whether `c` may start one more job now (mu_ held).
  bool mayStart(const Caller& c) const;
  // Runs `job` for `caller` on a worker, then the next job that may start.
  void start(std::string caller, std::function<void()> job);
  Workers workers_;
  int share_;
  std::size_t queued_;
  int firstRoom_, moreRoom_;
  std::mutex mu_;
  std::map<std::string, Caller> callers_;
  // Callers with jobs waiting, in the order they take their turn.
  std::deque<std::string> turns_;
  int running_ = 0;  // the callers' jobs running
};

}  // namespace tavio
