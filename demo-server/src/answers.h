// Deterministic answers of the demo service's text and vision model: each is a
// pure function of (project type, task, prompt, image count). The prompt's own
// markers (counts, durations, the embedded JSON material) decide the shape, so
// every answer passes the parser of the feature that asked. A prompt that
// cannot be read is refused rather than answered with a document that the
// feature would reject.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace tavio::demo {

inline const ErrorId ErrPromptUnrecognised{"演示服务无法识别此提示词，请确认客户端与服务端版本一致"};

Result<Json> demoAnswer(std::string_view projectType, std::string_view task, std::string_view prompt,
                        std::size_t imageCount);

// The project types the AI task endpoints accept.
bool knownProjectType(std::string_view projectType);

}  // namespace tavio::demo
