/*
 * Gives the Environment interface two backings: the real process environment and an in-memory
 * table. Both report a missing variable as nullopt and a refused change as a failed Status, so
 * code written against the interface can run on either.
 */
#include <cerrno>
#include <cstdlib>

#include "core/files.h"
#include "core/format.h"
#include "core/process.h"
#include "runtime/runtime.h"

namespace tavio::runtime {

namespace {

class ProcessEnvironment final : public Environment {
 public:
  std::optional<std::string> get(const std::string& key) const override {
    const char* v = std::getenv(key.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }
  Status set(const std::string& key, const std::string& value) override {
    // The C call stops at the first NUL, so a value of "a", NUL, "b" would be stored as "a" with
    // no error.
    if (files::hasNul(value)) return fail(format("setenv %s: invalid argument", key));
    if (::setenv(key.c_str(), value.c_str(), 1) != 0)
      return fail(format("setenv %s: %s", key, files::errnoText(errno)));
    return {};
  }
  Status unset(const std::string& key) override {
    if (::unsetenv(key.c_str()) != 0) return fail(format("unsetenv %s: %s", key, files::errnoText(errno)));
    return {};
  }
  std::vector<std::string> entries() const override { return proc::currentEnvironment(); }
};

// An equals sign in a key would spoil entries(): key "A=B" with value "C" gives "A=B=C", which
// reads back as A.
bool validKey(const std::string& key) {
  return !key.empty() && key.find('=') == std::string::npos && !files::hasNul(key);
}

}  // namespace

Environment& processEnvironment() {
  static ProcessEnvironment env;
  return env;
}

std::optional<std::string> MapEnvironment::get(const std::string& key) const {
  auto it = vars_.find(key);
  if (it == vars_.end()) return std::nullopt;
  return it->second;
}

Status MapEnvironment::set(const std::string& key, const std::string& value) {
  if (!validKey(key) || files::hasNul(value)) return fail(format("setenv %s: invalid argument", key));
  vars_[key] = value;
  return {};
}

Status MapEnvironment::unset(const std::string& key) {
  // Erasing a key that is not there still succeeds, as unsetenv does.
  vars_.erase(key);
  return {};
}

std::vector<std::string> MapEnvironment::entries() const {
  std::vector<std::string> out;
  out.reserve(vars_.size());
  for (const auto& [k, v] : vars_) out.push_back(k + "=" + v);
  return out;
}

}  // namespace tavio::runtime
