#include "app/running_steps.h"

#include <vector>

namespace tavio::app {

namespace {

std::vector<StepReader>& readers() {
  static std::vector<StepReader> all;
  return all;
}

}  // namespace

StepReaderRegistrar::StepReaderRegistrar(StepReader reader) { readers().push_back(reader); }

Status noStepRunningOn(App& app, std::string_view recordID) {
  for (StepReader read : readers()) {
    std::string step = read(app, recordID);
    if (!step.empty()) return fail(step + "，完成后才能删除");
  }
  return {};
}

}  // namespace tavio::app
