#include "drama/ai_service.h"

#include "drama/service.h"

namespace tavio::drama {

StepDeps stepDeps(const std::shared_ptr<Service>& svc) {
  StepDeps d;
  d.Repo = svc->Repo;
  d.Work = svc->Work;
  d.Media = svc->Media;
  d.mu = &svc->mu;
  d.aiMu = &svc->aiMu;
  d.step = &svc->aiStep;
  d.SaveVideo = [svc](store::DramaVideo v) { return svc->SaveVideo(std::move(v)); };
  d.ValidateVideo = [svc](const store::DramaVideo& v) { return svc->validateVideo(v); };
  d.Template = [](const std::string& id) -> std::pair<std::string, std::string> {
    if (const Template* t = findTemplate(id)) return {t->Name, t->Guide};
    return {};
  };
  return d;
}

std::string runningStep(RunningStep& step, std::string_view record) {
  std::lock_guard named(step.mu);
  return !record.empty() && step.record == record ? step.name : std::string();
}

Result<ModelHold> holdModel(const StepDeps& d, std::string_view record, std::string_view name) {
  std::unique_lock lock(*d.aiMu, std::try_to_lock);
  if (!lock.owns_lock()) return fail(kModelBusy);
  RunningStep* step = d.step;
  if (!step) return ModelHold{std::move(lock), nullptr};
  {
    std::lock_guard named(step->mu);
    step->record = record;
    step->name = name;
  }
  std::shared_ptr<void> named(nullptr, [step](void*) {
    std::lock_guard g(step->mu);
    step->record.clear();
    step->name.clear();
  });
  return ModelHold{std::move(lock), std::move(named)};
}

ASRSlot asrSlot(const std::shared_ptr<Service>& svc) {
  return ASRSlot{&svc->mu, &svc->asrCancel, &svc->asrDone, &svc->asrSeries, svc};
}

ASRDeps asrDeps(const Service& svc) { return ASRDeps{svc.Repo, svc.Work, svc.Media}; }

Status fromJson(const Json& j, Crop& c) {
  if (j.is_null()) return {};
  if (!j.is_object()) return fail("裁剪范围无效");
  json::Fields f(j, json::Mode::Lenient, false);
  for (auto [key, target] : {std::pair{"x", &c.x}, {"y", &c.y}, {"width", &c.width}, {"height", &c.height}})
    if (!f.get(key, *target)) return fail("裁剪范围无效");
  return {};
}

}  // namespace tavio::drama
