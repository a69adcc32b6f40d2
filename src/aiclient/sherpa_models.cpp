/*
 * Keeps the speech model files on disk and reports how far a download has come. Start runs ensure
 * on a worker thread; ensure checks each file and calls fetch for those that fail, and fetch puts
 * a file in place only after its temporary copy has passed the same check. The worker publishes
 * its progress in status_, which Status copies out under mu_. operation_ keeps a download run and
 * Verify apart, and cancel_ holds a value exactly while a run is under way.
 */
#include "aiclient/sherpa_models.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/crypto.h"
#include "core/files.h"
#include "core/format.h"
#include "core/paths.h"

namespace tavio::aiclient {

namespace fs = std::filesystem;

namespace {

// Closes a descriptor and removes its file on every way out, unless released.
struct TempFile {
  fs::path path;
  int fd = -1;
  // A negative fd or an empty path means there is nothing left to do. fetch sets each of them once
  // it has closed or renamed the file itself.
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

const char* const kRepo =
    "https://www.modelscope.cn/models/pengzhendong/sherpa-onnx-sense-voice-zh-en-ja-ko-yue-2024-07-17/resolve/master/";

}  // namespace

std::vector<sherpaModelFile> defaultSherpaModelFiles() {
  return {
      {"model.int8.onnx", std::string(kRepo) + "model.int8.onnx",
       "c71f0ce00bec95b07744e116345e33d8cbbe08cef896382cf907bf4b51a2cd51", 239'233'841},
      {"tokens.txt", std::string(kRepo) + "tokens.txt",
       "f449eb28dc567533d7fa59be34e2abca8784f771850c78a47fb731a31429a1dc", 315'894},
  };
}

Json toJson(const SpeechModelDownload& d) {
  Json j = json::object();
  j["state"] = d.State;
  j["running"] = d.Running;
  j["completed_bytes"] = d.CompletedBytes;
  j["total_bytes"] = d.TotalBytes;
  j["file"] = d.File;
  j["message"] = d.Message;
  return j;
}

std::shared_ptr<SherpaModels> SherpaModels::NewSherpaModels(fs::path dir, std::vector<sherpaModelFile> files,
                                                            std::optional<http::Client> client) {
  // A client that was passed but is not valid is replaced by the default one too.
  if (!client || !client->valid()) {
    http::TransportOptions o;
    o.proxy = http::environmentProxy();
    client = http::Client(http::makeTransport(std::move(o)), kSpeechModelFileTimeout, http::RedirectPolicy{10});
  }
  return std::shared_ptr<SherpaModels>(new SherpaModels(std::move(dir), std::move(files), std::move(*client)));
}

SherpaModels::SherpaModels(fs::path dir, std::vector<sherpaModelFile> files, http::Client client)
    : Dir(std::move(dir)), files_(std::move(files)), client_(std::move(client)) {
  // The files may already be on disk at this point; Status looks for them when it is asked.
  status_.State = "missing";
  status_.TotalBytes = totalBytes();
}

SherpaModels::~SherpaModels() {
  std::thread w;
  {
    std::lock_guard lk(mu_);
    if (cancel_) cancel_->cancel();
    // The thread is taken out under the lock but joined after it, because the worker needs mu_ to
    // record its outcome and would otherwise wait forever.
    w = std::move(worker_);
  }
  if (w.joinable()) w.join();
}

std::int64_t SherpaModels::totalBytes() const {
  std::int64_t t = 0;
  for (const auto& f : files_) t += f.Size;
  return t;
}

bool SherpaModels::Available() const {
  // Sizes alone are compared, so the answer is quick but says nothing about the content. An empty
  // table counts as available.
  for (const auto& f : files_) {
    struct stat st{};
    if (::stat((Dir / f.Name).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != f.Size) return false;
  }
  return true;
}

SpeechModelDownload SherpaModels::Status() const {
  SpeechModelDownload s;
  {
    std::lock_guard lk(mu_);
    s = status_;
  }
  // Only "missing" is upgraded, so a failed or cancelled run stays visible even when the files are
  // present. The change is made in the copy, after mu_ is released, and status_ keeps its value.
  if (!s.Running && s.State == "missing" && Available()) {
    s.State = "ready";
    s.CompletedBytes = s.TotalBytes;
    s.Message = "模型已下载，识别前将校验文件";
  }
  return s;
}

void SherpaModels::progress(std::string state, std::string file, std::string message, std::int64_t completed) {
  std::lock_guard lk(mu_);
  status_.State = std::move(state);
  status_.File = std::move(file);
  status_.Message = std::move(message);
  status_.CompletedBytes = completed;
}

Status SherpaModels::Start(const Context& ctx) {
  std::thread previous;
  {
    std::lock_guard lk(mu_);
    // cancel_ doubles as the running flag. It stays set after Cancel until the worker has
    // finished, so a Start right after a Cancel is still refused.
    if (cancel_) return fail("模型正在下载，请等待完成或取消");
    Context run = ctx.child();
    cancel_ = run;
    status_ = {"downloading", true, 0, totalBytes(), "", "正在准备下载语音模型"};
    previous = std::move(worker_);
    worker_ = std::thread([this, run] {
      tavio::Status st;
      {
        // Waits for a running Verify. The lock is released before mu_ is taken below, so the
        // worker's last step does not hold up the next operation.
        std::lock_guard op(operation_);
        st = ensure(run);
      }
      std::lock_guard lk(mu_);
      cancel_.reset();
      status_.Running = false;
      // Cancellation is tested first: a run cancelled just after its last file still reports
      // "cancelled", though the files stay on disk.
      if (run.done()) {
        status_.State = "cancelled";
        status_.Message = "下载已取消，可重新下载";
      } else if (!st) {
        status_.State = "failed";
        status_.Message = st.error().message();
      } else {
        status_.State = "ready";
        status_.CompletedBytes = status_.TotalBytes;
        status_.Message = "语音模型已就绪，可离线识别";
      }
      // Comes after the outcome is recorded; any earlier, run.done() would make each run look
      // cancelled.
      run.cancel();
    });
  }
  // The earlier worker has already cleared cancel_, so this only collects a thread that is ending.
  if (previous.joinable()) previous.join();
  return {};
}

void SherpaModels::Cancel() {
  std::lock_guard lk(mu_);
  if (cancel_) cancel_->cancel();
}

Status SherpaModels::Verify(const Context& ctx) {
  std::lock_guard op(operation_);
  for (const auto& f : files_) TRY_STATUS(verifySherpaFile(ctx, Dir / f.Name, f));
  return {};
}

Status SherpaModels::ensure(const Context& ctx) {
  if (!paths::mkdirAll(Dir, 0700)) return fail("无法创建语音模型目录，请检查磁盘权限与空间");
  std::int64_t done = 0;
  for (const auto& f : files_) {
    if (ctx.done()) return fail(ctx.errOr());
    progress("verifying", f.Name, "正在检查已有模型", done);
    // A missing file, a wrong size and a wrong digest all lead to a new download. A cancelled
    // check fails as well, hence the test of the context before fetching.
    if (!verifySherpaFile(ctx, Dir / f.Name, f)) {
      if (ctx.done()) return fail(ctx.errOr());
      TRY_STATUS(fetch(ctx, Dir / f.Name, done, f));
    }
    // The next file's progress starts here: with the default table tokens.txt begins at
    // 239,233,841 of 239,549,735 bytes.
    done += f.Size;
  }
  return {};
}

Status SherpaModels::fetch(const Context& ctx, const fs::path& path, std::int64_t offset, const sherpaModelFile& f) {
  TempFile temp;
  std::optional<Error> stop;  // why the body was not taken to its end
  std::int64_t received = 0;
  http::Request req;
  req.url = f.URL;
  req.onHeaders = [&](const http::Response& r) {
    // No reason is stored in stop for this case; the status test after send words the error.
    if (r.status != 200) return false;
    // The temporary file lies in the same folder as its target, so the rename at the end stays
    // within one file system.
    auto created = files::createTemp(Dir, f.Name + "-*.part", 0600);
    if (!created) {
      stop = Error("无法写入语音模型，请检查磁盘权限与空间");
      return false;
    }
    temp.path = created->first;
    temp.fd = created->second;
    progress("downloading", f.Name, "正在下载语音模型", offset);
    return true;
  };
  req.onBody = [&](std::string_view data) {
    // A large block is cut into pieces of at most 128 KiB, so cancellation and progress are
    // handled at that step however much arrives at once.
    while (!data.empty()) {
      if (ctx.done()) {
        stop = ctx.errOr();
        return false;
      }
      std::string_view piece = data.substr(0, kModelDownloadPiece);
      data.remove_prefix(piece.size());
      received += static_cast<std::int64_t>(piece.size());
      // Counted before writing, so the temporary file never grows beyond the table size. A body
      // that is too short is caught by the check after the download.
      if (received > f.Size) {
        stop = Error(format("下载文件大小异常：%s", f.Name));
        return false;
      }
      // write may take only part of a piece; the loop continues with the rest and repeats a call
      // interrupted by a signal.
      while (!piece.empty()) {
        ssize_t n = ::write(temp.fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          stop = Error("写入语音模型失败，请检查磁盘空间");
          return false;
        }
        piece.remove_prefix(static_cast<size_t>(n));
      }
      progress("downloading", f.Name, "正在下载语音模型", offset + received);
    }
    return true;
  };
  auto resp = client_.send(ctx, std::move(req));
  // The callbacks' own reason goes first, as it is more exact than the error of a transfer they
  // broke off.
  if (stop) return fail(*stop);
  if (!resp) {
    if (ctx.done()) return fail(ctx.errOr());
    return fail(Error(format("下载 %s 失败，请检查网络后重试", f.Name)).withCause(resp.error()));
  }
  if (resp->status != 200) return fail(format("下载 %s 失败（HTTP %d），请稍后重试", f.Name, resp->status));
  if (resp->bodyError) {
    if (ctx.done()) return fail(ctx.errOr());
    return fail(Error(format("下载 %s 中断，请重试", f.Name)).withCause(*resp->bodyError));
  }
  if (!files::fsyncFile(temp.fd)) return fail("保存语音模型失败，请检查磁盘空间");
  // The descriptor is taken out of temp before closing, so the destructor cannot close the same
  // number a second time.
  int fd = std::exchange(temp.fd, -1);
  if (::close(fd) != 0) return fail(files::errnoText(errno));
  progress("verifying", f.Name, "正在校验模型完整性", offset + received);
  TRY_STATUS(verifySherpaFile(ctx, temp.path, f));
  // On a first download there is no old file, so ENOENT is expected here.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail("无法替换损坏的语音模型，请关闭其他TavioAI实例后重试");
  if (::rename(temp.path.c_str(), path.c_str()) != 0) return fail("保存语音模型失败，请重试");
  // After the rename the temporary name is gone; clearing the path keeps the destructor from
  // unlinking it.
  temp.path.clear();
  (void)files::fsyncDir(Dir);
  return {};
}

Status SherpaModels::verifySherpaFile(const Context& ctx, const fs::path& path, const sherpaModelFile& f) const {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(format("语音模型文件缺失：%s，请下载模型", f.Name));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  // The size is read from the open descriptor, so it belongs to the very file that is hashed
  // below, and a wrong size saves the hashing.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != f.Size)
    return fail(format("语音模型文件大小异常：%s，请重新下载", f.Name));
  crypto::Sha256 h;
  std::string buf(kModelHashPiece, '\0');
  for (;;) {
    // Asked once per 256 KiB block, so a cancel does not wait for the whole model to be read.
    if (ctx.done()) return fail(ctx.errOr());
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(format("读取语音模型失败：%s", f.Name));
    if (n == 0) break;
    h.update(buf.data(), static_cast<size_t>(n));
  }
  if (h.finalHex() != f.SHA256) return fail(format("语音模型校验失败：%s，请重新下载", f.Name));
  return {};
}

}  // namespace tavio::aiclient
