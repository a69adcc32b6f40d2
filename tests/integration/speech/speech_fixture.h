// A recognition runtime for tests: the stand-in recogniser copied into a
// runtime folder with a VAD model file beside it, small model files of the
// test's own with their digests, and an ffmpeg wrapper that logs every
// argument list before running the real ffmpeg.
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

struct SpeechRuntime {
  fs::path base = test::tempDir("speech-rt");
  fs::path runtimeDir = base / "runtime";
  fs::path modelDir = base / "model";
  fs::path ffmpegLog = base / "ffmpeg-calls.log";
  std::string model = "model bytes of the test";
  std::string tokens = "<blk> 0\n你 1\n";
  std::shared_ptr<aiclient::SherpaModels> models;
  std::shared_ptr<media::Manager> manager;

  SpeechRuntime() {
    requireTools();
    fs::create_directories(runtimeDir);
    fs::copy_file(TAVIO_STANDIN_RECOGNIZER, executable());
    test::writeFile(runtimeDir / aiclient::kSherpaVadModel, "vad model");
    test::writeFile(modelDir / "model.int8.onnx", model);
    test::writeFile(modelDir / "tokens.txt", tokens);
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
