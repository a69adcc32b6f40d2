/*
 * Wraps an error by keeping a shared copy as cause, and finds sentinels by address along that
 * chain.
 */
#include "core/error.h"

namespace tavio {

Error Error::wrap(std::string message) const {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(*this);
  return e;
}

bool is(const Error& err, const ErrorId& id) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (e->id() == &id) return true;
  }
  return false;
}

}  // namespace tavio
