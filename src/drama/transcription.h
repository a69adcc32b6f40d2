// The one local transcription worker of the program: a run walks a series'
// episodes in order, recognises each unfinished one with the local speech
// recogniser and records the transcript, the episode's recognition row, the
// series' status and its event log. At most one run exists at any time, for
// one series.
//
//   LocalASRWorker asr(service.mu);           // guarded by the service mutex
//   TRY_STATUS(asr.StartLocalASR(deps, app.ctx, seriesID, recognizer));
//   ...
//   TRY_STATUS(asr.PauseASR(seriesID));       // returns once the worker ended
#pragma once

#include <chrono>
#include <condition_variable>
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

class LocalASRWorker {
 public:
  // `mu` is the drama service's mutex: it guards the worker's fields and
  // serialises the start with the service's other changes.
  explicit LocalASRWorker(std::mutex& mu) : mu_(mu) {}
  // Pauses a running worker and waits for it.
  ~LocalASRWorker();
  LocalASRWorker(const LocalASRWorker&) = delete;
  LocalASRWorker& operator=(const LocalASRWorker&) = delete;

  // True while a worker exists (for any series). Takes the mutex.
  bool ASRRunning();
  // Queues the series' unfinished episodes and starts the worker on a thread
  // of its own; returns at once. The run's context is a child of ctx.
  Status StartLocalASR(const ASRDeps& deps, const Context& ctx, const std::string& seriesID,
                       std::shared_ptr<aiclient::LocalSpeechRecognizer> recognizer);
  // Stops the worker (of that series; of any for an empty id) and returns
  // once it has completely finished. Never holds the mutex while waiting.
  Status PauseASR(const std::string& seriesID);

  // The series being transcribed, empty when none. Call with the mutex held.
  const std::string& seriesLocked() const { return asrSeries_; }

 private:
  struct Done {
    std::mutex mu;
    std::condition_variable cv;
    bool closed = false;
    void close();
    void wait();
  };

  std::mutex& mu_;
  std::optional<Context> asrCancel_;  // the run's context; set exactly while a worker exists
  std::shared_ptr<Done> asrDone_;
  std::string asrSeries_;
};

// The run and the episode step (the worker's body; exposed for tests).
void runLocalASR(const ASRDeps& deps, const Context& ctx, const std::string& seriesID,
                 aiclient::LocalSpeechRecognizer& recognizer);
Status recognizeLocalEpisode(const ASRDeps& deps, const Context& ctx, const std::string& seriesID,
                             store::DramaASRTask& row, aiclient::LocalSpeechRecognizer& recognizer,
                             const store::DramaEpisode& episode);

}  // namespace tavio::drama
