/*
 * Sends AI requests to the cloud and converts between its JSON answers and typed records. Calls
 * that start or complete something are POSTs that pass through create, which adds the caller's
 * idempotency key; status lookups are GETs without one. Two small templates join a call to its
 * result type: the answer lands in a fresh record through apiclient::into, and a failure returns
 * early as an error. The decode overloads read records from field tables, and the toJson overloads
 * write them back, leaving out many empty values. Token and key come from the caller with each
 * request.
 */
#include "aiclient/client.h"

#include <regex>

#include "apiclient/content.h"
#include "apiclient/records.h"
#include "core/http_url.h"
#include "core/json_record.h"
#include "core/utf8.h"

namespace tavio::aiclient {

namespace {
using json::field;
using json::list;
using json::Mode;
using json::Record;

// One table serves both the standalone decode and the records that embed these fields, so the key
// names cannot drift apart. As a function-local static it is built on first use, which C++ makes
// safe across threads.
const Record<ProviderInfo>& providerInfo() {
  static const Record<ProviderInfo> record("ProviderInfo", Mode::Lenient,
                                           {
                                               field("simulation", &ProviderInfo::simulation),
                                               field("provider", &ProviderInfo::provider),
                                               field("notice", &ProviderInfo::notice),
                                           });
  return record;
}
// Writes into the caller's object rather than a nested one, matching json::embed on the reading
// side. The simulation flag and provider are written even when false or empty.
void putInfo(Json& j, const ProviderInfo& i) {
  j["simulation"] = i.simulation;
  j["provider"] = i.provider;
  if (!i.notice.empty()) j["notice"] = i.notice;
}
// An empty string leaves the key out, so a reader of the output cannot tell an empty value from an
// absent one.
void putIf(Json& j, const char* k, const std::string& v) {
  if (!v.empty()) j[k] = v;
}
Json assetList(const std::vector<RemoteAsset>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(toJson(e));
  return a;
}
}  // namespace

Status decode(const Json& j, ProviderInfo& out) { return providerInfo().read(j, out); }

Status decode(const Json& j, RemoteAsset& out) {
  static const Record<RemoteAsset> record(
      "RemoteAsset", Mode::Lenient,
      {
          field("asset_no", &RemoteAsset::asset_no),
          field("kind", &RemoteAsset::kind),
          field("url", &RemoteAsset::url),
          field("mime", &RemoteAsset::mime),
          field("actual_size", &RemoteAsset::actual_size),
          field("sha256", &RemoteAsset::sha256),
          json::custom<RemoteAsset>("metadata",
                                    [](const Json& m, RemoteAsset& a) -> Status {
                                      // Metadata is kept as raw JSON, but it has to be an object:
                                      // an array or a string fails the decode, and a.metadata is
                                      // left untouched.
                                      if (!m.is_object()) return fail(Error("json: cannot read \"metadata\" as an object"));
                                      a.metadata = m;
                                      return {};
                                    }),
      });
  return record.read(j, out);
}

Status decode(const Json& j, CreateResult& out) {
  static const Record<CreateResult> record("CreateResult", Mode::Lenient,
                                           {
                                               field("task_no", &CreateResult::task_no),
                                               field("remote_task_no", &CreateResult::remote_task_no),
                                               field("operation", &CreateResult::operation),
                                               field("status", &CreateResult::status),
                                               field("progress", &CreateResult::progress),
                                               field("idempotent", &CreateResult::idempotent),
                                               list("assets", &CreateResult::assets),
                                               field("result", &CreateResult::result),
                                               json::embed(&CreateResult::info, providerInfo()),
                                           });
  return record.read(j, out);
}

// Reads the same JSON object twice: first the fields shared with CreateResult, then the two of its
// own. The cast selects the base overload; without it the call would resolve to this function
// again and recurse without end.
Status decode(const Json& j, RiskResult& out) {
  TRY_STATUS(decode(j, static_cast<CreateResult&>(out)));
  static const Record<RiskResult> record("RiskResult", Mode::Lenient,
                                         {
                                             list("findings", &RiskResult::findings, json::readValue),
                                             field("rewritten_script", &RiskResult::rewritten_script),
                                         });
  return record.read(j, out);
}

Status decode(const Json& j, TaskStatus& out) {
  static const Record<TaskStatus> record("TaskStatus", Mode::Lenient,
                                         {
                                             field("task_no", &TaskStatus::task_no),
                                             field("operation", &TaskStatus::operation),
                                             field("status", &TaskStatus::status),
                                             field("progress", &TaskStatus::progress),
                                             field("result", &TaskStatus::result),
                                             field("error_message", &TaskStatus::error_message),
                                             field("error_code", &TaskStatus::error_code),
                                             list("assets", &TaskStatus::assets),
                                             json::embed(&TaskStatus::info, providerInfo()),
                                         });
  return record.read(j, out);
}

Status decode(const Json& j, UploadURL& out) {
  static const Record<UploadURL> record(
      "UploadURL", Mode::Lenient,
      {
          field("asset_no", &UploadURL::asset_no),
          field("upload_url", &UploadURL::upload_url),
          field("method", &UploadURL::method),
          json::custom<UploadURL>("headers",
                                  [](const Json& h, UploadURL& u) -> Status {
                                    if (!h.is_object()) return fail(Error("json: cannot read \"headers\" as an object"));
                                    // Header values must be strings: {"X-Size": 12} fails the
                                    // decode instead of being converted. Entries ahead of the bad
                                    // one are already in u.headers by then, so the output must not
                                    // be used after an error.
                                    for (auto it = h.begin(); it != h.end(); ++it) {
                                      if (!it->is_string())
                                        return fail(Error("json: cannot read \"headers\" values as strings"));
                                      u.headers[it.key()] = it->get<std::string>();
                                    }
                                    return {};
                                  }),
          json::embed(&UploadURL::info, providerInfo()),
      });
  return record.read(j, out);
}

Json toJson(const RemoteAsset& a) {
  Json j = Json::object();
  putIf(j, "asset_no", a.asset_no);
  putIf(j, "kind", a.kind);
  putIf(j, "url", a.url);
  putIf(j, "mime", a.mime);
  // A size of zero counts as not known and is left out, like the empty strings around it.
  if (a.actual_size != 0) j["actual_size"] = a.actual_size;
  putIf(j, "sha256", a.sha256);
  // The type test comes first because metadata may never have been set to an object; an empty
  // object is dropped as well.
  if (a.metadata.is_object() && !a.metadata.empty()) j["metadata"] = a.metadata;
  return j;
}

// Only task_no and the provider fields are written unconditionally. Progress 0 and idempotent
// false are left out, so a consumer has to take a missing key as that default.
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

// Unlike the CreateResult form, operation, status and progress are written even when empty or
// zero, so a task at progress 0 still shows "progress": 0. Result, error texts and assets appear
// only when there is something to show.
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
  // The headers key appears only when at least one header is set.
  if (!u.headers.empty()) {
    Json h = Json::object();
    for (const auto& [k, v] : u.headers) h[k] = v;
    j["headers"] = h;
  }
  putInfo(j, u.info);
  return j;
}

