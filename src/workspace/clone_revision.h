// The two revisions of a video-clone project's storyboards that its
// workspace document carries: edits name the revision they were made on, so
// a stale edit can be refused.
#pragma once

#include <string>
#include <vector>

#include "store/workspace_repo.h"

namespace tavio::workspace {

// Lower-case hex SHA-256 of the JSON array of the storyboards in list order,
// each in its document form.
std::string CloneTimelineRevision(const std::vector<store::Storyboard>& storyboards);

// Over the storyboards (in list order) that have a source asset: the JSON
// array of {"ID","Source","Start","Length"}, hashed with SHA-256; the first 16
// bytes of the digest in lower-case hex. Empty when no storyboard has a source.
std::string CloneCutRevision(const std::vector<store::Storyboard>& storyboards);

}  // namespace tavio::workspace
