// The AI task client: a thin typed layer over the cloud client that knows the
// AI endpoints, sends every submission with an idempotency key, reads task
// states, and downloads a generated image only from its task's own address.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "apiclient/client.h"
#include "core/json.h"

namespace tavio::aiclient {

using apiclient::milliseconds;

struct ProviderInfo {
  bool simulation = false;
  std::string provider;
  std::string notice;  // omitted when empty
};

// A file held by the cloud service (every key omitted when empty).
struct RemoteAsset {
  std::string asset_no, kind, url, mime;
  std::int64_t actual_size = 0;
  std::string sha256;
  Json metadata;  // an object, or null
};

struct CreateResult {
  std::string task_no;
  std::string remote_task_no;  // omitted when empty
  std::string operation;       // omitted when empty
  std::string status;          // omitted when empty; "succeeded" is the finished state
  std::int64_t progress = 0;   // omitted when 0
  bool idempotent = false;     // omitted when false
  std::vector<RemoteAsset> assets;
  Json result;  // raw; null when absent
  ProviderInfo info;
};

// The risk answer carries two more keys.
struct RiskResult : CreateResult {
  std::vector<Json> findings;
  std::string rewritten_script;
};

struct TaskStatus {
  std::string task_no, operation, status;
  std::int64_t progress = 0;
  Json result;
  std::string error_message, error_code;
  std::vector<RemoteAsset> assets;
  ProviderInfo info;
};

struct UploadURL {
  std::string asset_no, upload_url, method;
  std::map<std::string, std::string> headers;
  ProviderInfo info;
};

Status decode(const Json& j, ProviderInfo& out);
Status decode(const Json& j, RemoteAsset& out);
Status decode(const Json& j, CreateResult& out);
Status decode(const Json& j, RiskResult& out);
Status decode(const Json& j, TaskStatus& out);
Status decode(const Json& j, UploadURL& out);
Json toJson(const RemoteAsset& a);
Json toJson(const CreateResult& r);
Json toJson(const TaskStatus& s);
Json toJson(const UploadURL& u);

// "/api/v1/ai/tasks/<no>/image" for an image task number (^AIT-[0-9A-F]{32}$), else "".
std::string ImageTaskPath(std::string_view taskNo);

class Client {
 public:
  explicit Client(apiclient::Client base) : base_(std::move(base)) {}
  static Client New(apiclient::Client base) { return Client(std::move(base)); }
  const apiclient::Client& base() const { return base_; }

  // POST path with Idempotency-Key and a JSON body; data decoded into out.
  Status create(const Context& ctx, std::string_view token, std::string_view path, std::string_view key,
                const Json& body, const apiclient::DataSink& out) const;

  Result<CreateResult> GenerateImage(const Context& ctx, std::string_view token, std::string_view key, const Json& body) const;
  Result<CreateResult> SubmitVideo(const Context& ctx, std::string_view token, std::string_view key, const Json& body) const;
  Result<TaskStatus> VideoStatus(const Context& ctx, std::string_view token, std::string_view taskNo) const;
  Result<TaskStatus> Task(const Context& ctx, std::string_view token, std::string_view taskNo) const;
  Result<TaskStatus> GetAITask(const Context& ctx, std::string_view token, std::string_view taskNo) const {
    return Task(ctx, token, taskNo);
  }
  Result<UploadURL> CreateUploadURL(const Context& ctx, std::string_view token, std::string_view key, const Json& body) const;
  Result<RemoteAsset> CompleteReplacementUpload(const Context& ctx, std::string_view token, std::string_view key,
                                                std::string_view assetNo) const;
  // The PNG of an image task, read only from ImageTaskPath(taskNo) with type image/png.
  Result<std::string> DownloadTaskImage(const Context& ctx, std::string_view token, std::string_view taskNo,
                                        const RemoteAsset& asset) const;

  // Operations that no part of the program calls, for completeness.
  Result<CreateResult> SubmitAI(const Context& ctx, std::string_view token, std::string_view operation,
                                std::string_view key, const Json& body) const;
  Result<CreateResult> GenerateScript(const Context& ctx, std::string_view token, std::string_view key, const Json& body) const;
  Result<RiskResult> RiskCheck(const Context& ctx, std::string_view token, std::string_view key, const Json& body) const;
  Result<CreateResult> ASR(const Context& ctx, std::string_view token, std::string_view key, const Json& body) const;
  Result<CreateResult> TTS(const Context& ctx, std::string_view token, std::string_view key, const Json& body) const;
  Result<ProviderInfo> CompleteUpload(const Context& ctx, std::string_view token, std::string_view key,
                                      std::string_view assetNo, const Json& body) const;

 private:
  apiclient::Client base_;
};

}  // namespace tavio::aiclient
