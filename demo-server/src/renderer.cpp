/*
 * Produces the video files of tasks on one background thread, so tasks are rendered one after
 * another. start queues the tasks the store still lists as pending, enqueue adds new ones, and the
 * worker writes each outcome back to the store. mu_ guards the queue and the stop flag. The queue
 * holds only task numbers; the store's "pending" mark is what lets interrupted work resume at the
 * next start.
 */
#include "renderer.h"

#include <fcntl.h>
#include <unistd.h>

#include <iostream>

#include "core/crypto.h"
#include "core/files.h"
#include "core/format.h"
#include "core/id.h"
#include "core/process.h"
#include "core/utf8.h"

namespace tavio::demo {

namespace {

constexpr auto kRenderTimeout = std::chrono::seconds(120);

// SHA-256 and size of a file, streamed.
Result<std::pair<std::int64_t, std::string>> digestFile(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(format("无法读取 %s：%s", p.string(), files::errnoText(errno)));
  crypto::Sha256 h;
  std::int64_t size = 0;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read broken off by a signal is simply repeated. The size is summed from the bytes hashed,
    // so both describe the same content.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return fail(format("无法读取 %s", p.string()));
    }
    if (n == 0) break;
    h.update(buf, static_cast<size_t>(n));
    size += n;
  }
  ::close(fd);
  return std::pair{size, h.finalHex()};
}

Status copyFile(const fs::path& from, const fs::path& to) {
  auto bytes = files::readFile(from, 200u << 20);
  if (!bytes) return fail(bytes.error());
  return files::writeAtomic(to, *bytes, {.mode = 0600, .fsync = false, .tempPattern = ".copy-*"});
}

}  // namespace

Renderer::Renderer(Store& store, MediaPaths paths, std::string ffmpeg)
    : store_(store), paths_(std::move(paths)), ffmpeg_(std::move(ffmpeg)) {}

Renderer::~Renderer() { stop(); }

// Call it once: assigning to worker_ while it holds a running thread would terminate the process.
void Renderer::start() {
  if (auto pending = store_.tasksWithRender("pending")) {
    std::lock_guard lock(mu_);
    for (const auto& t : *pending) queue_.push_back(t.taskNo);
  }
  worker_ = std::thread([this] { loop(); });
}

void Renderer::enqueue(const std::string& taskNo) {
  {
    std::lock_guard lock(mu_);
    queue_.push_back(taskNo);
  }
  cv_.notify_one();
}

// May be called again, as the destructor does after an explicit stop. The flag is set under the
// lock so the worker cannot miss it between testing its condition and going to sleep. Cancelling
// ctx_ comes before the join, which would otherwise wait for a running ffmpeg.
void Renderer::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !worker_.joinable()) return;
    stopping_ = true;
  }
  ctx_.cancel();
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void Renderer::loop() {
  for (;;) {
    std::string next;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      // Stopping wins over queued work; tasks left in the queue remain pending in the store.
      if (stopping_) return;
      next = queue_.front();
      queue_.pop_front();
    }
    // Runs outside the lock, so enqueue does not wait for a render.
    render(next);
  }
}

Status Renderer::renderFrameLoop(const Task& t, const fs::path& out) {
  if (ffmpeg_.empty()) return fail("ffmpeg 不可用");
  // Written under a random name in the target's folder, so the rename stays on one file system and
  // a half-written video does not appear under the final name.
  const fs::path tmp = out.parent_path() / format(".render-%s.mp4", randomHex(8));
  proc::Options opt;
  opt.program = ffmpeg_;
  // Loops one still picture over a silent stereo track; both inputs are endless, so -t sets the
  // length. The scale filter rounds down to even sizes, which yuv420p needs: 721x405 becomes
  // 720x404.
  opt.args = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y",
              "-loop", "1", "-framerate", "30", "-i", paths_.input(t.taskNo).string(),
              "-f", "lavfi", "-i", "anullsrc=r=48000:cl=stereo",
              "-t", std::to_string(t.duration),
              "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2,format=yuv420p",
              "-c:v", "libx264", "-preset", "ultrafast", "-tune", "stillimage", "-threads", "1", "-r", "30",
              "-c:a", "aac", "-b:a", "64k", "-movflags", "+faststart", "-f", "mp4", tmp.string()};
  opt.stdoutTo = proc::Sink::null();
  opt.maxOutputBytes = 1 << 20;
  auto res = proc::run(ctx_.withTimeout(kRenderTimeout), opt);
  if (!res.ok()) {
    std::error_code ec;
    fs::remove(tmp, ec);
    return fail(format("ffmpeg 渲染失败：%s %s", res.status.error().message(),
                       std::string(utf8::tailBytes(res.err, 400))));
  }
  return files::renameReplace(tmp, out);
}

void Renderer::render(const std::string& taskNo) {
  auto found = store_.task(taskNo);
  // A number queued twice is rendered once, because the second pass no longer finds the task
  // pending.
  if (!found || !*found || (*found)->render != "pending") return;
  Task t = **found;
  const fs::path out = paths_.video(t.taskNo);
  // An edit copies the uploaded video and works without ffmpeg; other kinds are rendered from the
  // task's input picture.
  Status st = t.kind == "edit" ? copyFile(paths_.upload(t.inputAsset), out) : renderFrameLoop(t, out);
  if (ctx_.done()) return;  // stopping: the task stays pending for the next start
  if (st) {
    auto d = digestFile(out);
    if (d) {
      t.mediaSize = d->first;
      t.mediaSha256 = d->second;
      t.render = "done";
    } else {
      st = fail(d.error());
    }
  }
  // Also reached when the file was made but could not be hashed, so "done" is stored only with a
  // size and a checksum.
  if (!st) {
    std::cerr << "video task " << t.taskNo << ": " << st.error().message() << "\n";
    t.render = "failed";
  }
  if (auto up = store_.updateRender(t); !up) std::cerr << "video task " << t.taskNo << ": " << up.error().message() << "\n";
}

}  // namespace tavio::demo