// Gives the one image path that belongs to a task number, or an empty string if the number is
// malformed. It must be "AIT-" and 32 upper-case hex digits, 36 characters in all; lower-case
// digits are refused. That alphabet holds no slash or percent sign, so the number goes into the
// path unescaped.
std::string ImageTaskPath(std::string_view taskNo) {
  static const std::regex pattern("^AIT-[0-9A-F]{32}$");
  if (!std::regex_match(taskNo.begin(), taskNo.end(), pattern)) return "";
  return "/api/v1/ai/tasks/" + std::string(taskNo) + "/image";
}

// The answer's data goes to the out sink; the returned Status tells only whether the call worked.
// A caller that repeats a request should pass the same key again, since a new key marks it as a
// new request.
Status Client::create(const Context& ctx, std::string_view token, std::string_view path, std::string_view key,
                      const Json& body, const apiclient::DataSink& out) const {
  return base_.doCall(ctx, "POST", path, token, &body, out, {{"Idempotency-Key", std::string(key)}});
}

namespace {
// Goes through the public create because a free function has no access to base_. The record is
// returned only after the call succeeded, so a half-filled one never reaches the caller.
template <class T>
Result<T> created(const Client& c, const Context& ctx, std::string_view token, std::string_view path,
                  std::string_view key, const Json& body) {
  T out;
  TRY_STATUS(c.create(ctx, token, path, key, body, apiclient::into(out)));
  return out;
}

// The GET counterpart takes the underlying client directly, as it needs no idempotency key; the
// null pointer means no request body.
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
  // Trimming has to come before escaping: afterwards the outer spaces would already be escape
  // sequences that trimSpace does not recognise.
  return fetched<TaskStatus>(base_, ctx, token, "api/v1/ai/video/status/" + http::pathEscape(utf8::trimSpace(taskNo)));
}

