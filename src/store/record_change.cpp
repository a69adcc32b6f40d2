#include "store/record_change.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace tavio::store {

namespace {

std::unexpected<Error> changedElsewhere() {
  return std::unexpected<Error>(Error(std::string(MsgChangedElsewhere), ErrChangedElsewhere));
}

// An item's id (`id`, or `shot_id` for an item named by the shot it
// rewrites): a non-empty string or an integer, as text.
std::string idOf(const Json& item) {
  if (!item.is_object()) return {};
  auto it = item.find("id");
  if (it == item.end()) it = item.find("shot_id");
  if (it == item.end()) return {};
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_integer()) return it->dump();
  return {};
}

// Whether every element is a record with an id of its own, none twice.
bool keyedList(const Json& v) {
  if (!v.is_array()) return false;
  std::set<std::string> seen;
  for (const auto& x : v) {
    std::string id = idOf(x);
    if (id.empty() || !seen.insert(id).second) return false;
  }
  return true;
}

std::map<std::string, const Json*> byID(const Json& list) {
  std::map<std::string, const Json*> out;
  for (const auto& x : list) out.emplace(idOf(x), &x);
  return out;
}

std::vector<std::string> idsOf(const Json& list) {
  std::vector<std::string> out;
  for (const auto& x : list) out.push_back(idOf(x));
  return out;
}

// The ids of list that keep is true for, in list's order.
std::vector<std::string> among(const std::vector<std::string>& list, const std::set<std::string>& keep) {
  std::vector<std::string> out;
  for (const auto& id : list)
    if (keep.contains(id)) out.push_back(id);
  return out;
}

Result<Json> listChange(const Json& stored, const Json& from, const Json& to, std::vector<std::string>& gone) {
  auto s = byID(stored);
  auto f = byID(from);
  auto t = byID(to);
  std::map<std::string, Json> changed;  // id -> the item as it goes on
  std::set<std::string> deleted;
  for (const auto& [id, was] : f) {
    if (t.contains(id)) continue;
    auto at = s.find(id);
    if (at == s.end()) continue;  // deleted here and elsewhere
    if (*at->second != *was) return changedElsewhere();
    deleted.insert(id);
  }
  for (const auto& [id, now] : t) {
    auto was = f.find(id);
    auto at = s.find(id);
    if (was == f.end()) {
      // Added here; stored already (a save sent again): this page's version.
      if (at != s.end()) changed.emplace(id, *now);
      continue;
    }
    if (*was->second == *now) continue;
    if (at == s.end()) {
      gone.push_back(id);
      continue;
    }
    TRY(Json item, putChange(*at->second, *was->second, *now, gone));
    changed.emplace(id, std::move(item));
  }

  Json out = Json::array();
  for (const auto& x : stored) {
    std::string id = idOf(x);
    if (deleted.contains(id)) continue;
    auto c = changed.find(id);
    out.push_back(c != changed.end() ? c->second : x);
  }

  // A move here: the items of both reads still stored take this page's order
  // among their places, when they stand as they were read.
  std::set<std::string> kept;
  for (const auto& [id, x] : t)
    if (f.contains(id) && s.contains(id) && !deleted.contains(id)) kept.insert(id);
  auto mine = among(idsOf(to), kept);
  auto was = among(idsOf(from), kept);
  if (mine != was) {
    if (among(idsOf(stored), kept) != was) return changedElsewhere();
    std::map<std::string, Json> items;
    std::vector<std::size_t> slots;
    for (std::size_t i = 0; i < out.size(); ++i)
      if (std::string id = idOf(out[i]); kept.contains(id)) {
        items.emplace(id, out[i]);
        slots.push_back(i);
      }
    for (std::size_t n = 0; n < slots.size(); ++n) out[slots[n]] = items.at(mine[n]);
  }

  // The items added here, each after the item before it in this page's list
  // (at the start when none of those before it is stored).
  std::string after;
  for (const auto& x : to) {
    std::string id = idOf(x);
    if (f.contains(id) || s.contains(id)) {
      after = id;
      continue;
    }
    std::size_t at = 0;
    if (!after.empty())
      for (std::size_t i = 0; i < out.size(); ++i)
        if (idOf(out[i]) == after) at = i + 1;
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), x);
    after = id;
  }
  return out;
}

}  // namespace

Result<Json> putChange(const Json& stored, const Json& from, const Json& to, std::vector<std::string>& gone) {
  if (from == to || stored == to) return stored;
  if (stored == from) return to;
  if (stored.is_object() && from.is_object() && to.is_object()) {
    Json out = stored;
    std::set<std::string> keys;
    for (const auto& [k, v] : from.items()) keys.insert(k);
    for (const auto& [k, v] : to.items()) keys.insert(k);
    for (const auto& k : keys) {
      const Json none;
      const Json& f = from.contains(k) ? from[k] : none;
      const Json& t = to.contains(k) ? to[k] : none;
      const Json& s = stored.contains(k) ? stored[k] : none;
      TRY(Json v, putChange(s, f, t, gone));
      if (!to.contains(k) && v.is_null()) out.erase(k);
      else out[k] = std::move(v);
    }
    return out;
  }
  if (keyedList(stored) && keyedList(from) && keyedList(to)) return listChange(stored, from, to, gone);
  return changedElsewhere();
}

Status fromJson(const Json& v, TextChange& c) {
  if (v.is_string()) {
    c.text = v.get<std::string>();
    return {};
  }
  const auto text = v.is_object() ? v.find("text") : v.end();
  if (!v.is_object() || text == v.end() || !text->is_string()) return fail("json: cannot read a text change");
  c.text = text->get<std::string>();
  if (auto from = v.find("from"); from != v.end() && !from->is_null()) {
    if (!from->is_string()) return fail("json: cannot read \"from\" as a text");
    c.from = from->get<std::string>();
  }
  return {};
}

Result<std::string> textOnto(const std::string& stored, const TextChange& c) {
  if (!c.from) return c.text;
  std::vector<std::string> gone;
  TRY(Json v, putChange(Json(stored), Json(*c.from), Json(c.text), gone));
  return v.get<std::string>();
}

}  // namespace tavio::store
