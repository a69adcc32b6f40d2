#include "app/methods.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>


namespace tavio::app {

void MethodTable::add(std::string name, MethodFn fn) {
  auto it = std::lower_bound(fns_.begin(), fns_.end(), name,
                             [](const auto& e, const std::string& n) { return e.first < n; });
  if (it != fns_.end() && it->first == name) {
    std::fprintf(stderr, "bound method %s registered twice\n", name.c_str());
    std::abort();
  }
  fns_.insert(it, {std::move(name), std::move(fn)});
}

const MethodFn* MethodTable::find(std::string_view name) const {
  auto it = std::lower_bound(fns_.begin(), fns_.end(), name,
                             [](const auto& e, std::string_view n) { return e.first < n; });
  if (it == fns_.end() || it->first != name) return nullptr;
  return &it->second;
}

std::vector<std::string> MethodTable::names() const {
  std::vector<std::string> out;
  out.reserve(fns_.size());
  for (const auto& [n, f] : fns_) out.push_back(n);
  return out;
}

MethodTable& globalMethods() {
  static MethodTable table;
  return table;
}

}  // namespace tavio::app
