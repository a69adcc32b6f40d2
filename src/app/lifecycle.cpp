/*
 * Selects the registered steps of one stage and owns the registry, created on first use so that
 * static registrars in other files can add to it in any initialisation order.
 */
#include "app/lifecycle.h"

namespace tavio::app {

std::vector<const StartupStep*> Lifecycle::steps(StartupStage stage) const {
  std::vector<const StartupStep*> out;
  for (const auto& [s, f] : startup_)
    if (s == stage) out.push_back(&f);
  return out;
}

std::vector<const ShutdownStep*> Lifecycle::steps(ShutdownStage stage) const {
  std::vector<const ShutdownStep*> out;
  for (const auto& [s, f] : shutdown_)
    if (s == stage) out.push_back(&f);
  return out;
}

Lifecycle& globalLifecycle() {
  static Lifecycle registry;
  return registry;
}

}  // namespace tavio::app
