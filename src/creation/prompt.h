// The creation workshop's prompt organiser: the table of purposes (what a
// picture or a video is for) with the roles their reference images may take,
// the checks of the settings and the references, the model prompt that asks
// the text model to rewrite a user's idea, and the reader of its answer.
// The same checks serve the image request and the video brief. Lengths in
// characters count code points.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tavio::creation {

inline constexpr int kMaxReferences = 6;
inline constexpr int kMaxDescription = 4000;
inline constexpr int kMaxPrompt = 8000;

struct ReferenceRole {
  std::string id, label;
  bool unique = false;  // at most one reference may carry it
};

struct Purpose {
  std::string id;
  std::string mode;  // "image" or "video"
  std::string label;
  std::string example;  // the placeholder of the idea box
  std::vector<ReferenceRole> roles;
  std::string required_role;  // a role that must be present, or ""
  std::string instructions;   // used only in the model prompt

  const ReferenceRole* role(std::string_view id) const;
};

// Ratio, style and duration as the page sends them.
struct Settings {
  std::string ratio;
  std::string style;
  std::int64_t duration = 0;

  // The settings as one phrase, checked against the mode ("image" or "video").
  Result<std::string> Guidance(std::string_view mode) const;
};

// What the page sends to organise a prompt.
struct PromptInput : Settings {
  std::string purpose;
  std::string description;
  std::vector<std::string> references;  // role ids, one per image, in order

  // The full model prompt, after every check.
  Result<std::string> ModelPrompt() const;
};

struct Options {
  std::vector<Purpose> purposes;
  int max_references = kMaxReferences;
  int max_description = kMaxDescription;
  int max_prompt = kMaxPrompt;
};

// The purposes in their fixed order.
const std::vector<Purpose>& purposes();
// The purpose with that id (and that mode, when one is given), or nullptr.
const Purpose* findPurpose(std::string_view id, std::string_view mode = {});
// The label of an image style key, or "".
std::string_view styleLabel(std::string_view key);

// A copy of the table with the limits.
Options PromptOptions();

// The reference lines "参考图 N（label）" after the checks shared by the
// organiser and the video brief: purpose, description, references, required role.
Result<std::vector<std::string>> checkPromptInput(const PromptInput& in, const Purpose*& purpose);

// The prompt out of the model's answer {"prompt": ...}.
Result<std::string> ParsePromptResult(const Json& raw);

Json toJson(const ReferenceRole& r);
Json toJson(const Purpose& p);  // without the instructions
Json toJson(const Options& o);
// The settings keys at the top level of an object the page sent.
Status readSettings(json::Fields& f, Settings& out);
Status fromJson(const Json& j, PromptInput& out);

// The text of a request the page sent in a shape that cannot be read.
inline constexpr std::string_view kRequestUnreadable = "创作请求格式无效";

}  // namespace tavio::creation
