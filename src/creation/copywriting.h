// Copywriting: a creator's idea becomes a spoken video script split into
// shootable scenes, or an illustrated note, for one of three short-video
// platforms. The model prompt is built from the input and a fixed note per
// platform; the model's answer is checked strictly before the page shows it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tavio::apiclient { class Cloud; }

namespace tavio::creation {

struct CopywritingInput {
  std::string platform;
  std::string topic;
  std::string industry;
  std::string audience;
  std::string clue;
  std::int64_t seconds = 0;
  std::string format;  // "", "script" or "note"
  std::string tone;    // "", "natural", "practical" or "story"
};

struct CopywritingScene {
  std::string spoken;
  std::string visual;
  std::int64_t seconds = 0;
};

struct CopywritingDraft {
  std::string title;
  std::optional<std::vector<CopywritingScene>> scenes;  // nullopt for a note
  std::string note;
};

struct CopywritingTopics {
  std::vector<std::string> items;
  std::string fetched_at;  // RFC 3339, or "" when unknown
};

// The note of a platform id, or "" for an unknown one.
std::string_view platformNote(std::string_view platform);

Result<std::string> copywritingPrompt(const CopywritingInput& in);
Result<CopywritingDraft> parseCopywritingDraft(const Json& raw);
Result<CopywritingDraft> parseCopywritingNote(const Json& raw);

// The polish request's prompt, and the polished text out of the answer.
Result<std::string> polishPrompt(std::string_view platform, std::string_view draft, std::string_view templ);
Result<std::string> parsePolished(const Json& raw);

// The words of the hot topics whose texts hold the keyword (lower-cased), at most 12.
struct TopicText {
  std::string word;
  std::string text;  // word, idea title, genre, logline and tags joined by spaces
};
std::vector<std::string> matchTopics(const std::vector<TopicText>& topics, std::string_view keyword);

// The bound operations over the cloud's generator and hot-topic list.
Result<CopywritingDraft> GenerateCopywriting(const apiclient::Cloud& cloud, const CopywritingInput& in);
Result<CopywritingTopics> ListCopywritingTopics(const apiclient::Cloud& cloud, std::string_view keyword);
Result<std::string> PolishCopywriting(const apiclient::Cloud& cloud, std::string_view platform, std::string_view draft,
                                      std::string_view templ);

Status fromJson(const Json& j, CopywritingInput& out);
Json toJson(const CopywritingInput& in);
Json toJson(const CopywritingDraft& d);
Json toJson(const CopywritingTopics& t);

}  // namespace tavio::creation
