// The speech model files of local recognition: the SenseVoice INT8 model and
// its token list in one folder, downloaded on demand from the model hub,
// proved by exact size and SHA-256, with the progress the speech dialog shows.
// A download run and a verification never overlap (`operation`).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/http.h"
#include "core/json.h"

namespace tavio::aiclient {

// The folder below the configuration folder that holds the model by default.
inline constexpr const char* kSpeechModelSubdir = "models/sensevoice-int8-2024-07-17";
// Each file's request, body included (nominal; shortened in tests).
inline constexpr std::chrono::milliseconds kSpeechModelFileTimeout{1'800'000};
inline constexpr std::size_t kModelDownloadPiece = 128 * 1024;
inline constexpr std::size_t kModelHashPiece = 256 * 1024;

struct sherpaModelFile {
  std::string Name;
  std::string URL;
  std::string SHA256;
  std::int64_t Size = 0;
};
// The two files, in the order of progress, checking and downloading.
std::vector<sherpaModelFile> defaultSherpaModelFiles();

// The progress record the page reads ("download" of the speech settings).
struct SpeechModelDownload {
  std::string State;  // missing, downloading, verifying, ready, failed, cancelled
  bool Running = false;
  std::int64_t CompletedBytes = 0;
  std::int64_t TotalBytes = 0;
  std::string File;
  std::string Message;
};
Json toJson(const SpeechModelDownload& d);

class SherpaModels {
 public:
  // files: the file table (tests give their own); client: the downloads'
  // client (default: environment proxies, redirects followed, 1800 s per file).
  static std::shared_ptr<SherpaModels> NewSherpaModels(std::filesystem::path dir,
                                                       std::vector<sherpaModelFile> files = defaultSherpaModelFiles(),
                                                       std::optional<http::Client> client = std::nullopt);
  ~SherpaModels();
  SherpaModels(const SherpaModels&) = delete;
  SherpaModels& operator=(const SherpaModels&) = delete;

  const std::filesystem::path Dir;

  // Every file present as a regular file of exactly its table size (no digest).
  bool Available() const;
  SpeechModelDownload Status() const;
  // Starts a download run on a worker; "模型正在下载，请等待完成或取消" while one runs.
  tavio::Status Start(const Context& ctx);
  void Cancel();
  // Checks every file by size and digest; waits for a running download.
  tavio::Status Verify(const Context& ctx);

  const std::vector<sherpaModelFile>& files() const { return files_; }

 private:
  SherpaModels(std::filesystem::path dir, std::vector<sherpaModelFile> files, http::Client client);
  tavio::Status ensure(const Context& ctx);
  tavio::Status fetch(const Context& ctx, const std::filesystem::path& path, std::int64_t offset, const sherpaModelFile& f);
  tavio::Status verifySherpaFile(const Context& ctx, const std::filesystem::path& path, const sherpaModelFile& f) const;
  void progress(std::string state, std::string file, std::string message, std::int64_t completed);
  std::int64_t totalBytes() const;

  std::vector<sherpaModelFile> files_;
  http::Client client_;
  mutable std::mutex mu_;  // guards cancel_, status_ and worker_
  std::mutex operation_;   // one download run or one verification at a time; before mu_
  std::optional<Context> cancel_;
  SpeechModelDownload status_;
  std::thread worker_;
};

}  // namespace tavio::aiclient
