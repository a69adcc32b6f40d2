/*
 * Fingerprints a storyboard list by hashing its JSON: CloneTimelineRevision covers each
 * storyboard's document form, CloneCutRevision just the ID and source range, so edits to other
 * fields leave the latter unchanged.
 */
#include "workspace/clone_revision.h"

#include "core/crypto.h"
#include "core/json.h"

namespace tavio::workspace {

std::string CloneTimelineRevision(const std::vector<store::Storyboard>& storyboards) {
  Json a = json::array();
  for (const auto& sb : storyboards) a.push_back(store::toJson(sb));
  return crypto::sha256Hex(json::encode(a));
}

std::string CloneCutRevision(const std::vector<store::Storyboard>& storyboards) {
  Json a = json::array();
  for (const auto& sb : storyboards) {
    if (sb.SourceAssetID.empty()) continue;
    Json cut = json::object();
    cut["ID"] = sb.ID;
    cut["Source"] = sb.SourceAssetID;
    cut["Start"] = sb.SourceStartSeconds;
    cut["Length"] = sb.SourceDurationSeconds;
    a.push_back(std::move(cut));
  }
  // Without this, an empty array would hash to an ordinary-looking revision.
  if (a.empty()) return {};
  return crypto::sha256Hex(json::encode(a)).substr(0, 32);
}

}  // namespace tavio::workspace
