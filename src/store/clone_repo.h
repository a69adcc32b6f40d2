// The clone document of a video-clone project: one JSON document per project
// in `clone_documents`, recording where the source video came from, its
// transcript, the cut revision its keyframes belong to, and the AI breakdown
// and rewrite. Shots are not in the document: they are the project's
// storyboard rows (store/clone_timeline.h), named here only by id.
//
// Every change is a load with Document, a change in memory and a save with
// SaveDocument; callers serialise their load-change-save themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "store/db.h"
#include "store/drama_repo.h"

namespace tavio::store {

// Times of the document: nothing is the zero instant, written
// "0001-01-01T00:00:00Z".
using DocTime = std::optional<timefmt::TimePoint>;
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

struct CloneSource {
  std::string Platform;  // "douyin", "xiaohongshu" or "local"
  std::string URL;       // the share link as detected
  std::string PageURL;   // the canonical work page
  std::string ID;        // the platform's work id
  std::string Title;
  std::string Author;
  double Duration = 0;   // seconds
  std::string AssetID;   // the source-video asset
  DocTime FetchedAt;
};

struct CloneBeat {
  std::string Name;
  int FromShot = 0;  // 1-based, inclusive
  int ToShot = 0;
  std::string Purpose;
};

struct CloneShotNote {
  std::string ShotID;
  std::string Scene;
  std::string Camera;
  std::string Text;
  std::string Role;
};

struct CloneAnalysis {
  std::string TimelineRevision;  // the cut revision it was made on
  std::string Summary;
  std::string Topic;
  std::string Hook;
  std::vector<std::string> Highlights;
  std::vector<CloneBeat> Structure;
  std::string Style;
  std::string Rhythm;
  std::vector<CloneShotNote> Shots;
  DocTime CreatedAt;
};

struct CloneNewShot {
  std::string ShotID;
  bool Keep = false;  // reuse the source footage of this shot
  std::string Scene;
  std::string Dialogue;
  std::string Text;
  std::string Prompt;
};

struct CloneRewrite {
  std::string TimelineRevision;  // the cut revision it was made on
  std::int64_t Revision = 0;     // version of the rewrite
  std::string Idea;
  std::string Title;
  std::string Caption;
  std::vector<std::string> Tags;
  std::vector<CloneNewShot> Shots;
  DocTime UpdatedAt;
};

struct CloneDocument {
  CloneSource Source;
  std::string TranscriptAsset;  // source asset the transcript was made from
  std::string TranscriptState;  // "done", "no_audio" or "failed"
  std::string TranscriptError;
  std::vector<DramaCue> Transcript;
  std::string FramesRevision;   // cut revision of the extracted keyframes
  std::optional<CloneAnalysis> Analysis;
  std::optional<CloneRewrite> Rewrite;
};

inline constexpr std::string_view TranscriptDone = "done";
inline constexpr std::string_view TranscriptNoAudio = "no_audio";
inline constexpr std::string_view TranscriptFailed = "failed";

// The stored form: keys in record order; empty optional keys left out.
Json toJson(const CloneSource& s);
Json toJson(const CloneAnalysis& a);
Json toJson(const CloneRewrite& r);
Json toJson(const CloneDocument& d);
// Lenient: keys the document does not define are ignored, null leaves a
// field empty, a value of the wrong type is an error.
Result<CloneDocument> cloneDocumentFromJson(const Json& v);
Result<CloneAnalysis> cloneAnalysisFromJson(const Json& v);
Result<CloneRewrite> cloneRewriteFromJson(const Json& v);
// The bound methods' readers (the same rules).
inline Status fromJson(const Json& v, CloneRewrite& out) {
  TRY(out, cloneRewriteFromJson(v));
  return {};
}
// A document time as RFC 3339 UTC (the zero instant when there is none).
std::string docTimeText(const DocTime& t);

class CloneRepo {
 public:
  explicit CloneRepo(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  // A project without a row reads as a fresh empty document.
  Result<CloneDocument> Document(std::string_view projectID);
  // Inserts the row or replaces its document.
  Status SaveDocument(std::string_view projectID, const CloneDocument& doc);

 private:
  std::shared_ptr<DB> db_;
};

inline CloneRepo NewCloneRepo(std::shared_ptr<DB> db) { return CloneRepo(std::move(db)); }

}  // namespace tavio::store
