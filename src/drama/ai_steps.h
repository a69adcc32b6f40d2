// The model steps of the drama feature (plot analysis, clip scripts and risk
// review, character suggestion), the candidate frames and crops, and the
// character edit. They work on what the drama service hands them: its
// repository, workspace and media tools, its mutex `mu` (changes of the
// service), its model lock `aiMu` (one model step at a time, only ever
// tried, held through ModelHold so that the record it runs on names it) and
// its guarded video save. The lock order is aiMu before mu.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aiclient/generator.h"
#include "core/context.h"
#include "core/error.h"
#include "drama/image.h"
#include "drama/running_step.h"
#include "store/drama_repo.h"

namespace tavio::media {
class Manager;
}
namespace tavio::workspace {
class Service;
}

namespace tavio::drama {

inline constexpr const char* kModelBusy = "已有模型任务正在处理";
// The renewal of a hold the program does not know (ended, never given, or
// from before a restart).
inline constexpr const char* kStepHoldUnknown = "这一步已不在进行，请重新开始";
inline constexpr int kMaxFramesPerEpisode = 8;
inline constexpr int kMaxPortraits = 12;


struct StepDeps {
  std::shared_ptr<store::DramaRepo> Repo;
  std::shared_ptr<workspace::Service> Work;
  std::shared_ptr<media::Manager> Media;
  std::mutex* mu = nullptr;
  std::mutex* aiMu = nullptr;
  // Where the step holding aiMu is named (none: it is named nowhere).
  RunningStep* step = nullptr;
  // The service's save of a video document: takes `mu` itself, drops a stale
  // risk review, validates the document and stores it under its revision.
  std::function<Result<store::DramaVideo>(store::DramaVideo)> SaveVideo;
  // The document check of the service (called with `mu` held).
  std::function<Status(const store::DramaVideo&)> ValidateVideo;
  // The creation template's name and guide; both empty for an unknown id.
  std::function<std::pair<std::string, std::string>(const std::string& templateID)> Template;
};

// aiMu held by the model step `name` on `record`: while the hold lives the
// record names the step; the name goes before the lock does.
struct ModelHold {
  std::unique_lock<std::mutex> lock;
  std::shared_ptr<void> named;
};
// Only ever tried: the hold, or "已有模型任务正在处理".
Result<ModelHold> holdModel(const StepDeps& d, std::string_view record, std::string_view name);

// ---- plot analysis
Result<store::DramaAnalysis> Analyze(const StepDeps& d, const Context& ctx, const std::string& seriesID,
                                     const aiclient::Generate& generate);
// The proposed plot of the whole series from the document's entries.
std::string composePlot(const std::vector<store::DramaEpisode>& episodes, const store::DramaAnalysis& doc);

// ---- clip scripts and risk review
Result<store::DramaVideo> GenerateVideo(const StepDeps& d, const Context& ctx, const std::string& videoID,
                                        std::int64_t revision, const std::string& kind, const std::string& segmentID,
                                        const std::string& instruction, const aiclient::Generate& generate);
Result<store::DramaVideo> ApplyRisks(const StepDeps& d, const std::string& videoID, std::int64_t revision,
                                     const std::vector<std::string>& findingIDs);

// ---- candidate frames and characters
// Up to 8 instants (seconds) of an episode at which frames are cut.
std::vector<double> CandidateTimes(const store::DramaEpisode& episode);
Result<std::vector<store::DramaFrame>> ExtractFrames(const StepDeps& d, const Context& ctx,
                                                     const std::string& seriesID, const std::string& episodeID);
Result<std::vector<store::DramaPortrait>> SuggestCharacters(const StepDeps& d, const Context& ctx,
                                                            const std::string& seriesID, const std::string& episodeID,
                                                            const aiclient::Generate& generate);
// A new ".import-portrait-*.jpg" in the series project's assets folder holding the
// crop; the caller removes it.
Result<std::string> CropFrame(const StepDeps& d, const std::string& seriesID, const std::string& frameID,
                              const Crop& crop);
Status UpdateCharacter(const StepDeps& d, store::Character character, const std::string& oldName);
// The same for an edit of some fields: edit(stored) answers the character
// with them put onto the row as stored at the write, under the service's
// lock and in the write's transaction, so a field the edit leaves out keeps
// what another tab stored meanwhile. An empty oldName leaves the check of
// what was read to edit.
Status UpdateCharacter(const StepDeps& d, const std::string& seriesID, const std::string& id, const std::string& oldName,
                       const std::function<Result<store::Character>(const store::Character&)>& edit);

}  // namespace tavio::drama
