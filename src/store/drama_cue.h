// One transcript line in source time, shared by the drama episodes and the
// clone document.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tavio::store {

struct DramaCue {
  double StartSeconds = 0;
  double EndSeconds = 0;
  std::string Text;
};

// {"start_seconds","end_seconds","text"}.
Json toJson(const DramaCue& c);
// Unknown keys ignored; null leaves a field empty.
Result<DramaCue> dramaCueFromJson(const Json& v);
// A JSON array of cues; null reads as an empty list.
Result<std::vector<DramaCue>> dramaCuesFromJson(const Json& v);
Json toJson(const std::vector<DramaCue>& cues);

}  // namespace tavio::store
