/*
 * Keeps one process-wide hook in an atomic pointer; while it is null, reaching a point does
 * nothing.
 */
#include "core/fault.h"

#include <atomic>

namespace tavio::fault {

namespace {
std::atomic<Hook> hookSlot{nullptr};
}  // namespace

void setHook(Hook hook) { hookSlot.store(hook, std::memory_order_relaxed); }

void reach(const char* point) {
  if (Hook hook = hookSlot.load(std::memory_order_relaxed)) hook(point);
}

}  // namespace tavio::fault
