// What a page holds once it put a polled read's patch (app::answerPatch) into
// the answer it held, as the page's applyPatch puts it: the test's own
// reading of the patch, to compare with a whole read.
#pragma once

#include <map>
#include <string>

#include "core/json.h"

namespace tavio::test {

inline std::string patchKeyText(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

inline Json applyAnswerPatch(const Json& value, const Json& p) {
  if (!p.is_object()) return value;
  if (p.contains("=")) return p["="];
  if (p.contains("{}")) {
    Json out = value.is_object() ? value : Json::object();
    for (const auto& [k, q] : p["{}"].items()) out[k] = applyAnswerPatch(out.contains(k) ? out[k] : Json(), q);
    if (p.contains("-"))
      for (const auto& k : p["-"]) out.erase(k.get<std::string>());
    return out;
  }
  if (p.contains("[]")) {
    const Json& list = p["[]"];
    const std::string key = list["key"];
    std::map<std::string, Json> at;
    Json keys = Json::array();
    for (const auto& r : value.is_array() ? value : Json::array()) {
      at[patchKeyText(r[key])] = r;
      keys.push_back(patchKeyText(r[key]));
    }
    if (list.contains("order")) keys = list["order"];
    Json out = Json::array();
    for (const auto& k : keys) {
      const std::string name = k.get<std::string>();
      const Json held = at.contains(name) ? at[name] : Json();
      out.push_back(list["items"].contains(name) ? applyAnswerPatch(held, list["items"][name]) : held);
    }
    return out;
  }
  return value;
}

// The held answer with a poll's {"changes": true, "patch", "revision"} in it.
inline Json mergedAnswer(const Json& held, const Json& answer) {
  Json out = applyAnswerPatch(held, answer["patch"]);
  out["revision"] = answer["revision"];
  return out;
}

}  // namespace tavio::test
