// A recognition runtime for tests, in a runtime folder of its own with a VAD
// model file beside the program: either the installed recogniser (run through
// a script that logs its arguments) with the real Silero VAD and a small model
// of the SenseVoice interface made at test time, or the stand-in recogniser
// with small model files of the test's own, for the faults the real runtime
// cannot be made to show. Both come with the model files' digests and an
// ffmpeg wrapper that logs every argument list before running the real ffmpeg.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "aiclient/sherpa_models.h"
#include "aiclient/sherpa_transcriber.h"
#include "core/crypto.h"
#include "core/process.h"
#include "media/manager.h"
#include "speech_support.h"
#include "test_env.h"

namespace tavio::speechtest {

enum class Recognizer { Installed, StandIn };

struct SpeechRuntime {
  Recognizer kind;
  fs::path base = test::tempDir("speech-rt");
  fs::path runtimeDir = base / "runtime";
  fs::path modelDir = base / "model";
  fs::path ffmpegLog = base / "ffmpeg-calls.log";
  std::string model = "model bytes of the test";
  std::string tokens = "<blk> 0\n你 1\n";
  std::shared_ptr<aiclient::SherpaModels> models;
  std::shared_ptr<media::Manager> manager;

  explicit SpeechRuntime(Recognizer k = Recognizer::Installed) : kind(k) {
    requireTools();
    fs::create_directories(runtimeDir);
    if (kind == Recognizer::Installed) {
      fs::path installed = installedRecognizer();
      if (!fs::exists(installed)) ADD_FAILURE() << installed << " is missing: build the program";
      writeExecutable(executable(), "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\t' \"$a\"; done; echo; } >> '" +
                                        (base / "recognizer-calls.log").string() + "'\nexec '" + installed.string() +
                                        "' \"$@\"\n");
      fs::copy_file(installed.parent_path() / aiclient::kSherpaVadModel, runtimeDir / aiclient::kSherpaVadModel);
      makeTestModel(modelDir);
      model = test::readFile(modelDir / "model.int8.onnx");
      tokens = test::readFile(modelDir / "tokens.txt");
    } else {
#ifdef TAVIO_STANDIN_RECOGNIZER
      fs::copy_file(TAVIO_STANDIN_RECOGNIZER, executable());
#else
      ADD_FAILURE() << "this test is built without the stand-in recogniser";
#endif
      test::writeFile(runtimeDir / aiclient::kSherpaVadModel, "vad model");
      test::writeFile(modelDir / "model.int8.onnx", model);
      test::writeFile(modelDir / "tokens.txt", tokens);
    }
    models = aiclient::SherpaModels::NewSherpaModels(modelDir, table());
    test::writeFile(ffmpegLog, "");
    fs::path wrapper = base / "bin" / "ffmpeg";
    writeExecutable(wrapper, "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo ---; } >> '" +
                                 ffmpegLog.string() + "'\nexec '" + proc::lookPath("ffmpeg") + "' \"$@\"\n");
    manager = media::Manager::NewWithTools(nullptr, wrapper.string(), proc::lookPath("ffprobe"));
  }

  static void requireTools() {
    test::requireTool("ffmpeg");
    test::requireTool("ffprobe");
  }
  std::string executable() const { return (runtimeDir / aiclient::kSherpaProgram).string(); }
  std::vector<aiclient::sherpaModelFile> table() const {
    return {{"model.int8.onnx", "http://127.0.0.1:1/model", crypto::sha256Hex(model),
             static_cast<std::int64_t>(model.size())},
            {"tokens.txt", "http://127.0.0.1:1/tokens", crypto::sha256Hex(tokens),
             static_cast<std::int64_t>(tokens.size())}};
  }
  // A model file of junk bytes, listed with its own digest so that it reaches the runtime.
  void junkModel() {
    model = std::string(64 * 1024, '\x5a');
    test::writeFile(modelDir / "model.int8.onnx", model);
    models = aiclient::SherpaModels::NewSherpaModels(modelDir, table());
  }
  // The recogniser's calls, each as its argument list (either kind).
  fs::path callLog() const {
    return kind == Recognizer::Installed ? base / "recognizer-calls.log" : modelDir / "standin-calls.log";
  }
  // How the stand-in answers (see standin_recognizer.cpp).
  void mode(const std::string& m, const std::string& lines) const {
    test::writeFile(modelDir / "standin-mode", m);
    test::writeFile(modelDir / "standin-lines", lines);
  }
  std::shared_ptr<aiclient::SherpaTranscriber> transcriber() const {
    auto t = std::make_shared<aiclient::SherpaTranscriber>();
    t->Executable = executable();
    t->Models = models;
    t->Media = manager;
    return t;
  }
};

}  // namespace tavio::speechtest
