// The studio document: one JSON document per studio project (image to video,
// character and product replacement, and videos made from a creation brief)
// in the table `studio_documents`. It holds the user's choices and texts, the
// last prompt batch of the model, the clips that came back, the selected clip
// and the marker of the last composed inputs.
//
//   auto repo = store::NewStudioRepo(db);
//   TRY(store::StudioDocument doc, repo->Document(projectID));   // no row: empty document
//   doc.idea = "海边奔跑";
//   TRY_STATUS(repo->SaveDocument(projectID, doc));               // one transaction
//
// Features never save a document directly: they change it through the
// application's `studioChange`, which loads, changes and saves under the one
// studio document lock (app/studio/studio.h).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/timefmt.h"
#include "store/db.h"

namespace tavio::store {

struct StudioPrompt {
  std::string id;
  std::string type;  // a prompt-type key of the project's kind, or "creation-video"
  std::string title;
  std::string prompt;
  std::string tip;  // left out when empty
};

struct StudioPrompts {
  std::string basis;  // the studio basis of the material the batch was written from
  std::string idea;   // left out when empty
  std::vector<StudioPrompt> items;
  // RFC 3339 text with fractional seconds: "Z" for a model batch (UTC), a
  // numeric offset for the batch of a video made from a brief (local time).
  std::string created_at;
};

struct StudioClip {
  std::string id;  // "clip_" + the asset id without a leading "asset_"
  std::string asset_id;
  std::string prompt_id;  // left out when empty
  std::string source;     // "local" or "doubao"
  std::string created_at;  // RFC 3339 UTC with fractional seconds
};

struct StudioDocument {
  std::string image_asset_id;
  std::string source_asset_id;
  std::optional<double> start_seconds;
  std::optional<double> end_seconds;
  std::string target;
  std::string idea;
  std::string ratio;
  int duration_seconds = 0;
  std::optional<StudioPrompts> prompts;
  std::string chosen_prompt;
  std::vector<StudioClip> clips;  // oldest first; always written, [] when none
  std::string selected;
  std::string composed;

  // The clip with that id, or nullptr.
  const StudioClip* clip(std::string_view id) const;
};

// The document's JSON in its key order, empty values left out ("clips" always there).
Json toJson(const StudioDocument& d);
Json toJson(const StudioPrompts& p);
Json toJson(const StudioClip& c);
// Reads a stored document leniently: unknown keys ignored, null values and a
// missing "clips" read as empty, wrong types and trailing data refused.
Result<StudioDocument> studioDocumentFromJson(const Json& v);

// A time as the document writes it: RFC 3339 with the fraction (nanoseconds,
// trailing zeros dropped), in UTC with "Z".
std::string studioTimeUTC(timefmt::TimePoint t);
// The same in the machine's local time with its numeric offset ("+08:00").
std::string studioTimeLocal(timefmt::TimePoint t);

// What a list of the projects shows of a studio document: whether it is the
// document of a video made from a brief (its prompt batch is the brief's one
// confirmed prompt). The store keeps it beside each document, written with it.
struct StudioSummary {
  bool creation_video = false;
  bool operator==(const StudioSummary&) const = default;
};

StudioSummary summaryOf(const StudioDocument& doc);

// Summarises, once, every stored document that has no summary yet (documents
// stored before the store kept summaries); a document that cannot be read is
// left without one, as if it were no video made from a brief.
Status summariseStudioDocuments(Querier& q);

class StudioRepo {
 public:
  explicit StudioRepo(std::shared_ptr<DB> db) : db_(std::move(db)) {}

  // The project's document; an empty document (clips []) when it has no row.
  Result<StudioDocument> Document(std::string_view projectID);
  // Inserts the row or replaces its document, and its summary with it, in one
  // transaction.
  Status SaveDocument(std::string_view projectID, const StudioDocument& doc);
  // The summary of every stored document, by project id, read without the
  // documents; a project without one has no readable document stored.
  Result<std::map<std::string, StudioSummary, std::less<>>> Summaries();

 private:
  std::shared_ptr<DB> db_;
};

// Puts back a project's previous output path, status and workflow status,
// only while its output is still `current` (one statement).
Status RestoreProjectOutput(DB& db, std::string_view projectID, std::string_view current, std::string_view previous,
                            std::string_view status, std::string_view workflowStatus);

// True when a publish draft, a manual publishing task or an active task still
// names the stored path (so its file must stay).
Result<bool> StoredPathReferenced(DB& db, std::string_view storedPath);

inline std::unique_ptr<StudioRepo> NewStudioRepo(std::shared_ptr<DB> db) {
  return std::make_unique<StudioRepo>(std::move(db));
}

}  // namespace tavio::store
