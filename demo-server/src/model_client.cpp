/*
 * Sends one prompt, with optional images, to a model endpoint and turns the answer into a JSON
 * object or an ApiError. callModel drives the exchange: it takes the address from modelRequestURL
 * and the body from modelRequestBody, posts them, sorts out transport and status errors, and hands
 * a successful body to modelAnswerResult. All three helpers choose their format by wireApi, so a
 * change to one format has to be made in each of them. Nothing is kept between calls; the HTTP
 * client lives for one request.
 */
#include "model_client.h"

#include <httplib.h>

#include "core/format.h"
#include "core/utf8.h"

namespace tavio::demo {

namespace {

constexpr const char* kSystemText = "你是 TavioAI漫剧 的创作模型。只返回一个 JSON 对象，不要代码块、解释或多余文字。";
// Limit for the whole HTTP body, wrapper fields included; the limit below is for the model's own
// text inside it.
constexpr size_t kMaxAnswerBytes = 4u << 20;
constexpr size_t kMaxResultBytes = 1u << 20;

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The model's text without a surrounding Markdown code fence.
std::string_view unfence(std::string_view t) {
  // Trimming first puts the closing fence at the very end, where endsWith looks for it. For
  // "```json\n{}\n```" the first line goes with its language tag, then the last three characters,
  // and "{}" is left. The result is a view into the caller's text, which must outlive it.
  t = utf8::trimSpace(t);
  if (t.substr(0, 3) != "```") return t;
  auto nl = t.find('\n');
  // A fence without a line break is returned unchanged and then fails as JSON in
  // modelAnswerResult.
  if (nl == std::string_view::npos) return t;
  t = t.substr(nl + 1);
  if (endsWith(t, "```")) t = t.substr(0, t.size() - 3);
  return utf8::trimSpace(t);
}

ApiError invalidAnswer() { return {502, "MODEL_RESPONSE_INVALID", "模型返回的内容不是有效的 JSON 对象，请重试"}; }

}  // namespace

std::string modelRequestURL(const ModelEndpoint& m) {
  std::string base = m.endpoint;
  while (!base.empty() && base.back() == '/') base.pop_back();
  const char* op = m.wireApi == "chat" ? "/chat/completions" : "/responses";
  return endsWith(base, op) ? base : base + op;
}

Json modelRequestBody(const ModelEndpoint& m, std::string_view prompt, const std::vector<std::string>& images) {
  // The two formats differ in more than names: chat carries the system text as a message and wraps
  // each image address in an object, while the other has a separate instructions field and takes
  // the address as a plain string.
  if (m.wireApi == "chat") {
    Json content = Json::array();
    content.push_back({{"type", "text"}, {"text", std::string(prompt)}});
    for (const auto& url : images) content.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
    Json body = {{"model", m.model},
                 {"messages",
                  {{{"role", "system"}, {"content", kSystemText}}, {{"role", "user"}, {"content", content}}}},
                 {"response_format", {{"type", "json_object"}}}};
    // Left out when empty, so that an endpoint without this option is not sent a blank value.
    if (!m.reasoningEffort.empty()) body["reasoning_effort"] = m.reasoningEffort;
    return body;
  }
  Json content = Json::array();
  content.push_back({{"type", "input_text"}, {"text", std::string(prompt)}});
  for (const auto& url : images) content.push_back({{"type", "input_image"}, {"image_url", url}});
  Json body = {{"model", m.model},
               {"instructions", kSystemText},
               {"input", {{{"role", "user"}, {"content", content}}}},
               {"text", {{"format", {{"type", "json_object"}}}}}};
  if (!m.reasoningEffort.empty()) body["reasoning"] = {{"effort", m.reasoningEffort}};
  return body;
}

ApiResult<Json> modelAnswerResult(const ModelEndpoint& m, std::string_view bodyText) {
  auto doc = json::parse(bodyText);
  if (!doc || !doc->is_object()) return std::unexpected(invalidAnswer());
  std::string text;
  if (m.wireApi == "chat") {
    // Only the first choice is used. A content that is null or not a string counts as an invalid
    // answer.
    auto choices = doc->find("choices");
    if (choices == doc->end() || !choices->is_array() || choices->empty()) return std::unexpected(invalidAnswer());
    const Json& msg = (*choices)[0].value("message", Json::object());
    auto c = msg.find("content");
    if (c == msg.end() || !c->is_string()) return std::unexpected(invalidAnswer());
    text = c->get<std::string>();
  } else if (auto ot = doc->find("output_text"); ot != doc->end() && ot->is_string()) {
    text = ot->get<std::string>();
  } else {
    // Without a top-level output_text the text is put together from the message items, in order;
    // items of other types are passed over. The parts are joined with nothing between them, so
    // '{"a":' and '1}' become one object. If no part is found the text stays empty and fails in
    // the parse below.
    auto output = doc->find("output");
    if (output == doc->end() || !output->is_array()) return std::unexpected(invalidAnswer());
    for (const Json& item : *output) {
      if (!item.is_object() || item.value("type", "") != "message") continue;
      auto content = item.find("content");
      if (content == item.end() || !content->is_array()) continue;
      for (const Json& part : *content)
        if (part.is_object() && part.value("type", "") == "output_text" && part.contains("text") &&
            part["text"].is_string())
          text += part["text"].get<std::string>();
    }
  }
  std::string_view body = unfence(text);
  // The features read results of at most 1 MiB; a longer one could never be used.
  if (body.size() > kMaxResultBytes) return apiFail(502, "MODEL_RESPONSE_INVALID", "模型返回的结果过长，请重试");
  auto result = json::parse(body);
  if (!result || !result->is_object()) return std::unexpected(invalidAnswer());
  return *result;
}

ApiResult<Json> callModel(const ModelEndpoint& m, std::string_view prompt, const std::vector<std::string>& images,
                          int timeoutSeconds, const std::string& caFile) {
  const std::string url = modelRequestURL(m);
  // Split scheme://authority/path for the HTTP client.
  auto schemeEnd = url.find("://");
  auto pathStart = url.find('/', schemeEnd + 3);
  std::string origin = url.substr(0, pathStart);
  std::string path = pathStart == std::string::npos ? "/" : url.substr(pathStart);

  httplib::Client client(origin);
  if (!client.is_valid()) return apiFail(502, "MODEL_REQUEST_FAILED", "模型服务地址无效");
  // Connecting gets at most 15 seconds even when the answer may take longer: a timeout of 120
  // gives 15 here, a timeout of 5 stays 5.
  client.set_connection_timeout(std::min(timeoutSeconds, 15), 0);
  client.set_read_timeout(timeoutSeconds, 0);
  client.set_write_timeout(timeoutSeconds, 0);
  // A redirect is not followed, so the key and the prompt go only to the configured address; the
  // 3xx status ends as a failed request below.
  client.set_follow_location(false);
  client.set_keep_alive(false);
  client.enable_server_certificate_verification(true);
  if (!caFile.empty()) client.set_ca_cert_path(caFile.c_str());
  httplib::Headers headers = {{"Authorization", "Bearer " + m.apiKey}, {"Accept", "application/json"}};
  std::string body = json::encode(modelRequestBody(m, prompt, images));
  auto res = client.Post(path, headers, body, "application/json");
  if (!res) {
    // httplib reports a read or write that ran out of time as Read or Write, so these count as
    // timeouts along with ConnectionTimeout.
    if (res.error() == httplib::Error::Read || res.error() == httplib::Error::Write ||
        res.error() == httplib::Error::ConnectionTimeout)
      return apiFail(504, "PROVIDER_TIMEOUT", "模型服务响应超时，请稍后重试");
    return apiFail(502, "MODEL_REQUEST_FAILED", "无法连接模型服务，请检查模型配置");
  }
  // Tested before the general status check, which would otherwise turn it into a plain 502 and
  // hide that a later retry may work.
  if (res->status == 429) return apiFail(429, "PROVIDER_RATE_LIMITED", "模型服务繁忙，请稍后重试");
  if (res->status < 200 || res->status > 299)
    return apiFail(502, "MODEL_REQUEST_FAILED", format("模型服务请求失败（HTTP %d）", res->status));
  if (res->body.size() > kMaxAnswerBytes) return std::unexpected(invalidAnswer());
  return modelAnswerResult(m, res->body);
}

}  // namespace tavio::demo
