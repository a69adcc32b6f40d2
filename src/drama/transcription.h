// The one local transcription worker of the program: a run walks a series'
// episodes in order, recognises each unfinished one with the local speech
// recogniser and records the transcript, the episode's recognition row, the
// series' status and its event log. At most one run exists at any time, for
// one series.
//
//   TRY_STATUS(StartLocalASR(slot, deps, app.ctx, seriesID, recognizer));
//   ...
//   TRY_STATUS(PauseASR(slot, seriesID));     // returns once the worker ended
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "aiclient/sherpa_transcriber.h"
#include "core/context.h"
#include "core/error.h"
#include "store/drama_repo.h"

namespace tavio::media {
class Manager;
}
namespace tavio::workspace {
class Service;
}

namespace tavio::drama {

inline constexpr const char* kASRAlreadyRunning = "已有剧集正在识别，请等待完成或先暂停";
inline constexpr const char* kASRNoRecognizer = "请先完成本地语音识别配置";
inline constexpr const char* kASRNoEpisodes = "请先导入剧集";
inline constexpr const char* kASRImporting = "剧集正在导入视频，请等待导入完成后再识别台词";
inline constexpr const char* kASRNotThisSeries = "该剧集当前未在识别";
inline constexpr const char* kASRBadDuration = "视频时长须大于 0 且不超过 5 小时";
inline constexpr const char* kASRAssetMissing = "剧集视频素材不存在";
inline constexpr const char* kASRPausedEpisode = "识别已暂停；继续时重新处理本集，已完成集数保留";

// What a run uses of the drama service.
struct ASRDeps {
  std::shared_ptr<store::DramaRepo> Repo;
  std::shared_ptr<workspace::Service> Work;
  std::shared_ptr<media::Manager> Media;
  // The limit of one episode's recognition (nominal 12 h; scaled in tests).
  std::chrono::milliseconds EpisodeLimit = aiclient::kDramaEpisodeTranscriptionLimit;
};

// The worker's fields. They belong to the drama service and are guarded by
// its mutex `mu`, which also serialises the start with the service's other
// changes: `cancel` is set exactly while a worker exists, `done` becomes
// ready once the worker has completely finished (its fields cleared),
// `series` names the series being transcribed. The worker thread keeps
// `owner` (the service) alive until it has finished.
struct ASRSlot {
  std::mutex* mu = nullptr;
  std::function<void()>* cancel = nullptr;
  std::shared_future<void>* done = nullptr;
  std::string* series = nullptr;
  std::shared_ptr<void> owner;
  // True while the series' episodes are being imported (a worker does not start then).
  std::function<bool(const std::string& seriesID)> importing;
};

// True while a worker exists (for any series). Takes the mutex.
bool ASRRunning(const ASRSlot& slot);
// Queues the series' unfinished episodes and starts the worker on a thread
// of its own; returns at once. The run's context is a child of ctx, so
// cancelling ctx pauses the run.
Status StartLocalASR(const ASRSlot& slot, const ASRDeps& deps, const Context& ctx, const std::string& seriesID,
                     std::shared_ptr<aiclient::LocalSpeechRecognizer> recognizer);
// Stops the worker (of that series; of any for an empty id) and returns once
// it has completely finished. Never holds the mutex while waiting.
Status PauseASR(const ASRSlot& slot, const std::string& seriesID);

// The run and the episode step (the worker's body; exposed for tests).
void runLocalASR(const ASRDeps& deps, const Context& ctx, const std::string& seriesID,
                 aiclient::LocalSpeechRecognizer& recognizer);
Status recognizeLocalEpisode(const ASRDeps& deps, const Context& ctx, const std::string& seriesID,
                             store::DramaASRTask& row, aiclient::LocalSpeechRecognizer& recognizer,
                             const store::DramaEpisode& episode);

}  // namespace tavio::drama
