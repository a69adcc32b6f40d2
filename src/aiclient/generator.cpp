/*
 * Finds out which AI work the account may use and builds the function through which a feature
 * sends a prompt. GetDramaModelStatus asks the service and folds a failure into the status record
 * instead of returning an error. aiGenerator needs a session token first, then lets that status
 * decide whether text or vision work may start, and passes client and token to makeGenerator. The
 * function it returns sends one request per call and hands back the result document only when the
 * answer is finished and not simulated.
 */
#include "aiclient/generator.h"

#include "apiclient/records.h"
#include "core/id.h"
#include "core/json_record.h"

namespace tavio::aiclient {

using json::field;
using json::list;
using json::Mode;
using json::Record;

// The field table is a function-local static: it is built on the first call and reused afterwards.
// The two decoders below work the same way.
Status decode(const Json& j, DramaCapability& out) {
  static const Record<DramaCapability> record("DramaCapability", Mode::Lenient,
                                              {
                                                  field("id", &DramaCapability::id),
                                                  field("label", &DramaCapability::label),
                                                  field("state", &DramaCapability::state),
                                                  field("message", &DramaCapability::message),
                                              });
  return record.read(j, out);
}

Status decode(const Json& j, VideoModelProfile& out) {
  static const Record<VideoModelProfile> record("VideoModelProfile", Mode::Lenient,
                                                {
                                                    field("id", &VideoModelProfile::id),
                                                    field("label", &VideoModelProfile::label),
                                                    field("available", &VideoModelProfile::available),
                                                });
  return record.read(j, out);
}

Status decode(const Json& j, DramaModelStatus& out) {
  static const Record<DramaModelStatus> record("DramaModelStatus", Mode::Lenient,
                                               {
                                                   field("text", &DramaModelStatus::text),
                                                   field("vision", &DramaModelStatus::vision),
                                                   field("video", &DramaModelStatus::video),
                                                   field("video_edit", &DramaModelStatus::video_edit),
                                                   field("signed_in", &DramaModelStatus::signed_in),
                                                   field("check_failed", &DramaModelStatus::check_failed),
                                                   list("capabilities", &DramaModelStatus::capabilities),
                                                   field("notice", &DramaModelStatus::notice),
                                                   list("video_profiles", &DramaModelStatus::video_profiles),
                                               });
  return record.read(j, out);
}

Json toJson(const DramaModelStatus& s) {
  Json j = Json::object();
  j["text"] = s.text;
  j["vision"] = s.vision;
  j["video"] = s.video;
  j["video_edit"] = s.video_edit;
  j["signed_in"] = s.signed_in;
  // check_failed and the two lists are written only when set, so a reader must take a missing key
  // as false or empty. The five flags and the notice are always present.
  if (s.check_failed) j["check_failed"] = true;
  if (!s.capabilities.empty()) {
    Json a = Json::array();
    for (const auto& c : s.capabilities)
      a.push_back({{"id", c.id}, {"label", c.label}, {"state", c.state}, {"message", c.message}});
    j["capabilities"] = a;
  }
  j["notice"] = s.notice;
  if (!s.video_profiles.empty()) {
    Json a = Json::array();
    for (const auto& p : s.video_profiles) a.push_back({{"id", p.id}, {"label", p.label}, {"available", p.available}});
    j["video_profiles"] = a;
  }
  return j;
}

std::string DramaModelStatus::capabilityMessage(std::string_view id) const {
  // An entry with this id but an empty message is passed over, so a later entry with the same id,
  // or the notice, can still supply the text.
  for (const auto& c : capabilities)
    if (c.id == id && !c.message.empty()) return c.message;
  if (!notice.empty()) return notice;
  return "服务端尚未开放此功能";
}

DramaModelStatus GetDramaModelStatus(const apiclient::Cloud& cloud) {
  static constexpr const char* kUnreadable = "无法读取服务端能力，请检查服务连接";
  DramaModelStatus status;
  // This notice stays for failures that get no wording of their own below, such as a lost
  // connection or an HTTP 500.
  status.notice = kUnreadable;
  auto client = cloud.client();
  if (!client) {
    status.check_failed = true;
    return status;
  }
  std::string token = cloud.token();
  // The answer is decoded into its own record, so a decode that fails halfway leaves nothing in
  // the status that is returned.
  DramaModelStatus answer;
  auto st = client->WithTimeout(kCapabilityTimeout)
                .DoJSON(cloud.context(), "GET", "api/v1/ai/capabilities", token, nullptr, apiclient::into(answer));
  if (!st) {
    cloud.clearTokenIfUnauthorized(st.error());
    status.check_failed = true;
    // 401 and 403 are real answers about the account, so they clear check_failed. 429 changes only
    // the notice: the capabilities remain unknown and check_failed stays true.
    if (const auto* e = apiclient::asAPIError(st.error())) {
      if (e->HTTPStatus == 401) {
        status.notice = "登录已失效，请重新登录";
        status.check_failed = false;
      } else if (e->HTTPStatus == 403) {
        status.notice = e->Message;
        status.check_failed = false;
      } else if (e->HTTPStatus == 429) {
        status.notice = "查询服务端能力过于频繁，请稍后重试";
      }
    }
    return status;
  }
  status = std::move(answer);
  // The decoder also accepts a check_failed key from the service; an answer that was read counts
  // as a successful check whatever it says.
  status.check_failed = false;
  if (status.notice.empty()) status.notice = kUnreadable;
  // Without a token, or when the service does not confirm the sign-in, no model may look usable.
  // The capabilities list is kept, because its messages are still needed for the notice.
  if (token.empty() || !status.signed_in) {
    status.text = status.vision = status.video = status.video_edit = false;
    status.video_profiles.clear();
    if (!token.empty()) status.notice = "当前服务未返回账户能力，请检查服务端版本或登录状态";
  }
  // The text capability's own message takes precedence over the notice, even over one set just
  // above. Without such a message the lookup falls back to the notice and changes nothing.
  status.notice = status.capabilityMessage("text");
  return status;
}

Generate makeGenerator(Client client, std::string token, std::string projectType) {
  return [client = std::move(client), token = std::move(token), projectType = std::move(projectType)](
             const Context& ctx, const std::string& task, const std::string& prompt,
             const std::optional<std::vector<std::string>>& images) -> Result<Json> {
    // The key is made inside the lambda, so two calls with the same prompt count as two
    // submissions.
    std::string key = NewID("drama_ai");
    Json body = Json::object();
    body["task"] = task;
    body["prompt"] = prompt;
    // A missing image list is sent as null under the same key, which keeps it distinct from a list
    // that is present but empty.
    body["images"] = images ? Json(*images) : Json();
    body["project_type"] = projectType;
    std::string path = "api/v1/ai/script/generate";
    if (task == "risk") {
      body["storyboards"] = Json::array({Json{{"text", "检查请求中的分镜资料"}}});
      path = "api/v1/ai/risk/check";
    }
    // Risk answers are read into the plain CreateResult as well, so the caller gets only the
    // result document.
    CreateResult answer;
    TRY_STATUS(client.create(ctx, token, path, key, body, apiclient::into(answer)));
    // Tested before the status, since a simulated answer may also say "succeeded".
    if (answer.info.simulation) return fail(Error("当前服务返回模拟结果，未应用到项目"));
    if (answer.status != "succeeded") return fail(Error("模型任务未完成，请检查服务状态后重试"));
    return answer.result;
  };
}

Result<Generate> aiGenerator(const apiclient::Cloud& cloud, bool vision, std::string projectType) {
  // A missing session ends here, before any request is made.
  TRY(std::string token, cloud.currentToken());
  DramaModelStatus status = GetDramaModelStatus(cloud);
  if (vision && !status.vision) return fail(Error(status.capabilityMessage("vision")));
  if (!vision && !status.text) return fail(Error(status.capabilityMessage("text")));
  auto client = cloud.client();
  if (!client) return fail(Error("API 客户端尚未初始化"));
  return makeGenerator(Client(client->WithTimeout(kGeneratorTimeout)), std::move(token), std::move(projectType));
}

}  // namespace tavio::aiclient
