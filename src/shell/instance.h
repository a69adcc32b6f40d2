// One running program per user: an exclusive lock on a file in the user's
// runtime folder and, beside it, a Unix socket (0600, own uid only) on which
// a second launch asks the first to show its window. A first instance may
// answer a line of text with it (the browser road: a fresh page address),
// which the second launch gets back.
#pragma once

#include <atomic>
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

  // Takes the lock in `dir` (created 0700 when missing). First: this process
  // holds it and listens; Second: another process holds it and was asked to
  // show itself; `answer` (when given) receives the text it answered. onShow
  // runs on the listener's thread.
  static Result<std::pair<Outcome, std::unique_ptr<SingleInstance>>> acquire(const std::filesystem::path& dir,
                                                                             std::function<void()> onShow,
                                                                             std::string* answer = nullptr);
  // The folder of the lock: $XDG_RUNTIME_DIR, else the configuration folder.
  static std::filesystem::path defaultDir();

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Changes what a "show" request does (before it was set, requests are ignored).
  void setOnShow(std::function<void()> onShow);
  // What a "show" request answers besides "ok" (one line; empty: nothing).
  void setShowAnswer(std::function<std::string()> answer);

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
  std::function<std::string()> answer_;
  std::thread thread_;
};

}  // namespace tavio::shell