Result<TaskStatus> Client::Task(const Context& ctx, std::string_view token, std::string_view taskNo) const {
  return fetched<TaskStatus>(base_, ctx, token, "api/v1/ai/tasks/" + http::pathEscape(utf8::trimSpace(taskNo)));
}

Result<UploadURL> Client::CreateUploadURL(const Context& ctx, std::string_view token, std::string_view key,
                                          const Json& body) const {
  return created<UploadURL>(*this, ctx, token, "api/v1/ai/upload-url", key, body);
}

// Posts an empty object to the same path as CompleteUpload, but reads the finished asset from the
// answer instead of the provider fields. The asset number is escaped as given, without trimming.
Result<RemoteAsset> Client::CompleteReplacementUpload(const Context& ctx, std::string_view token, std::string_view key,
                                                      std::string_view assetNo) const {
  return created<RemoteAsset>(*this, ctx, token, "api/v1/ai/uploads/" + http::pathEscape(assetNo) + "/complete", key,
                              Json::object());
}

// Fetches the picture only if the asset names exactly the path derived from the task number and is
// a PNG, so the token is not sent to an address chosen by the answer.
Result<std::string> Client::DownloadTaskImage(const Context& ctx, std::string_view token, std::string_view taskNo,
                                              const RemoteAsset& asset) const {
  std::string expected = ImageTaskPath(taskNo);
  // The empty test is needed on its own: a malformed task number gives "", which would equal the
  // url of an asset that has none.
  if (expected.empty() || asset.url != expected || asset.mime != "image/png")
    return fail(Error("生图结果的下载地址或类型无效"));
  // substr(1) drops the leading slash, since paths passed to the base client here are relative.
  // The view points into expected, which stays alive for the whole call.
  return apiclient::DownloadPNG(base_, ctx, std::string_view(expected).substr(1), token, asset.sha256,
                                asset.actual_size);
}

// Maps an operation name to its endpoint, accepting a short and a long form: " Video " and
// "video/submit" both reach api/v1/ai/video/submit. An unknown name fails before any request is
// made. The paths repeat those in the dedicated methods, so a changed endpoint has to be changed
// in both places.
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
  // RiskResult as the type argument brings in the two-step decode, so findings and the rewritten
  // script arrive together with the task fields.
  return created<RiskResult>(*this, ctx, token, "api/v1/ai/risk/check", key, body);
}

Result<CreateResult> Client::ASR(const Context& ctx, std::string_view token, std::string_view key, const Json& body) const {
  return created<CreateResult>(*this, ctx, token, "api/v1/ai/audio/asr", key, body);
}

Result<CreateResult> Client::TTS(const Context& ctx, std::string_view token, std::string_view key, const Json& body) const {
  return created<CreateResult>(*this, ctx, token, "api/v1/ai/audio/tts", key, body);
}

// The caller supplies the body here, and only the provider fields of the answer are kept.
Result<ProviderInfo> Client::CompleteUpload(const Context& ctx, std::string_view token, std::string_view key,
                                            std::string_view assetNo, const Json& body) const {
  return created<ProviderInfo>(
      *this, ctx, token, "api/v1/ai/uploads/" + http::pathEscape(utf8::trimSpace(assetNo)) + "/complete", key, body);
}

}  // namespace tavio::aiclient
