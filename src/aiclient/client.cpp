#include "aiclient/client.h"

#include <regex>

#include "apiclient/content.h"
#include "apiclient/records.h"
#include "core/http_url.h"
#include "core/utf8.h"

namespace tavio::aiclient {

namespace detail = apiclient::detail;

namespace {
Status decodeInfo(json::Fields& f, ProviderInfo& out) {
  TRY_STATUS(f.get("simulation", out.simulation));
  TRY_STATUS(f.get("provider", out.provider));
  TRY_STATUS(f.get("notice", out.notice));
  return {};
}
void putInfo(Json& j, const ProviderInfo& i) {
  j["simulation"] = i.simulation;
  j["provider"] = i.provider;
  if (!i.notice.empty()) j["notice"] = i.notice;
}
void putIf(Json& j, const char* k, const std::string& v) {
  if (!v.empty()) j[k] = v;
}
Json assetList(const std::vector<RemoteAsset>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(toJson(e));
  return a;
}
}  // namespace

Status decode(const Json& j, ProviderInfo& out) {
  TAVIO_DECODE_FIELDS(j, "ProviderInfo");
  return decodeInfo(f, out);
}

Status decode(const Json& j, RemoteAsset& out) {
  TAVIO_DECODE_FIELDS(j, "RemoteAsset");
  TRY_STATUS(f.get("asset_no", out.asset_no));
  TRY_STATUS(f.get("kind", out.kind));
  TRY_STATUS(f.get("url", out.url));
  TRY_STATUS(f.get("mime", out.mime));
  TRY_STATUS(f.get("actual_size", out.actual_size));
  TRY_STATUS(f.get("sha256", out.sha256));
  if (const Json* m = f.find("metadata"); m && !m->is_null()) {
    if (!m->is_object()) return fail(Error("json: cannot read \"metadata\" as an object"));
    out.metadata = *m;
  }
  return {};
}

Status decode(const Json& j, CreateResult& out) {
  TAVIO_DECODE_FIELDS(j, "CreateResult");
  TRY_STATUS(f.get("task_no", out.task_no));
  TRY_STATUS(f.get("remote_task_no", out.remote_task_no));
  TRY_STATUS(f.get("operation", out.operation));
  TRY_STATUS(f.get("status", out.status));
  TRY_STATUS(f.get("progress", out.progress));
  TRY_STATUS(f.get("idempotent", out.idempotent));
  TRY_STATUS(detail::decodeList(f.find("assets"), out.assets, "assets"));
  if (const Json* r = f.find("result")) out.result = *r;
  return decodeInfo(f, out.info);
}

Status decode(const Json& j, RiskResult& out) {
  TRY_STATUS(decode(j, static_cast<CreateResult&>(out)));
  if (!j.is_object()) return {};
  if (auto it = j.find("findings"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail(Error("json: cannot read \"findings\" as a list"));
    out.findings.assign(it->begin(), it->end());
  }
  json::Fields f(j, json::Mode::Lenient, false);
  return f.get("rewritten_script", out.rewritten_script);
}

Status decode(const Json& j, TaskStatus& out) {
  TAVIO_DECODE_FIELDS(j, "TaskStatus");
  TRY_STATUS(f.get("task_no", out.task_no));
  TRY_STATUS(f.get("operation", out.operation));
  TRY_STATUS(f.get("status", out.status));
  TRY_STATUS(f.get("progress", out.progress));
  if (const Json* r = f.find("result")) out.result = *r;
  TRY_STATUS(f.get("error_message", out.error_message));
  TRY_STATUS(f.get("error_code", out.error_code));
  TRY_STATUS(detail::decodeList(f.find("assets"), out.assets, "assets"));
  return decodeInfo(f, out.info);
}

Status decode(const Json& j, UploadURL& out) {
  TAVIO_DECODE_FIELDS(j, "UploadURL");
  TRY_STATUS(f.get("asset_no", out.asset_no));
  TRY_STATUS(f.get("upload_url", out.upload_url));
  TRY_STATUS(f.get("method", out.method));
  if (const Json* h = f.find("headers"); h && !h->is_null()) {
    if (!h->is_object()) return fail(Error("json: cannot read \"headers\" as an object"));
    for (auto it = h->begin(); it != h->end(); ++it) {
      if (!it->is_string()) return fail(Error("json: cannot read \"headers\" values as strings"));
      out.headers[it.key()] = it->get<std::string>();
    }
  }
  return decodeInfo(f, out.info);
}

Json toJson(const RemoteAsset& a) {
  Json j = Json::object();
  putIf(j, "asset_no", a.asset_no);
  putIf(j, "kind", a.kind);
  putIf(j, "url", a.url);
  putIf(j, "mime", a.mime);
  if (a.actual_size != 0) j["actual_size"] = a.actual_size;
  putIf(j, "sha256", a.sha256);
  if (a.metadata.is_object() && !a.metadata.empty()) j["metadata"] = a.metadata;
  return j;
}

Json toJson(const CreateResult& r) {
  Json j = Json::object();
  j["task_no"] = r.task_no;
  putIf(j, "remote_task_no", r.remote_task_no);
  putIf(j, "operation", r.operation);
  putIf(j, "status", r.status);
  if (r.progress != 0) j["progress"] = r.progress;
  if (r.idempotent) j["idempotent"] = true;
  if (!r.assets.empty()) j["assets"] = assetList(r.assets);
  if (!r.result.is_null()) j["result"] = r.result;
  putInfo(j, r.info);
  return j;
}

Json toJson(const TaskStatus& s) {
  Json j = Json::object();
  j["task_no"] = s.task_no;
  j["operation"] = s.operation;
  j["status"] = s.status;
  j["progress"] = s.progress;
  if (!s.result.is_null()) j["result"] = s.result;
  putIf(j, "error_message", s.error_message);
  putIf(j, "error_code", s.error_code);
  if (!s.assets.empty()) j["assets"] = assetList(s.assets);
  putInfo(j, s.info);
  return j;
}

Json toJson(const UploadURL& u) {
  Json j = Json::object();
  j["asset_no"] = u.asset_no;
  j["upload_url"] = u.upload_url;
  j["method"] = u.method;
  if (!u.headers.empty()) {
    Json h = Json::object();
    for (const auto& [k, v] : u.headers) h[k] = v;
    j["headers"] = h;
  }
  putInfo(j, u.info);
  return j;
}

std::string ImageTaskPath(std::string_view taskNo) {
  static const std::regex pattern("^AIT-[0-9A-F]{32}$");
  if (!std::regex_match(taskNo.begin(), taskNo.end(), pattern)) return "";
  return "/api/v1/ai/tasks/" + std::string(taskNo) + "/image";
}

Status Client::create(const Context& ctx, std::string_view token, std::string_view path, std::string_view key,
                      const Json& body, const apiclient::DataSink& out) const {
  return base_.doCall(ctx, "POST", path, token, &body, out, {{"Idempotency-Key", std::string(key)}});
}

namespace {
template <class T>
Result<T> created(const Client& c, const Context& ctx, std::string_view token, std::string_view path,
                  std::string_view key, const Json& body) {
  T out;
  TRY_STATUS(c.create(ctx, token, path, key, body, apiclient::into(out)));
  return out;
}

template <class T>
Result<T> fetched(const apiclient::Client& c, const Context& ctx, std::string_view token, const std::string& path) {
  T out;
  TRY_STATUS(c.doCall(ctx, "GET", path, token, nullptr, apiclient::into(out)));
  return out;
}
}  // namespace

Result<CreateResult> Client::GenerateImage(const Context& ctx, std::string_view token, std::string_view key,
                                           const Json& body) const {
  return created<CreateResult>(*this, ctx, token, "api/v1/ai/image/generate", key, body);
}

Result<CreateResult> Client::SubmitVideo(const Context& ctx, std::string_view token, std::string_view key,
                                         const Json& body) const {
  return created<CreateResult>(*this, ctx, token, "api/v1/ai/video/submit", key, body);
}

Result<TaskStatus> Client::VideoStatus(const Context& ctx, std::string_view token, std::string_view taskNo) const {
  return fetched<TaskStatus>(base_, ctx, token, "api/v1/ai/video/status/" + http::pathEscape(utf8::trimSpace(taskNo)));
}

Result<TaskStatus> Client::Task(const Context& ctx, std::string_view token, std::string_view taskNo) const {
  return fetched<TaskStatus>(base_, ctx, token, "api/v1/ai/tasks/" + http::pathEscape(utf8::trimSpace(taskNo)));
}

Result<UploadURL> Client::CreateUploadURL(const Context& ctx, std::string_view token, std::string_view key,
                                          const Json& body) const {
  return created<UploadURL>(*this, ctx, token, "api/v1/ai/upload-url", key, body);
}

Result<RemoteAsset> Client::CompleteReplacementUpload(const Context& ctx, std::string_view token, std::string_view key,
                                                      std::string_view assetNo) const {
  return created<RemoteAsset>(*this, ctx, token, "api/v1/ai/uploads/" + http::pathEscape(assetNo) + "/complete", key,
                              Json::object());
}

Result<std::string> Client::DownloadTaskImage(const Context& ctx, std::string_view token, std::string_view taskNo,
                                              const RemoteAsset& asset) const {
  std::string expected = ImageTaskPath(taskNo);
  if (expected.empty() || asset.url != expected || asset.mime != "image/png")
    return fail(Error("生图结果的下载地址或类型无效"));
  return apiclient::DownloadPNG(base_, ctx, std::string_view(expected).substr(1), token, asset.sha256,
                                asset.actual_size);
}

Result<CreateResult> Client::SubmitAI(const Context& ctx, std::string_view token, std::string_view operation,
                                      std::string_view key, const Json& body) const {
  std::string op = utf8::toLowerASCII(utf8::trimSpace(operation));
  std::string path;
  if (op == "script" || op == "script/generate") path = "api/v1/ai/script/generate";
  else if (op == "image" || op == "image/generate") path = "api/v1/ai/image/generate";
  else if (op == "video" || op == "video/submit") path = "api/v1/ai/video/submit";
  else if (op == "asr" || op == "audio/asr") path = "api/v1/ai/audio/asr";
  else if (op == "tts" || op == "audio/tts") path = "api/v1/ai/audio/tts";
  else return fail(apiclient::apiError("AI_OPERATION_INVALID", "不支持的 AI 操作"));
  return created<CreateResult>(*this, ctx, token, path, key, body);
}

Result<CreateResult> Client::GenerateScript(const Context& ctx, std::string_view token, std::string_view key,
                                            const Json& body) const {
  return created<CreateResult>(*this, ctx, token, "api/v1/ai/script/generate", key, body);
}

Result<RiskResult> Client::RiskCheck(const Context& ctx, std::string_view token, std::string_view key,
                                     const Json& body) const {
  return created<RiskResult>(*this, ctx, token, "api/v1/ai/risk/check", key, body);
}

Result<CreateResult> Client::ASR(const Context& ctx, std::string_view token, std::string_view key, const Json& body) const {
  return created<CreateResult>(*this, ctx, token, "api/v1/ai/audio/asr", key, body);
}

Result<CreateResult> Client::TTS(const Context& ctx, std::string_view token, std::string_view key, const Json& body) const {
  return created<CreateResult>(*this, ctx, token, "api/v1/ai/audio/tts", key, body);
}

Result<ProviderInfo> Client::CompleteUpload(const Context& ctx, std::string_view token, std::string_view key,
                                            std::string_view assetNo, const Json& body) const {
  return created<ProviderInfo>(
      *this, ctx, token, "api/v1/ai/uploads/" + http::pathEscape(utf8::trimSpace(assetNo)) + "/complete", key, body);
}

}  // namespace tavio::aiclient
