/*
 * Keeps one process-wide table of what writes, deletes or moves under the storage root. The
 * functions that claim something lock its mutex, look for a conflict and have Registrar enter the
 * mark under that same lock, so no other claim gets in between. They hand back a movable handle
 * whose release() locks again and takes out just its own mark. Each Hold carries a share as well,
 * so a move has only the shares to check.
 */
#include "workspace/writes.h"

#include <map>
#include <mutex>
#include <set>

namespace tavio::workspace {

namespace {

struct Register {
  std::mutex mu;
  // Raised before use, so the first number is 1 and 0 stays free to mean "holds nothing".
  unsigned long long next = 0;
  // By key, the writes that hold it (oldest first, by their number) and whether a delete does.
  std::map<std::string, std::map<unsigned long long, std::string>, std::less<>> writes;
  std::set<std::string, std::less<>> deleting;
  // The shares of the root by their number (oldest first), each with what a move is told.
  std::map<unsigned long long, std::string> shares;
  bool moving = false;
};

Register& reg() {
  static Register r;
  return r;
}

// The sentence of the oldest write of key; "" when none holds it (caller holds mu).
std::string refusalLocked(Register& r, std::string_view key) {
  // A write has to give a sentence that is not empty, because callers read "" as no write at all.
  auto it = r.writes.find(key);
  return it == r.writes.end() || it->second.empty() ? std::string() : it->second.begin()->second;
}

}  // namespace

// Makes and ends the marks of the register; every member is called with mu held.
struct Registrar {
  static RootShare share(Register& r, std::string_view moveRefusal) {
    RootShare s;
    s.id_ = ++r.next;
    r.shares.emplace(s.id_, std::string(moveRefusal));
    return s;
  }
  static void unshare(Register& r, RootShare& s) {
    r.shares.erase(s.id_);
    s.id_ = 0;
  }
  static Hold write(Register& r, std::string_view key, std::string_view refusal, std::string_view moveRefusal) {
    Hold h;
    h.share_ = share(r, moveRefusal);
    // One number serves the share and the write, so both maps are ordered by age alike.
    h.id_ = h.share_.id_;
    h.keys_.emplace_back(key);
    r.writes[std::string(key)].emplace(h.id_, std::string(refusal));
    return h;
  }
  static Hold remove(Register& r, const std::vector<std::string>& keys) {
    Hold h;
    h.share_ = share(r, MsgDeleteRunningMove);
    h.deleting_ = true;
    // A key listed twice is inserted and kept once. With an empty list the hold still has its
    // share and so still blocks a move.
    for (const auto& key : keys)
      if (r.deleting.insert(key).second) h.keys_.push_back(key);
    return h;
  }
  static void end(Register& r, Hold& h) {
    for (const auto& key : h.keys_) {
      if (h.deleting_) {
        r.deleting.erase(key);
        continue;
      }
      auto it = r.writes.find(key);
      if (it == r.writes.end()) continue;
      // Only this write goes: with 3 and 5 on a key, ending 3 leaves 5, whose sentence a delete is
      // then told.
      it->second.erase(h.id_);
      if (it->second.empty()) r.writes.erase(it);
    }
    h.keys_.clear();
    // Calls unshare directly because the caller has mu locked; share_.release() would lock the
    // same non-recursive mutex again.
    if (h.share_.held()) unshare(r, h.share_);
  }
  static RootMove alone(Register& r) {
    r.moving = true;
    RootMove m;
    m.held_ = true;
    return m;
  }
};

RootShare& RootShare::operator=(RootShare&& o) noexcept {
  if (this != &o) {
    release();
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void RootShare::release() {
  if (id_ == 0) return;
  auto& r = reg();
  std::lock_guard lock(r.mu);
  Registrar::unshare(r, *this);
}

RootMove& RootMove::operator=(RootMove&& o) noexcept {
  if (this != &o) {
    release();
    held_ = o.held_;
    o.held_ = false;
  }
  return *this;
}

void RootMove::release() {
  if (!held_) return;
  auto& r = reg();
  std::lock_guard lock(r.mu);
  r.moving = false;
  held_ = false;
}

Hold& Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    release();
    keys_ = std::move(o.keys_);
    deleting_ = o.deleting_;
    id_ = o.id_;
    // release() has emptied share_ by now, so this assignment takes over the number without
    // locking.
    share_ = std::move(o.share_);
    o.keys_.clear();
  }
  return *this;
}

void Hold::release() {
  if (keys_.empty() && !share_.held()) return;
  auto& r = reg();
  std::lock_guard lock(r.mu);
  Registrar::end(r, *this);
}

std::string movingRefusal(std::string_view record, std::string_view title, std::string_view doing) {
  std::string out(record);
  // Without a title the brackets go too: "剧集", "" and "正在导入视频" give "剧集正在导入视频，完成后再更改位置".
  if (!title.empty()) out += "《" + std::string(title) + "》";
  return out + std::string(doing) + "，完成后再更改位置";
}

Result<RootShare> shareRoot(std::string_view moveRefusal) {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  if (r.moving) return fail(std::string(MsgRootMoving));
  return Registrar::share(r, moveRefusal);
}

Result<RootMove> takeRootAlone() {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  if (r.moving) return fail(std::string(MsgRootMoving));
  if (!r.shares.empty()) return fail(r.shares.begin()->second);
  return Registrar::alone(r);
}

Result<Hold> holdWrite(std::string_view key, std::string_view refusal, std::string_view moveRefusal) {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  if (r.moving) return fail(std::string(MsgRootMoving));
  if (r.deleting.contains(key)) return fail(std::string(MsgProjectDeleting));
  return Registrar::write(r, key, refusal, moveRefusal);
}

Result<Hold> holdDelete(const std::vector<std::string>& keys) {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  // All keys are checked before any is marked, so a refusal leaves nothing to undo.
  for (const auto& key : keys) {
    if (std::string refusal = refusalLocked(r, key); !refusal.empty()) return fail(std::move(refusal));
    if (r.deleting.contains(key)) return fail(std::string(MsgProjectDeleting));
  }
  if (r.moving) return fail(std::string(MsgRootMoving));
  return Registrar::remove(r, keys);
}

Status noWriteOn(std::string_view key) {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  if (std::string refusal = refusalLocked(r, key); !refusal.empty()) return fail(std::move(refusal));
  return {};
}

bool writeRunning(std::string_view key, std::string_view refusal) {
  auto& r = reg();
  std::lock_guard lock(r.mu);
  auto it = r.writes.find(key);
  if (it == r.writes.end()) return false;
  // Compares the whole sentence, so the caller must pass exactly the text given to holdWrite.
  for (const auto& [id, said] : it->second)
    if (said == refusal) return true;
  return false;
}

}  // namespace tavio::workspace
