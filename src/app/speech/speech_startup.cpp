// At start, the working folders of transcriptions that a kill or a crash
// ended (the cut audio and the detector's model of a run, under "temp" of the
// model folder) are removed; a folder a running transcription owns stays.
#include <chrono>

#include "aiclient/sherpa_transcriber.h"
#include "app/app.h"
#include "app/lifecycle.h"
#include "app/speech/speech_methods.h"

namespace tavio::app {

TAVIO_STARTUP_STEP(Workspace, [](App&) -> Status {
  (void)aiclient::sweepSpeechWorkFolders(speechModelDir() / "temp", std::chrono::system_clock::now());
  return {};
});

}  // namespace tavio::app
