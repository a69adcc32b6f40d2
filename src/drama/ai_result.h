// Reading the model's answers of the drama steps. Every answer is read
// strictly: one JSON value of 1 byte to 1 MiB, no key that the answer does
// not declare (at any depth), nothing after the value but white space.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "drama/image.h"

namespace tavio::drama {

inline constexpr size_t kMaxModelResult = 1u << 20;

inline constexpr const char* kResultEmptyOrLong = "模型结果为空或过长";
inline constexpr const char* kResultMalformed = "模型结果不符合约定格式，请重试";
inline constexpr const char* kResultTrailing = "模型返回了多余内容";

// The answer of one episode's plot analysis ("plot").
struct PlotAnswer {
  struct Cast {
    std::string name, description;
  };
  struct Event {
    std::optional<double> start_seconds, end_seconds;
    std::string text;
  };
  std::string summary;
  std::vector<Cast> characters;
  std::vector<std::string> conflicts;
  std::vector<Event> timeline;
};

// "outline"
struct OutlineAnswer {
  std::string synopsis, script;
};

// "storyboard" and "rewrite"
struct SegmentsAnswer {
  struct Shot {
    double start_seconds = 0, end_seconds = 0;
    std::string speaker, dialogue, prompt;
  };
  struct Segment {
    std::string summary;
    std::vector<Shot> shots;
  };
  std::vector<Segment> segments;
};

// "risk"; findings absent or null stays nullopt.
struct RiskAnswer {
  struct Finding {
    std::string shot_id, field, category, reason, after;
  };
  std::optional<std::vector<Finding>> findings;
};

// "portraits"; characters absent or null stays nullopt.
struct PortraitsAnswer {
  struct Portrait {
    std::string frame_id, name, description;
    Crop crop;
  };
  std::optional<std::vector<Portrait>> characters;
};

Status decodeAnswer(const Json& j, PlotAnswer& out);
Status decodeAnswer(const Json& j, OutlineAnswer& out);
Status decodeAnswer(const Json& j, SegmentsAnswer& out);
Status decodeAnswer(const Json& j, RiskAnswer& out);
Status decodeAnswer(const Json& j, PortraitsAnswer& out);

// The strict reading of one raw result through `decode` (which reads the
// parsed value into its target and refuses undeclared keys).
Status decodeResultWith(std::string_view raw, const std::function<Status(const Json&)>& decode);

template <class T>
Status decodeResult(std::string_view raw, T& target) {
  T fresh{};
  TRY_STATUS(decodeResultWith(raw, [&](const Json& j) { return decodeAnswer(j, fresh); }));
  target = std::move(fresh);
  return {};
}

// The generator's result document as the raw bytes the reader takes.
std::string rawResult(const Json& result);

}  // namespace tavio::drama
