// A change made on a copy of a stored record, put onto the record as stored
// at the moment of the write: what the user changed (from → to) goes on, and
// everything the change leaves alone keeps what another writer stored since
// the copy was read.
//
//   putChange(stored, from, to, gone)
//       from: the value as the page read it before the change; to: as the
//       user left it. Where to equals from, stored stays. A record (object)
//       is changed key by key; a list of records that each carry an id (`id`,
//       or `shot_id` for one named by the shot it rewrites) item
//       by item, known by id, never by place (an item added here goes after
//       the item before it; one deleted here leaves; a move here is taken
//       when the items moved stand in the stored list as they were read).
//       Where stored no longer holds from, and to is not what it holds
//       either, another writer changed the same value: ErrChangedElsewhere
//       (MsgChangedElsewhere), and nothing is put on. An item changed here
//       that is no longer stored is left out and its id added to gone.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"

namespace tavio::store {

inline constexpr std::string_view MsgChangedElsewhere = "内容已在别处修改，再次保存将以本页为准";
inline const ErrorId ErrChangedElsewhere{"changed elsewhere"};

Result<Json> putChange(const Json& stored, const Json& from, const Json& to, std::vector<std::string>& gone);

// One text a page saves whole: a JSON text (as typed, taken as it is), or
// {"text": as typed, "from": the text as the page read it before the change},
// put onto the text as stored at the write by textOnto.
struct TextChange {
  std::string text;
  std::optional<std::string> from;
};
Status fromJson(const Json& v, TextChange& c);
// What the change makes of the text as stored: the text sent, or without it
// where it was not changed here; ErrChangedElsewhere where another writer
// stored another text since the read.
Result<std::string> textOnto(const std::string& stored, const TextChange& c);

}  // namespace tavio::store
