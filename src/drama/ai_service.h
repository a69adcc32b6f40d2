// What the model steps, frames and transcription runs take of the drama
// service: its repository, workspace and media tools, its two locks, its
// guarded video save and document check, its templates, and the fields of
// its transcription worker.
#pragma once

#include <memory>

#include "core/error.h"
#include "core/json.h"
#include "drama/ai_steps.h"
#include "drama/image.h"
#include "drama/transcription.h"

namespace tavio::drama {

class Service;

StepDeps stepDeps(const std::shared_ptr<Service>& svc);
ASRSlot asrSlot(const std::shared_ptr<Service>& svc);
ASRDeps asrDeps(const Service& svc);

// A crop as the page sends it ({x, y, width, height}).
Status fromJson(const Json& j, Crop& c);

}  // namespace tavio::drama
