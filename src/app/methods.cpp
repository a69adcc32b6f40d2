/*
 * Keeps the bound methods in a sorted table and works out what changed between two answers of a
 * polled read. Registrars fill the table through globalMethods during static initialisation, and
 * lookups are binary searches. For a patched poll, bindPolled asks heldAnswer for the answer at
 * the page's revision, files the new one with keepAnswer and sends the answerPatch between them.
 * The kept answers are per-App state under one mutex, since methods run concurrently.
 */
#include "app/methods.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <list>
#include <map>
#include <mutex>
#include <set>

namespace tavio::app {

void MethodTable::add(std::string name, MethodFn fn) {
  auto it = std::lower_bound(fns_.begin(), fns_.end(), name,
                             [](const auto& e, const std::string& n) { return e.first < n; });
  if (it != fns_.end() && it->first == name) {
    std::fprintf(stderr, "bound method %s registered twice\n", name.c_str());
    std::abort();
  }
  // Inserting at the lower bound keeps the order that find depends on. It may also move the
  // entries, so a pointer from an earlier find doesn't survive an add.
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

// ---- the patches of polled answers ----

namespace {

// The number 7 and the text "7" give the same key, so recordKey counts them as duplicates within
// one list.
std::string keyText(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// The field that tells apart every record of both lists, if one does.
std::optional<std::string> recordKey(const Json& a, const Json& b) {
  for (const char* key : {"id", "number", "shot_id"}) {
    bool all = true;
    for (const Json* list : {&a, &b}) {
      // A fresh set for each list: a key repeated inside one list rules the field out, while the
      // same key in both lists is what pairs the records.
      std::set<std::string> seen;
      for (const auto& r : *list) {
        const auto it = r.is_object() ? r.find(key) : r.end();
        if (!r.is_object() || it == r.end() || !(it->is_string() || it->is_number_integer()) ||
            !seen.insert(keyText(*it)).second) {
          all = false;
          break;
        }
      }
      if (!all) break;
    }
    if (all) return std::string(key);
  }
  return std::nullopt;
}

Json replaced(const Json& v) { return Json{{"=", v}}; }

}  // namespace

// From {"a":1,"b":2} to {"a":1,"c":3} the patch is {"{}":{"c":{"=":3}},"-":["b"]}; the equal
// member "a" is left out.
std::optional<Json> answerPatch(const Json& before, const Json& after) {
  if (before == after) return std::nullopt;
  if (before.is_object() && after.is_object()) {
    Json members = Json::object(), gone = Json::array();
    for (const auto& [k, v] : after.items()) {
      auto it = before.find(k);
      if (it == before.end()) members[k] = replaced(v);
      else if (auto p = answerPatch(*it, v)) members[k] = std::move(*p);
    }
    for (const auto& [k, v] : before.items())
      if (!after.contains(k)) gone.push_back(k);
    Json out = {{"{}", std::move(members)}};
    if (!gone.empty()) out["-"] = std::move(gone);
    return out;
  }
  if (before.is_array() && after.is_array() && !before.empty() && !after.empty()) {
    if (auto key = recordKey(before, after)) {
      // Points into `before`, so its records are compared without copying them.
      std::map<std::string, const Json*, std::less<>> was;
      std::vector<std::string> orderBefore, orderAfter;
      for (const auto& r : before) {
        orderBefore.push_back(keyText(r[*key]));
        was[orderBefore.back()] = &r;
      }
      Json items = Json::object();
      for (const auto& r : after) {
        orderAfter.push_back(keyText(r[*key]));
        auto it = was.find(orderAfter.back());
        if (it == was.end()) items[orderAfter.back()] = replaced(r);
        else if (auto p = answerPatch(*it->second, r)) items[orderAfter.back()] = std::move(*p);
      }
      Json list = {{"key", *key}, {"items", std::move(items)}};
      // Removed records have no entry of their own: going from keys 1, 2 to 2 sends the order
      // ["2"], and the absence of "1" tells it is gone.
      if (orderBefore != orderAfter) list["order"] = orderAfter;
      return Json{{"[]", std::move(list)}};
    }
  }
  // Reached by changed plain values, a change of type, a list that was or became empty, and lists
  // without a usable key.
  return replaced(after);
}

namespace {

struct PolledAnswers {
  struct Entry {
    std::string read, revision;
    Json answer;
    bool mixed = false;  // two answers were read at this revision
  };
  std::mutex mu;
  std::list<Entry> entries;  // the newest first
};

// The answers kept in all, and of one read (one record in one or more tabs).
constexpr std::size_t kKeptAnswers = 32;
// With 32 kept in all, eight reads can hold their full four.
constexpr std::size_t kKeptPerRead = 4;

}  // namespace

// Returns a copy, because the entry may be dropped once the lock is released.
std::optional<Json> heldAnswer(App& app, const std::string& read, std::string_view revision) {
  auto& kept = app.state<PolledAnswers>();
  std::lock_guard lock(kept.mu);
  for (const auto& e : kept.entries)
    if (e.read == read && e.revision == revision) return e.mixed ? std::nullopt : std::optional<Json>(e.answer);
  return std::nullopt;
}

void keepAnswer(App& app, const std::string& read, const std::string& revision, const Json& answer) {
  auto& kept = app.state<PolledAnswers>();
  std::lock_guard lock(kept.mu);
  auto& list = kept.entries;
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (it->read != read || it->revision != revision) continue;
    // The first answer stays and the mark isn't cleared, so heldAnswer gives nothing for this
    // revision as long as the entry lasts.
    if (it->answer != answer) it->mixed = true;
    list.splice(list.begin(), list, it);
    return;
  }
  list.push_front({read, revision, answer});
  std::size_t ofRead = 0;
  // The newest come first, so counting from the front drops the oldest answers of this read: a
  // fifth revision pushes out the first.
  for (auto it = list.begin(); it != list.end();) {
    if (it->read == read && ++ofRead > kKeptPerRead) it = list.erase(it);
    else ++it;
  }
  while (list.size() > kKeptAnswers) list.pop_back();
}

// Built on first use, so registrars in other files can add to it whatever order their static
// objects are initialised in.
MethodTable& globalMethods() {
  static MethodTable table;
  return table;
}

}  // namespace tavio::app
