#include "workspace/writes.h"

#include <map>
#include <mutex>
#include <set>

namespace tavio::workspace {

namespace {

struct Register {
  std::mutex mu;
  unsigned long long next = 0;
  // By key, the writes that hold it (oldest first, by their number) and whether a delete does.
  std::map<std::string, std::map<unsigned long long, std::string>, std::less<>> writes;
  std::set<std::string, std::less<>> deleting;
};

Register& held() {
  static Register r;
  return r;
}

// The sentence of the oldest write of key; "" when none holds it (caller holds mu).
std::string refusalLocked(Register& r, std::string_view key) {
  auto it = r.writes.find(key);
  return it == r.writes.end() || it->second.empty() ? std::string() : it->second.begin()->second;
}

}  // namespace

Hold& Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    release();
    keys_ = std::move(o.keys_);
    deleting_ = o.deleting_;
    id_ = o.id_;
    o.keys_.clear();
  }
  return *this;
}

void Hold::release() {
  if (keys_.empty()) return;
  auto& r = held();
  std::lock_guard lock(r.mu);
  for (const auto& key : keys_) {
    if (deleting_) {
      r.deleting.erase(key);
      continue;
    }
    auto it = r.writes.find(key);
    if (it == r.writes.end()) continue;
    it->second.erase(id_);
    if (it->second.empty()) r.writes.erase(it);
  }
  keys_.clear();
}

Result<Hold> holdWrite(std::string_view key, std::string_view refusal) {
  auto& r = held();
  std::lock_guard lock(r.mu);
  if (r.deleting.contains(key)) return fail(std::string(MsgProjectDeleting));
  Hold h;
  h.id_ = ++r.next;
  h.keys_.emplace_back(key);
  r.writes[std::string(key)].emplace(h.id_, std::string(refusal));
  return h;
}

Result<Hold> holdDelete(const std::vector<std::string>& keys) {
  auto& r = held();
  std::lock_guard lock(r.mu);
  for (const auto& key : keys) {
    if (std::string refusal = refusalLocked(r, key); !refusal.empty()) return fail(std::move(refusal));
    if (r.deleting.contains(key)) return fail(std::string(MsgProjectDeleting));
  }
  Hold h;
  h.deleting_ = true;
  for (const auto& key : keys)
    if (r.deleting.insert(key).second) h.keys_.push_back(key);
  return h;
}

Status noWriteOn(std::string_view key) {
  auto& r = held();
  std::lock_guard lock(r.mu);
  if (std::string refusal = refusalLocked(r, key); !refusal.empty()) return fail(std::move(refusal));
  return {};
}

}  // namespace tavio::workspace
