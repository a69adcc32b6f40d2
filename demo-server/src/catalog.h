// What the service publishes: capabilities and video model profiles, the
// client configuration, release notices and hot topics. Defaults are built
// in; a settings file (TAVIO_DEMO_SETTINGS_FILE) may replace each part:
//
//   {"capabilities": {"text": {"enabled": true, "message": ""}, "vision": {...},
//                     "video": {...}, "video_edit": {...}, "notice": "...",
//                     "video_profiles": [{"id", "label", "available"}]},
//    "client_config": {"revision": 2, "config": {"modules": {}, "fields": {}, "nodes": {}}},
//    "releases": {"latest": {ClientRelease} or {}, "notices": [ClientRelease, ...]},
//    "hot_topics": [HotTopic, ...]}
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "config.h"
#include "core/error.h"
#include "core/json.h"

namespace tavio::demo {

struct Capability {
  bool enabled = true;
  std::string message;  // why it is not usable; empty when it is
};

struct Catalog {
  std::map<std::string, Capability> capabilities;  // "text", "vision", "video", "video_edit"
  std::string notice;
  Json videoProfiles = Json::array();
  std::int64_t configRevision = 1;
  Json config;
  Json latestRelease = Json::object();
  Json notices = Json::array();
  Json hotTopics = Json::array();
  std::string hotTopicsFetchedAt;
};

// The built-in catalogue with the settings file applied; a file that cannot
// be read, or a part of the wrong shape, is an error.
Result<Catalog> loadCatalog(const Config& cfg);

}  // namespace tavio::demo
