// The video worker: renders the MP4 of each video task in the background,
// one at a time, and records the outcome on the task. Image-to-video and
// clone shots loop the submitted frame for the asked seconds (ffmpeg,
// libx264, yuv420p, silent stereo AAC, fast start); replacement edits hand
// back the uploaded source cut. Tasks left pending by a killed server are
// picked up again at start.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "core/context.h"
#include "store.h"

namespace tavio::demo {

namespace fs = std::filesystem;

struct MediaPaths {
  fs::path images;  // <data>/media/images/<task>.png
  fs::path videos;  // <data>/media/videos/<task>.mp4
  fs::path inputs;  // <data>/media/inputs/<task>.jpg
  fs::path uploads;  // <upload dir>/<asset>.bin

  fs::path image(const std::string& task) const { return images / (task + ".png"); }
  fs::path video(const std::string& task) const { return videos / (task + ".mp4"); }
  fs::path input(const std::string& task) const { return inputs / (task + ".jpg"); }
  fs::path upload(const std::string& asset) const { return uploads / (asset + ".bin"); }
};

class Renderer {
 public:
  Renderer(Store& store, MediaPaths paths, std::string ffmpeg);
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Queues every task whose render is still pending, then starts the worker.
  void start();
  void enqueue(const std::string& taskNo);
  // Stops the worker; a running ffmpeg is killed.
  void stop();

 private:
  void loop();
  void render(const std::string& taskNo);
  Status renderFrameLoop(const Task& t, const fs::path& out);

  Store& store_;
  MediaPaths paths_;
  std::string ffmpeg_;
  Context ctx_ = Context::background().child();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace tavio::demo
