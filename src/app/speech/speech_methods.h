// Local speech recognition on the application side: the one set of speech
// model files, a ready recogniser for every feature, and what the speech
// methods need of the drama series service.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "aiclient/sherpa_models.h"
#include "aiclient/sherpa_transcriber.h"
#include "app/app.h"
#include "core/context.h"
#include "core/error.h"

namespace tavio::app {

// The series transcription of the drama service, as the speech methods drive it.
class DramaTranscription {
 public:
  virtual ~DramaTranscription() = default;
  // True while a recognition worker runs for any series.
  virtual bool ASRRunning() = 0;
  // The series' existence (the store's error when it cannot be read).
  virtual Status Series(const std::string& id) = 0;
  // Queues the unfinished episodes and starts the single recognition worker.
  virtual Status StartLocalASR(const Context& ctx, const std::string& id,
                               std::shared_ptr<aiclient::LocalSpeechRecognizer> recognizer) = 0;
  // Cancels the worker of that series (or of any, for an empty id) and waits for it.
  virtual Status PauseASR(const std::string& id) = 0;
};

// How the drama feature hands its service over (the service or its
// not-ready error). Without one the methods answer kDramaNotReady.
using DramaTranscriptionSource = std::function<Result<std::shared_ptr<DramaTranscription>>(App&)>;
void setDramaTranscription(App& app, DramaTranscriptionSource source);
inline constexpr std::string_view kDramaNotReady = "本地创作服务尚未就绪";

// The model folder: TAVIO_SPEECH_MODEL_DIR, else models/sensevoice-int8-2024-07-17
// in the configuration folder.
std::filesystem::path speechModelDir();
// The table of model files that the program's model set is built with
// (the published SenseVoice files unless the test variant replaced it before
// the first use).
void setSpeechModelFiles(std::vector<aiclient::sherpaModelFile> files);
// The one set of model files of the program, built on first use.
std::shared_ptr<aiclient::SherpaModels> localSpeechModels(App& app);
// A new recogniser over the program found now, the model files and the media manager.
std::shared_ptr<aiclient::SherpaTranscriber> sherpaRecognizer(App& app);

}  // namespace tavio::app
