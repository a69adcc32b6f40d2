// The configured-model provider: one text or vision task sent to an
// OpenAI-style endpoint, in the "responses" or the "chat" wire format. The
// model's text must be one JSON object; it becomes the task's result.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "api_error.h"
#include "config.h"
#include "core/json.h"

namespace tavio::demo {

// The request body for the endpoint's wire format.
Json modelRequestBody(const ModelEndpoint& m, std::string_view prompt, const std::vector<std::string>& images);
// The address to post to: the endpoint itself when it already names the
// operation ("/responses", "/chat/completions"), else the endpoint + that path.
std::string modelRequestURL(const ModelEndpoint& m);
// The JSON object in a model answer body, or an error in the service's words.
ApiResult<Json> modelAnswerResult(const ModelEndpoint& m, std::string_view body);

ApiResult<Json> callModel(const ModelEndpoint& m, std::string_view prompt, const std::vector<std::string>& images,
                          int timeoutSeconds, const std::string& caFile);

}  // namespace tavio::demo
