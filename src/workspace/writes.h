// What writes under the storage root now (an import's copies, a frame
// extraction, the recognition of an episode's speech, a task's output, a
// download), kept for the whole process, and the root itself as the one
// resource they share.
//
// Every write holds a share of the root for the whole write, and a write into
// a project's folder and rows holds its key too: a delete of the project is
// refused while one runs, with the sentence the write gave, and a write that
// starts while the project is being deleted is refused. A move of the root
// takes it alone: refused at once, with the sentence of the oldest write,
// while anything writes, and while it runs no write starts (MsgRootMoving).
//
//   TRY(auto hold, workspace::holdWrite(seriesID, "正在导入视频，完成后才能删除",
//                                       "剧集《某剧》正在导入视频，完成后再更改位置"));
//   ... resolve the paths, copy, probe, record ...   // released when `hold` ends
//
//   TRY(auto share, workspace::shareRoot("正在下载视频，完成后再更改位置"));   // no record of its own
//
//   TRY(auto gone, workspace::holdDelete({projectID}));   // refused while written
//   ... move the folder aside, delete the rows ...
//
//   TRY(auto alone, workspace::takeRootAlone());   // the move: refused while anything writes
//
// Paths under the root are resolved once the share is held: the root changes
// only while it is held alone, so a path resolved under a share stays inside
// the root in use until the share ends.
//
// A key is a project id or the id of a record inside one (a segment whose
// clip is being imported), each unique on its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavio::workspace {

struct Registrar;  // writes.cpp

inline constexpr std::string_view MsgProjectDeleting = "项目正在删除";
// What a write is told while the root moves.
inline constexpr std::string_view MsgRootMoving = "正在更改素材位置，完成后再试";
// What a move is told while a delete removes files under the root.
inline constexpr std::string_view MsgDeleteRunningMove = "正在删除项目，完成后再更改位置";

// A share of the storage root: the root does not move until it ends
// (movable, not copyable).
class RootShare {
 public:
  RootShare() = default;
  RootShare(RootShare&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  RootShare& operator=(RootShare&& o) noexcept;
  RootShare(const RootShare&) = delete;
  RootShare& operator=(const RootShare&) = delete;
  ~RootShare() { release(); }
  void release();
  bool held() const { return id_ != 0; }

 private:
  friend struct Registrar;
  unsigned long long id_ = 0;
};

// The root held alone by a move until it ends (movable, not copyable).
class RootMove {
 public:
  RootMove() = default;
  RootMove(RootMove&& o) noexcept : held_(o.held_) { o.held_ = false; }
  RootMove& operator=(RootMove&& o) noexcept;
  RootMove(const RootMove&) = delete;
  RootMove& operator=(const RootMove&) = delete;
  ~RootMove() { release(); }
  void release();

 private:
  friend struct Registrar;
  bool held_ = false;
};

// Ends its mark, and its share of the root, when it ends (movable, not copyable).
class Hold {
 public:
  Hold() = default;
  Hold(Hold&& o) noexcept : keys_(std::move(o.keys_)), deleting_(o.deleting_), id_(o.id_), share_(std::move(o.share_)) {
    o.keys_.clear();
  }
  Hold& operator=(Hold&& o) noexcept;
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  ~Hold() { release(); }
  void release();
  bool held() const { return !keys_.empty() || share_.held(); }

 private:
  friend struct Registrar;
  std::vector<std::string> keys_;
  bool deleting_ = false;
  unsigned long long id_ = 0;
  RootShare share_;
};

// What a move is told while a write on a named record runs:
// movingRefusal("剧集", "某剧", "正在导入视频") is "剧集《某剧》正在导入视频，完成后再更改位置".
std::string movingRefusal(std::string_view record, std::string_view title, std::string_view doing);

// A share of the root for a write that names no record; `moveRefusal` is what
// a move is told meanwhile. Refused (MsgRootMoving) while the root moves.
Result<RootShare> shareRoot(std::string_view moveRefusal);
// The root alone, for a move: refused with the sentence of the oldest share
// while any is held, and with MsgRootMoving while another move runs.
Result<RootMove> takeRootAlone();

// Marks `key` as written, with a share of the root, until the hold ends;
// `refusal` is what a delete of it is told meanwhile, `moveRefusal` what a
// move of the root is. Refused (MsgProjectDeleting) while a delete holds it,
// and (MsgRootMoving) while the root moves.
Result<Hold> holdWrite(std::string_view key, std::string_view refusal, std::string_view moveRefusal);
// Marks the keys as being deleted, with a share of the root, until the hold
// ends. Refused, with the sentence of the oldest write, while any of them is
// written, and (MsgRootMoving) while the root moves.
Result<Hold> holdDelete(const std::vector<std::string>& keys);
// The refusal of a delete of `key` now: the sentence of its oldest write; fine when none runs.
Status noWriteOn(std::string_view key);
// True while a write that gave `refusal` holds `key`: which step runs on a
// record is read here, whichever service started it.
bool writeRunning(std::string_view key, std::string_view refusal);

}  // namespace tavio::workspace
