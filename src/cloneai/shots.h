// What the clone model steps know of the source and of each shot.
#pragma once

#include <string>

#include "core/json.h"

namespace tavio::cloneai {

// Facts of the source video given to the model.
struct Source {
  std::string title;     // left out when empty
  std::string author;    // left out when empty
  std::string platform;  // left out when empty
  double duration_seconds = 0;
  bool portrait = false;  // at least as high as wide
};

// One shot of the current cut.
struct Shot {
  std::string shot_id;  // the storyboard id
  int no = 0;           // its sequence number
  double start_seconds = 0;
  double duration_seconds = 0;
  std::string lines;     // transcript lines overlapping the shot, each followed by a space
  std::string keyframe;  // absolute path of its keyframe file, empty when none; never sent
};

Json toJson(const Source& s);
// {"shot_id","no","start_seconds","duration_seconds","lines"}.
Json toJson(const Shot& s);

}  // namespace tavio::cloneai
