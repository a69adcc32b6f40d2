// The drama methods that reach the model (plot analysis, clip scripts, risk
// review, character suggestion), the candidate frames and characters, the
// Doubao clip window of a segment, and the series transcription as the
// speech methods drive it.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "aiclient/generator.h"
#include "apiclient/cloud.h"
#include "app/drama/drama_service.h"
#include "app/lifecycle.h"
#include "app/methods.h"
#include "app/outputs.h"
#include "app/project/project_methods.h"
#include "app/site/site_windows.h"
#include "app/speech/speech_methods.h"
#include "config/config.h"
#include "core/format.h"
#include "core/utf8.h"
#include "drama/ai_service.h"
#include "drama/ai_steps.h"
#include "drama/service.h"
#include "drama/transcription.h"
#include "store/drama_repo.h"
#include "store/record_change.h"
#include "workspace/import.h"
#include "workspace/service.h"

namespace tavio::app {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProjectType = "VIRAL_DRAMA";

Result<aiclient::Generate> textGenerator(App& app) {
  return aiclient::aiGenerator(app.state<apiclient::Cloud>(), false, kProjectType);
}
Result<aiclient::Generate> visionGenerator(App& app) {
  return aiclient::aiGenerator(app.state<apiclient::Cloud>(), true, kProjectType);
}

Json listJson(const auto& items) {
  Json a = Json::array();
  for (const auto& x : items) a.push_back(store::toJson(x));
  return a;
}

Result<Json> AnalyzeDramaSeries(App& app, std::string seriesID) {
  TRY(auto generate, textGenerator(app));
  TRY(auto svc, dramaService(app));
  TRY(auto doc, drama::Analyze(drama::stepDeps(svc), app.ctx, seriesID, generate));
  return store::toJson(doc);
}

Result<Json> GenerateDramaVideo(App& app, std::string videoID, std::int64_t revision, std::string kind,
                                std::string segmentID, std::string instruction) {
  TRY(auto generate, textGenerator(app));
  TRY(auto svc, dramaService(app));
  TRY(auto video, drama::GenerateVideo(drama::stepDeps(svc), app.ctx, videoID, revision, kind, segmentID,
                                       instruction, generate));
  return store::toJson(video);
}

Result<Json> SuggestDramaCharacters(App& app, std::string seriesID, std::string episodeID) {
  TRY(auto generate, visionGenerator(app));
  TRY(auto svc, dramaService(app));
  TRY(auto portraits, drama::SuggestCharacters(drama::stepDeps(svc), app.ctx, seriesID, episodeID, generate));
  return listJson(portraits);
}

Result<Json> ApplyDramaRisks(App& app, std::string videoID, std::int64_t revision, std::vector<std::string> ids) {
  TRY(auto svc, dramaService(app));
  TRY(auto video, drama::ApplyRisks(drama::stepDeps(svc), videoID, revision, ids));
  return store::toJson(video);
}

Result<Json> ExtractDramaFrames(App& app, std::string seriesID, std::string episodeID) {
  TRY(auto svc, dramaService(app));
  TRY(auto frames, drama::ExtractFrames(drama::stepDeps(svc), app.ctx, seriesID, episodeID));
  return listJson(frames);
}

Result<CharacterImageResult> AddDramaFrameCharacter(App& app, std::string seriesID, std::string frameID,
                                                    std::string name, std::string description, drama::Crop crop) {
  TRY(auto svc, dramaService(app));
  TRY(std::string path, drama::CropFrame(drama::stepDeps(svc), seriesID, frameID, crop));
  auto result = importCharacterImage(app, seriesID, name, description, path);
  std::error_code ec;
  fs::remove(path, ec);
  return result;
}

// The fields the page sends (the name, and the description when changed),
// put onto the character as stored at the moment of the write; oldName is
// the name the page read. Carrying `from` (each field the page changed, as it
// read it), only those fields are taken, each put onto the character as
// stored then and refused where another tab stored it otherwise since.
Status UpdateDramaCharacter(App& app, Json character, std::string oldName) {
  TRY(auto svc, dramaService(app));
  TRY(auto given, store::characterFromJson(character));
  const auto from = character.find("from");
  if (from == character.end() || !from->is_object()) {
    if (utf8::trimSpace(oldName).empty()) return fail("原人物名称无效");
    return drama::UpdateCharacter(drama::stepDeps(svc), given.ProjectID, given.ID, oldName,
                                  [&](const store::Character& stored) { return store::characterFromJson(character, stored); });
  }
  return drama::UpdateCharacter(drama::stepDeps(svc), given.ProjectID, given.ID, "",
                                [&](const store::Character& stored) -> Result<store::Character> {
                                  const Json was = store::toJson(stored);
                                  Json merged = was;
                                  std::vector<std::string> gone;
                                  for (const char* k : {"name", "description"}) {
                                    if (!from->contains(k) || !character.contains(k)) continue;
                                    TRY(Json v, store::putChange(was[k], (*from)[k], character[k], gone));
                                    merged[k] = std::move(v);
                                  }
                                  return store::characterFromJson(merged, stored);
                                });
}

// ---- the steps the page runs as loops of calls ----

// 识别人物 runs on the page, episode by episode (frames, the model, the
// characters): the series names it for the whole loop, so that every tab
// and a reload see it between the model's calls. The page renews the lease
// while it runs; one that is gone lets it lapse.
constexpr std::string_view kPageLoopSteps[] = {"portraits"};

Result<std::string> BeginDramaSeriesStep(App& app, std::string seriesID, std::string step) {
  TRY(auto svc, dramaService(app));
  if (std::find(std::begin(kPageLoopSteps), std::end(kPageLoopSteps), step) == std::end(kPageLoopSteps))
    return fail("步骤无效");
  TRY_STATUS(svc->Repo->GetSeries(seriesID));
  return drama::takeStepLease(svc->aiStep, seriesID, step);
}

Status RenewDramaSeriesStep(App& app, std::string token) {
  TRY(auto svc, dramaService(app));
  return drama::renewStepLease(svc->aiStep, token);
}

Status EndDramaSeriesStep(App& app, std::string token) {
  TRY(auto svc, dramaService(app));
  drama::endStepLease(svc->aiStep, token);
  return {};
}

// ---- the clip window of a segment ----

// "browser-profile" under the configured storage root (./user_data without
// one), absolute, made owner-only when missing.
Result<fs::path> browserProfileDir(App& app) {
  auto cfg = app.currentCfg();
  std::string root = cfg && !cfg->StoragePath.empty() ? cfg->StoragePath : std::string(config::kDefaultStoragePath);
  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(root) / "browser-profile", ec);
  if (ec) return fail(format("无法确定浏览器数据目录：%s", ec.message()));
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return fail(format("无法创建浏览器数据目录：%s", ec.message()));
    ::chmod(dir.c_str(), 0700);
  }
  return dir;
}

