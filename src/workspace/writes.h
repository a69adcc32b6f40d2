// What writes into a project's folder and rows now (an import's copies, a
// frame extraction, the recognition of an episode's speech), kept for the
// whole process: a delete of the project is refused while one runs, with
// the sentence the write gave, and a write that starts while the project is
// being deleted is refused.
//
//   TRY(auto hold, workspace::holdWrite(seriesID, "正在导入视频，完成后才能删除"));
//   ... copy, probe, record ...                  // released when `hold` ends
//
//   TRY(auto gone, workspace::holdDelete({projectID}));   // refused while written
//   ... move the folder aside, delete the rows ...
//
// A key is a project id or the id of a record inside one (a segment whose
// clip is being imported), each unique on its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavio::workspace {

inline constexpr std::string_view MsgProjectDeleting = "项目正在删除";

// Ends its mark when it ends (movable, not copyable).
class Hold {
 public:
  Hold() = default;
  Hold(Hold&& o) noexcept : keys_(std::move(o.keys_)), deleting_(o.deleting_), id_(o.id_) { o.keys_.clear(); }
  Hold& operator=(Hold&& o) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { release(); }
  void release();

 private:
  friend Result<Hold> holdWrite(std::string_view, std::string_view);
  friend Result<Hold> holdDelete(const std::vector<std::string>&);
  std::vector<std::string> keys_;
  bool deleting_ = false;
  unsigned long long id_ = 0;
};

// Marks `key` as written until the hold ends; `refusal` is what a delete of
// it is told meanwhile. Refused (MsgProjectDeleting) while a delete holds it.
Result<Hold> holdWrite(std::string_view key, std::string_view refusal);
// Marks the keys as being deleted until the hold ends. Refused, with the
// sentence of the oldest write, while any of them is written.
Result<Hold> holdDelete(const std::vector<std::string>& keys);
// The refusal of a delete of `key` now: the sentence of its oldest write; fine when none runs.
Status noWriteOn(std::string_view key);

}  // namespace tavio::workspace
