// The speech settings and drama transcription methods: the state of the
// recogniser and its model, the model download, and the start and pause of a
// series' transcription.
#include "app/speech/speech_methods.h"

#include <sys/stat.h>

#include <cstdlib>
#include <mutex>
#include <optional>

#include "app/lifecycle.h"
#include "app/methods.h"
#include "config/config.h"
#include "core/paths.h"
#include "drama/ai_service.h"

namespace tavio::app {

namespace {

// One slot per application, kept through app.state. The mutex is needed because
// setDramaTranscription may replace the function while a bound method reads it.
struct DramaSource {
  std::mutex mu;
  DramaTranscriptionSource source;
};

// The function is copied under the lock and called after the lock is released, so a source that
// takes long, or that itself calls setDramaTranscription, cannot block or deadlock on mu. It is
// asked again on every call, so its answer is not cached here.
Result<std::shared_ptr<DramaTranscription>> dramaTranscription(App& app) {
  auto& slot = app.state<DramaSource>();
  DramaTranscriptionSource source;
  {
    std::lock_guard lk(slot.mu);
    source = slot.source;
  }
  if (!source) return fail(std::string(kDramaNotReady));
  return source(app);
}

// stat follows links, so a link to a regular file counts, while a folder, a dangling link or an
// empty path gives false.
bool isRegularFile(const std::filesystem::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

struct SpeechSettings {
  std::string ModelPath;
  std::string Device = "cpu";
  std::string Engine = "sherpa-onnx / SenseVoice INT8";
  bool Configured = false;
  bool RuntimeAvailable = false;
  std::string Message;
  aiclient::SpeechModelDownload Download;
};

Json toJson(const SpeechSettings& s) {
  Json j = json::object();
  j["model_path"] = s.ModelPath;
  j["device"] = s.Device;
  j["engine"] = s.Engine;
  j["configured"] = s.Configured;
  j["runtime_available"] = s.RuntimeAvailable;
  j["message"] = s.Message;
  j["download"] = aiclient::toJson(s.Download);
  return j;
}

struct SpeechSettingsInput {
  std::string ModelPath;
};

Status fromJson(const Json& j, SpeechSettingsInput& in) {
  json::Fields f(j, json::Mode::Lenient, false);
  return f.get("model_path", in.ModelPath);
}

// Builds a fresh snapshot on each call from the model set's download state and the files found on
// disk. RuntimeAvailable covers the program, Configured adds the model, and Message names the
// first obstacle met in the order of the branches below.
Result<SpeechSettings> GetSpeechSettings(App& app) {
  auto models = localSpeechModels(app);
  SpeechSettings s;
  s.Download = models->Status();
  s.ModelPath = models->Dir.string();
  std::string exe = aiclient::SherpaExecutable();
  // The detector model is looked for in the executable's own folder, so an executable without that
  // file beside it counts as not installed.
  const bool installed = !exe.empty() && isRegularFile(exe) &&
                         isRegularFile(std::filesystem::path(exe).parent_path() / aiclient::kSherpaVadModel);
  s.RuntimeAvailable = installed && aiclient::sherpaNodeFound();
  // A running or failed download keeps this false even when Available() is true.
  // startDramaTranscription relies on it as its last check before the worker starts.
  s.Configured = s.RuntimeAvailable && models->Available() && !s.Download.Running && s.Download.State != "failed";
  // The order matters because several conditions can hold at once. With the runtime present and a
  // failed download, the download's own message is shown rather than the general hint that a model
  // must be fetched.
  if (!installed) {
    s.Message = "语音运行库缺失或不完整，请重新安装TavioAI";
  } else if (!s.RuntimeAvailable) {
    s.Message = aiclient::kSherpaNoNode;
  } else if (s.Download.Running || s.Download.State == "failed") {
    s.Message = s.Download.Message;
  } else if (s.Configured) {
    s.Message = "本地语音模型已下载；识别前自动校验，之后无需联网";
  } else {
    s.Message = "首次识别需要下载约 229 MiB 语音模型，下载后可离线使用";
  }
  return s;
}

// Nothing is stored. An empty path or the folder already in use is accepted, both sides being
// cleaned before they are compared, and any other path is refused. The result is then that of the
// recogniser's own check.
Status SaveSpeechSettings(App& app, SpeechSettingsInput input) {
  auto models = localSpeechModels(app);
  if (!input.ModelPath.empty() && paths::clean(input.ModelPath) != paths::clean(models->Dir.string()))
    return fail("语音模型由程序自动管理，无需填写目录");
  return sherpaRecognizer(app)->Check(app.ctx);
}

// Only a missing runtime refuses the download; a missing model is the normal case here. The
// message is compared with kSherpaNoNode to tell a missing Node from an incomplete installation.
Status DownloadSpeechModel(App& app) {
  TRY(SpeechSettings s, GetSpeechSettings(app));
  if (!s.RuntimeAvailable)
    return fail(s.Message == aiclient::kSherpaNoNode ? s.Message : "语音运行库缺失，请重新安装TavioAI");
  return localSpeechModels(app)->Start(app.ctx);
}

Status CancelSpeechModelDownload(App& app) {
  localSpeechModels(app)->Cancel();
  return {};
}

// storageMu is held until StartLocalASR returns, so a storage migration, which takes the same
// lock, cannot change the root between these checks and the start. The series is checked before
// the model, so a bad id is reported as such.
Status startDramaTranscription(App& app, const std::string& id) {
  std::lock_guard storage(app.storageMu);
  TRY(std::shared_ptr<DramaTranscription> drama, dramaTranscription(app));
  TRY_STATUS(drama->Series(id));
  // Tested before Configured, which is also false during a download; otherwise the user would be
  // told to download a model that is already on its way.
  if (localSpeechModels(app)->Status().Running) return fail("语音模型正在下载，请等待下载完成");
  TRY(SpeechSettings s, GetSpeechSettings(app));
  if (!s.Configured) return fail("语音模型尚未就绪，请打开语音识别配置下载模型");
  return drama->StartLocalASR(app.ctx, id, sherpaRecognizer(app));
}

Status StartDramaTranscription(App& app, std::string id) { return startDramaTranscription(app, id); }
Status RestartFailedDramaTranscription(App& app, std::string id) { return startDramaTranscription(app, id); }

// Does not take storageMu, so a pause need not wait for a start or a migration that holds it.
Status PauseDramaTranscription(App& app, std::string id) {
  TRY(std::shared_ptr<DramaTranscription> drama, dramaTranscription(app));
  return drama->PauseASR(id);
}

// At shutdown (after the application context was cancelled) a running series
// transcription is paused and awaited. Only a drama service that exists can be
// recognising; none is built (with its recovery statements) while closing.
void pauseRecognition(App& app) {
  // The pointer is copied and dramaMu released before the wait below, so other code needing that
  // lock can go on while the worker ends. The copy keeps the service alive meanwhile.
  std::shared_ptr<drama::Service> svc;
  {
    std::lock_guard lk(app.dramaMu);
    svc = app.drama;
  }
  if (!svc) return;
  drama::ASRSlot asr = drama::asrSlot(svc);
  if (drama::ASRRunning(asr)) (void)drama::PauseASR(asr, "");
}

}  // namespace

void setDramaTranscription(App& app, DramaTranscriptionSource source) {
  auto& slot = app.state<DramaSource>();
  std::lock_guard lk(slot.mu);
  slot.source = std::move(source);
}

// A variable that is set but empty counts as unset, so the configuration folder is used.
std::filesystem::path speechModelDir() {
  if (const char* v = std::getenv("TAVIO_SPEECH_MODEL_DIR"); v && *v) return v;
  return config::ConfigDir() / aiclient::kSpeechModelSubdir;
}

namespace {
// An unset optional means the default table; an empty list that was set explicitly is used as it
// is.
std::mutex gModelFilesMu;
std::optional<std::vector<aiclient::sherpaModelFile>> gModelFiles;
}  // namespace

void setSpeechModelFiles(std::vector<aiclient::sherpaModelFile> files) {
  std::lock_guard lk(gModelFilesMu);
  gModelFiles = std::move(files);
}

// speechMu is held through the construction so that two first callers cannot build two sets.
// Folder and file table are fixed at that moment: a later setSpeechModelFiles does not reach the
// existing set. The locks are taken in the order speechMu, then gModelFilesMu.
std::shared_ptr<aiclient::SherpaModels> localSpeechModels(App& app) {
  std::lock_guard lk(app.speechMu);
  if (!app.speechModels) {
    std::vector<aiclient::sherpaModelFile> files;
    {
      std::lock_guard fl(gModelFilesMu);
      files = gModelFiles ? *gModelFiles : aiclient::defaultSherpaModelFiles();
    }
    app.speechModels = aiclient::SherpaModels::NewSherpaModels(speechModelDir(), std::move(files));
  }
  return app.speechModels;
}

// The executable is looked up for each recogniser, while the model set is shared. Media is
// whatever app.media holds at the call, so the media start-up step has to come first.
std::shared_ptr<aiclient::SherpaTranscriber> sherpaRecognizer(App& app) {
  auto t = std::make_shared<aiclient::SherpaTranscriber>();
  t->Executable = aiclient::SherpaExecutable();
  t->Models = localSpeechModels(app);
  t->Media = app.media;
  return t;
}

TAVIO_BIND(GetSpeechSettings);
TAVIO_BIND(SaveSpeechSettings);
TAVIO_BIND(DownloadSpeechModel);
TAVIO_BIND(CancelSpeechModelDownload);
TAVIO_BIND(StartDramaTranscription);
TAVIO_BIND(RestartFailedDramaTranscription);
TAVIO_BIND(PauseDramaTranscription);
TAVIO_SHUTDOWN_STEP(PauseRecognition, pauseRecognition);

}  // namespace tavio::app
