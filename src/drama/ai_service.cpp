/*
 * Connects the model steps to the drama service and keeps track of which step runs on which
 * record. A step in progress is marked in two ways: holdModel names the single running call while
 * it owns aiMu, and a lease reserves a record across several calls until it lapses or is ended.
 * Both live in RunningStep and are read and changed under its mu. A caller takes a lease, renews
 * it with its token while working, and ends it afterwards.
 */
#include "drama/ai_service.h"

#include <set>

#include "core/id.h"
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
  // The closures own a share of the service, which keeps it alive for the raw pointers set above
  // as long as these deps exist.
  d.SaveVideo = [svc](store::DramaVideo v) { return svc->SaveVideo(std::move(v)); };
  d.ValidateVideo = [svc](const store::DramaVideo& v) { return svc->validateVideo(v); };
  d.Template = [](const std::string& id) -> std::pair<std::string, std::string> {
    if (const Template* t = findTemplate(id)) return {t->Name, t->Guide};
    return {};
  };
  return d;
}

namespace {

// The lease not lapsed on the record, or null (step.mu held).
const RunningStep::Lease* leaseOn(const RunningStep& step, std::string_view record, RunningStep::Clock::time_point now) {
  // A lease whose until equals now has already lapsed. The returned pointer goes into step.leases
  // and must not be used after mu is released.
  for (const auto& [token, lease] : step.leases)
    if (lease.record == record && lease.until > now) return &lease;
  return nullptr;
}

}  // namespace

std::string runningStep(RunningStep& step, std::string_view record) {
  if (record.empty()) return {};
  std::lock_guard named(step.mu);
  if (step.record == record) return step.name;
  const RunningStep::Lease* lease = leaseOn(step, record, step.now());
  return lease ? lease->name : std::string();
}

std::string runningSteps(RunningStep& step) {
  std::lock_guard named(step.mu);
  const auto now = step.now();
  // The set sorts the entries and merges equal ones, so a call running under a lease of the same
  // record and name appears once, as in v1=outline;v2=risk;.
  std::set<std::string> steps;
  if (!step.record.empty()) steps.insert(step.record + "=" + step.name);
  for (const auto& [token, lease] : step.leases)
    if (lease.until > now) steps.insert(lease.record + "=" + lease.name);
  std::string out;
  for (const auto& n : steps) out += n + ";";
  return out;
}

Result<std::string> takeStepLease(RunningStep& step, std::string_view record, std::string_view name) {
  std::lock_guard named(step.mu);
  const auto now = step.now();
  if (step.record == record || leaseOn(step, record, now)) return fail(kModelBusy);
  // Lapsed holds go, except those on this record: the loop that held one
  // still renews it, and is told that another step has the record now.
  std::erase_if(step.leases, [&](const auto& kv) { return kv.second.until <= now && kv.second.record != record; });
  std::string token = NewID("step");
  step.leases[token] = RunningStep::Lease{std::string(record), std::string(name), now + step.leaseFor};
  return token;
}

Status renewStepLease(RunningStep& step, std::string_view token) {
  std::lock_guard named(step.mu);
  auto it = step.leases.find(std::string(token));
  if (it == step.leases.end()) return fail(kStepHoldUnknown);
  const auto now = step.now();
  // A lapsed lease may be revived if nobody else took the record. With leaseFor at 30 s, a lease
  // taken at 0 and renewed at 40 runs to 70, but gets kModelBusy if another took the record at 35.
  if (it->second.until <= now) {
    for (const auto& [other, lease] : step.leases)
      if (other != it->first && lease.record == it->second.record && lease.until > now) return fail(kModelBusy);
  }
  it->second.until = now + step.leaseFor;
  return {};
}

void endStepLease(RunningStep& step, std::string_view token) {
  std::lock_guard named(step.mu);
  step.leases.erase(std::string(token));
}

Result<ModelHold> holdModel(const StepDeps& d, std::string_view record, std::string_view name) {
  // Tries the lock without waiting, so a second step is refused at once, even for another record.
  std::unique_lock lock(*d.aiMu, std::try_to_lock);
  if (!lock.owns_lock()) return fail(kModelBusy);
  RunningStep* step = d.step;
  if (!step) return ModelHold{std::move(lock), nullptr};
  {
    std::lock_guard named(step->mu);
    // A loop of the page that holds the record lets only its own calls in.
    const RunningStep::Lease* lease = leaseOn(*step, record, step->now());
    if (lease && lease->name != name) return fail(kModelBusy);
    step->record = record;
    step->name = name;
  }
  // A shared_ptr runs its deleter even for a null pointer, so the name is cleared when the last
  // copy of the hold goes, on error paths too.
  std::shared_ptr<void> named(nullptr, [step](void*) {
    std::lock_guard g(step->mu);
    step->record.clear();
    step->name.clear();
  });
  return ModelHold{std::move(lock), std::move(named)};
}

ASRSlot asrSlot(const std::shared_ptr<Service>& svc) {
  Service* s = svc.get();
  // The closure takes a plain pointer and does not itself extend the service's life; svc is passed
  // in the slot beside it.
  return ASRSlot{&svc->mu, &svc->asrCancel, &svc->asrDone, &svc->asrSeries, svc,
                 [s](const std::string& id) { return s->importRunning(id); }};
}

ASRDeps asrDeps(const Service& svc) { return ASRDeps{svc.Repo, svc.Work, svc.Media}; }

Status fromJson(const Json& j, Crop& c) {
  // Null is accepted and leaves c as the caller set it. The loop below reads straight into c, so a
  // failure on a later key comes after earlier ones were read.
  if (j.is_null()) return {};
  if (!j.is_object()) return fail("裁剪范围无效");
  json::Fields f(j, json::Mode::Lenient, false);
  for (auto [key, target] : {std::pair{"x", &c.x}, {"y", &c.y}, {"width", &c.width}, {"height", &c.height}})
    if (!f.get(key, *target)) return fail("裁剪范围无效");
  return {};
}

}  // namespace tavio::drama
