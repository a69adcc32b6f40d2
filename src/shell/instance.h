// One running program per user: an exclusive lock on a file in the user's
// runtime folder and, beside it, a Unix socket (0600, own uid only) on which
// a second launch asks the first to show its window.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"

namespace tavio::shell {

inline constexpr std::string_view kInstanceID = "364c4040-0a09-4a39-812e-9c507b18816f";

class SingleInstance {
 public:
  enum class Outcome { First, Second };

  // How long a launch waits for an instance that is ending to let go of the lock.
  static constexpr std::chrono::seconds kEndingWait{30};

  // Takes the lock in `dir` (created 0700 when missing). First: this process
  // holds it and listens; Second: another process holds it and showed itself
  // when asked. An instance that is ending does not show itself: the launch
  // waits for it to end (up to `endingWait`) and then holds the lock itself.
  // onShow runs on the listener's thread.
  static Result<std::pair<Outcome, std::unique_ptr<SingleInstance>>> acquire(
      const std::filesystem::path& dir, std::function<void()> onShow,
      std::chrono::milliseconds endingWait = kEndingWait);
  // The folder of the lock: $XDG_RUNTIME_DIR, else the configuration folder.
  static std::filesystem::path defaultDir();

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Changes what a "show" request does (before it was set, requests are ignored).
  void setOnShow(std::function<void()> onShow);
  // The process is ending: "show" requests are refused from now on, so that a
  // new launch waits for the lock instead of showing a window that goes away.
  void setEnding();

 private:
  SingleInstance() = default;
  void listen();
  int lockFd_ = -1;
  int dirFd_ = -1;
  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};
  std::filesystem::path socketPath_;
  std::mutex mu_;
  std::function<void()> onShow_;
  bool ending_ = false;
  std::thread thread_;
};

}  // namespace tavio::shell