// What the window does with a finished download: the file becomes the
// segment's clip while the segment still carries the clip it had when the
// window opened; the project keeps its own copy, so the download goes.
Status importDownload(App& app, const std::string& videoID, const std::string& segmentID,
                      const std::string& expectedClip, const std::string& path) {
  TRY(auto svc, dramaService(app));
  TRY_STATUS(svc->ImportDownloadedSegment(app.ctx, videoID, segmentID, path, expectedClip));
  std::error_code ec;
  fs::remove(path, ec);
  return {};
}

Result<DramaBrowserState> OpenDramaBrowser(App& app, std::string videoID, std::string segmentID) {
  TRY(auto svc, dramaService(app));
  TRY(auto video, svc->Repo->GetVideo(videoID));
  int position = 0;
  std::string clip;
  for (size_t i = 0; i < video.Segments.size(); ++i)
    if (video.Segments[i].ID == segmentID) {
      position = static_cast<int>(i) + 1;
      clip = video.Segments[i].VideoAssetID;
    }
  if (position == 0) return fail(std::string(drama::MsgSegmentNotFound));
  TRY(fs::path projectDir, svc->Work->ProjectDir(videoID));
  TRY(fs::path profile, browserProfileDir(app));

  SiteWindowSettings s;
  s.title = format("TavioAI · %s · 第 %d 段 · 豆包", video.Title, position);
  s.profile = profile;
  s.downloadDir = projectDir / "assets";
  s.downloadFolder = [work = svc->Work, videoID]() -> Result<fs::path> {
    TRY(fs::path dir, work->ProjectDir(videoID));
    return dir / "assets";
  };
  s.zoom = doubaoBrowserZoom(app);
  s.status = kBrowserStarting;
  s.startURL = doubaoChatURL();
  s.onDownload = [&app, videoID, segmentID, clip](const std::string& path) {
    return importDownload(app, videoID, segmentID, clip, path);
  };
  TRY(std::string status, openDoubaoBrowser(app, videoID + "/" + segmentID, std::move(s)));
  return DramaBrowserState{true, status};
}

