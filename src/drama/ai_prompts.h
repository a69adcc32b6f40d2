// The texts the drama steps send to the model.
#pragma once

#include <string>
#include <string_view>

#include "core/json.h"

namespace tavio::drama {

// One episode's plot analysis; `cues` is the transcript as a list of
// {start_seconds, end_seconds, text}.
std::string plotPrompt(int sequence, double durationSeconds, const Json& cues);

// The leading instructions of the clip-script steps.
std::string outlineInstruction(int durationSeconds);
std::string segmentsInstruction(int count);
std::string riskInstruction();
// instruction + "\n创作资料：" + the payload text.
std::string scriptPrompt(std::string_view instruction, std::string_view payload);

// The vision step over the frames sent (the list of frame records, in the
// order of the images) and the series plot as sent.
std::string portraitsPrompt(const Json& frames, std::string_view plot);

}  // namespace tavio::drama
