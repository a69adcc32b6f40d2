/*
 * Builds the JSON objects that describe the source and its shots to a model; empty source texts
 * lose their key, while a shot keeps its five keys whatever their values.
 */
#include "cloneai/shots.h"

namespace tavio::cloneai {

Json toJson(const Source& s) {
  Json j = json::object();
  if (!s.title.empty()) j["title"] = s.title;
  if (!s.author.empty()) j["author"] = s.author;
  if (!s.platform.empty()) j["platform"] = s.platform;
  j["duration_seconds"] = s.duration_seconds;
  j["portrait"] = s.portrait;
  return j;
}

Json toJson(const Shot& s) {
  Json j = json::object();
  j["shot_id"] = s.shot_id;
  j["no"] = s.no;
  j["start_seconds"] = s.start_seconds;
  j["duration_seconds"] = s.duration_seconds;
  j["lines"] = s.lines;
  return j;
}

}  // namespace tavio::cloneai