Status OpenDramaSegmentFolder(App& app, std::string videoID) {
  TRY(auto svc, dramaService(app));
  TRY_STATUS(svc->Repo->GetVideo(videoID));
  TRY(fs::path dir, svc->Work->ProjectDir(videoID));
  return openFolder(app, dir / "assets");
}

Result<Json> ImportDroppedDramaSegment(App& app, std::string videoID, std::string segmentID, std::string path,
                                       std::int64_t revision) {
  TRY_STATUS(workspace::CheckImportPath(path));
  TRY(auto svc, dramaService(app));
  TRY(auto video, svc->ImportSegment(app.ctx, videoID, segmentID, path, revision));
  return store::toJson(video);
}

// ---- the series transcription, as the speech methods drive it ----

class ServiceTranscription final : public DramaTranscription {
 public:
  explicit ServiceTranscription(std::shared_ptr<drama::Service> svc) : svc_(std::move(svc)) {}
  bool ASRRunning() override { return drama::ASRRunning(drama::asrSlot(svc_)); }
  Status Series(const std::string& id) override {
    TRY_STATUS(svc_->Repo->GetSeries(id));
    return {};
  }
  Status StartLocalASR(const Context& ctx, const std::string& id,
                       std::shared_ptr<aiclient::LocalSpeechRecognizer> recognizer) override {
    return drama::StartLocalASR(drama::asrSlot(svc_), drama::asrDeps(*svc_), ctx, id, std::move(recognizer));
  }
  Status PauseASR(const std::string& id) override { return drama::PauseASR(drama::asrSlot(svc_), id); }

 private:
  std::shared_ptr<drama::Service> svc_;
};

}  // namespace

TAVIO_BIND(AnalyzeDramaSeries);
TAVIO_BIND(GenerateDramaVideo);
TAVIO_BIND(SuggestDramaCharacters);
TAVIO_BIND(ApplyDramaRisks);
TAVIO_BIND(ExtractDramaFrames);
TAVIO_BIND(AddDramaFrameCharacter);
TAVIO_BIND(UpdateDramaCharacter);
TAVIO_BIND(BeginDramaSeriesStep);
TAVIO_BIND(RenewDramaSeriesStep);
TAVIO_BIND(EndDramaSeriesStep);
TAVIO_BIND(OpenDramaBrowser);
TAVIO_BIND(OpenDramaSegmentFolder);
TAVIO_BIND(ImportDroppedDramaSegment);

TAVIO_STARTUP_STEP(Workspace, [](App& app) -> Status {
  setDramaTranscription(app, [](App& a) -> Result<std::shared_ptr<DramaTranscription>> {
    TRY(auto svc, dramaService(a));
    return std::make_shared<ServiceTranscription>(std::move(svc));
  });
  return {};
});

}  // namespace tavio::app
