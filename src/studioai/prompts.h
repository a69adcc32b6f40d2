// Studio prompt writing: the vision model looks at the project's picture (and,
// for a replacement, three frames of the source range) and writes one
// ready-to-paste Doubao prompt per prompt type of the project's kind.
//
//   studioai::Request req{.category = "img-to-video", .ratio = "9:16", .seconds = 5,
//                         .images = {dataURL}, .labels = {"要变成视频的图片"}};
//   TRY(auto items, studioai::Run(ctx, generate, req));          // kind order, kind titles
//   doc.prompts = studioai::Batch(basis, doc.idea, items);
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "store/studio_repo.h"
#include "studioai/kinds.h"

namespace tavio::studioai {

// The fewest prompt types a model answer must give.
inline constexpr int kMinPromptTypes = 6;
// The model task of prompt writing.
inline constexpr std::string_view kPromptsTask = "prompts";

struct Request {
  std::string category;
  std::string idea;
  std::string target;
  std::string ratio;
  double seconds = 0;
  std::vector<std::string> images;  // data URLs
  std::vector<std::string> labels;  // one per image, same order
};

// (context, task, prompt, images) -> the model's raw result document.
using Generator = std::function<Result<Json>(const Context& ctx, const std::string& task, const std::string& prompt,
                                             const std::optional<std::vector<std::string>>& images)>;

// Trimmed of surrounding white space and cut to at most n code points.
std::string clip(std::string_view text, std::size_t n);

// The model prompt for the kind and the request.
std::string buildPrompt(const Kind& kind, const Request& req);
// The prompt items of a raw model answer, in the kind's order with the kind's titles.
Result<std::vector<store::StudioPrompt>> parse(const Kind& kind, std::string_view raw);

// Builds the prompt, runs the generator's task "prompts" with the images and
// parses the answer.
Result<std::vector<store::StudioPrompt>> Run(const Context& ctx, const Generator& generate, const Request& req);

// A new batch: the idea clipped to 1000 characters, created now (UTC).
store::StudioPrompts Batch(std::string basis, std::string_view idea, std::vector<store::StudioPrompt> items);

}  // namespace tavio::studioai
