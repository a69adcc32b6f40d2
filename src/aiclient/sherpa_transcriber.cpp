/*
 * Turns the speech of a media file into timed cues with a local recogniser program. Transcribe
 * checks the installation and the models, probes the file, and then cuts the sound into chunks
 * inside a private working folder. For each chunk, decode runs the recogniser and
 * parseSherpaSegments turns its lines into cues shifted to the time of the whole file. Chunks are
 * handled strictly one after another, because they share one WAV file. sweepSpeechWorkFolders
 * removes working folders left by ended runs and tells them from live ones by the lock on their
 * owner file.
 */
#include "aiclient/sherpa_transcriber.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "apiclient/cloud.h"
#include "core/fault.h"
#include "core/files.h"
#include "core/format.h"
#include "core/remove_tree.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/utf8.h"
#include "platform/folders.h"

namespace tavio::aiclient {

namespace fs = std::filesystem;

namespace {

// stat follows links, so a link to a regular file passes. With nonEmpty set, a file of zero bytes
// is refused.
bool isRegular(const fs::path& p, bool nonEmpty) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (!nonEmpty || st.st_size > 0);
}

bool existsNotDir(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Removes a folder with everything in it when it goes out of scope.
struct RemoveTree {
  fs::path p;
  ~RemoveTree() {
    std::error_code ec;
    // The overload with an error code lets a failed removal pass quietly instead of throwing from
    // a destructor.
    if (!p.empty()) fs::remove_all(p, ec);
  }
};

constexpr const char* kOwnerFile = "owner";

// A lock on the "owner" file of a working folder, held from its making to
// its removal; not inherited by the child processes.
class OwnerLock {
 public:
  explicit OwnerLock(const fs::path& folder)
      : fd_(::open((folder / kOwnerFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)) {
    // The lock belongs to the open file description and ends when the last descriptor for it is
    // closed. A child process that inherited it would keep the folder looking owned, hence
    // O_CLOEXEC. If the file cannot be opened, the run goes on without a lock.
    if (fd_ >= 0) (void)::flock(fd_, LOCK_EX);
  }
  ~OwnerLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  OwnerLock(const OwnerLock&) = delete;
  OwnerLock& operator=(const OwnerLock&) = delete;

 private:
  int fd_;
};

// "<digits>.<digits>" at line[i...]; advances i.
bool number(std::string_view line, size_t& i, std::string_view& out) {
  size_t s = i;
  auto digits = [&] {
    size_t d = i;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    return i > d;
  };
  // Digits are required on both sides of the dot: "0.300" passes, "12" and "12." do not. After a
  // failure i may have moved, so the caller must give up the line.
  if (!digits() || i >= line.size() || line[i] != '.') return false;
  ++i;
  if (!digits()) return false;
  out = line.substr(s, i - s);
  return true;
}

bool literal(std::string_view line, size_t& i, std::string_view lit) {
  if (line.substr(i, lit.size()) != lit) return false;
  i += lit.size();
  return true;
}

// The whole line in the form "<start> -- <end>: <text>".
bool resultLine(std::string_view line, std::string_view& start, std::string_view& end, std::string_view& text) {
  // "0.300 -- 2.150: 你好" gives start "0.300", end "2.150" and text "你好". The text may be empty,
  // but the colon and the space after it are required.
  size_t i = 0;
  if (!number(line, i, start) || !literal(line, i, " -- ") || !number(line, i, end) || !literal(line, i, ": "))
    return false;
  text = line.substr(i);
  return true;
}

// Text without the recogniser's "<|...|>" tags.
std::string stripTags(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s.substr(i, 2) == "<|") {
      size_t close = s.find("|>", i + 2);
      size_t bar = s.find('|', i + 2);
      // A tag needs at least one character and no bar inside. "<|zh|>你好" becomes "你好", while
      // "<||>" and "<|a|b|>" are kept as text.
      if (close != std::string_view::npos && close > i + 2 && bar == close) {
        i = close + 2;
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

// Splits into lines at LF (a CR before it is dropped with the trimming).
template <class F>
void forEachLine(std::string_view s, F&& f) {
  // The callback returns false to stop early. "a\n\nb" gives "a", an empty line and "b"; a final
  // LF adds no further line, and empty input makes no call.
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) nl = s.size();
    if (!f(s.substr(pos, nl - pos))) return;
    pos = nl + 1;
  }
}

std::string ownProgramFolder() {
  std::error_code ec;
  // The link names the running program's own file, so the result does not depend on the current
  // folder. On failure the empty string makes the caller skip this place.
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : exe.parent_path().string();
}

}  // namespace

Json toJson(const ASRCue& c) {
  Json j = json::object();
  j["start_seconds"] = c.StartSeconds;
  j["end_seconds"] = c.EndSeconds;
  j["text"] = c.Text;
  return j;
}

Json toJson(const LocalASRResult& r) {
  Json cues = json::array();
  for (const auto& c : r.Cues) cues.push_back(toJson(c));
  Json j = json::object();
  j["cues"] = std::move(cues);
  j["language"] = r.Language;
  j["device"] = r.Device;
  j["compute_type"] = r.ComputeType;
  j["duration_seconds"] = r.DurationSeconds;
  j["warning"] = r.Warning;
  return j;
}

std::string SherpaExecutable() {
  // A value set in the environment wins and is not tested here; Check later refuses it if it is
  // not a non-empty regular file.
  if (const char* v = std::getenv("TAVIO_SHERPA_EXECUTABLE"); v && *v) return v;
  if (auto dir = ownProgramFolder(); !dir.empty()) {
    fs::path p = fs::path(dir) / "tools" / "sherpa" / kSherpaProgram;
    if (existsNotDir(p)) return p.string();
  }
  std::error_code ec;
  fs::path dir = fs::current_path(ec);
  if (ec) return {};
  // Looks in the current folder and in up to five folders above it, and ends early at the root.
  for (int i = 0; i < 6; ++i) {
    fs::path p = dir / ".tools" / "sherpa-onnx" / "runtime" / kSherpaProgram;
    if (existsNotDir(p)) return p.string();
    if (dir == dir.root_path() || !dir.has_parent_path()) break;
    dir = dir.parent_path();
  }
  return {};
}

// Half the processors, held between 1 and 4: one processor gives 1 thread, 6 give 3 and 16 give 4.
int sherpaThreads(int numCPU) { return std::clamp(numCPU / 2, 1, 4); }

// The token list and the model are named without a folder, so the recogniser must run with the
// model folder as its current folder. vadPath and wavPath are read relative to it as well.
std::vector<std::string> sherpaArguments(const std::string& vadPath, const std::string& wavPath, int threads) {
  return {
      "--tokens=tokens.txt",
      "--sense-voice-model=model.int8.onnx",
      "--sense-voice-language=zh",
      "--sense-voice-use-itn=1",
      "--silero-vad-model=" + vadPath,
      "--silero-vad-min-silence-duration=0.3",
      "--silero-vad-min-speech-duration=0.15",
      "--silero-vad-max-speech-duration=20",
      "--num-threads=" + std::to_string(threads),
      "--provider=cpu",
      "--debug=0",
      wavPath,
  };
}

std::string boundedSherpaError(std::string_view stderrText, const Error& err) {
  std::string_view t = utf8::trimSpace(stderrText);
  // A program that wrote nothing to its error output is described by the run error instead.
  // Otherwise the end of the text is kept.
  if (t.empty()) return err.message();
  return std::string(utf8::tailBytes(t, kSherpaErrorTail));
}

Error sherpaFailure(std::string_view stderrText, const Error& runError) {
  std::string_view said = utf8::trimSpace(stderrText);
  std::string_view first = utf8::trimSpace(said.substr(0, said.find('\n')));
  // The recogniser's own sentence is short, in Chinese and whole.
  bool sentence = !first.empty() && first.size() <= kSherpaSentenceBytes && utf8::valid(first) &&
                  std::any_of(first.begin(), first.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  // The log gets the longer tail of the error output, while the returned error carries only the
  // short sentence or a fixed explanation.
  apiclient::logLine(format("本地语音识别失败：%s", boundedSherpaError(said, runError)));
  return Error(format("本地语音识别失败：%s", sentence ? first : std::string_view(kSherpaUnexplained)))
      .withCause(runError);
}

std::string sherpaResultLines(std::string_view out, std::string_view err) {
  // Any visible text on standard output is used as it is. Only when that is blank are the result
  // lines picked from the error output, where other messages may stand between them.
  if (!utf8::trimSpace(out).empty()) return std::string(out);
  std::string picked;
  forEachLine(err, [&](std::string_view line) {
    std::string_view a, b, text;
    std::string_view t = utf8::trimSpace(line);
    if (resultLine(t, a, b, text)) {
      picked.append(t);
      picked.push_back('\n');
    }
    return true;
  });
  // When neither stream has a result, the blank output goes on to the parser, which makes no cues
  // of it; a silent chunk is therefore no error.
  return picked.empty() ? std::string(out) : picked;
}

Result<std::vector<ASRCue>> parseSherpaSegments(std::string_view output, double offset, double chunkLength) {
  if (output.size() > kMaxSherpaOutput) return fail("语音识别结果过大");
  std::vector<ASRCue> cues;
  double previous = -1;
  std::optional<Error> err;
  forEachLine(output, [&](std::string_view raw) {
    if (raw.size() > kMaxSherpaLine) {
      err = Error("无法读取语音识别结果");
      return false;
    }
    std::string_view line = utf8::trimSpace(raw);
    if (line.empty()) return true;
    std::string_view a, b, rest;
    if (!resultLine(line, a, b, rest)) {
      err = Error("语音识别返回的台词格式无效");
      return false;
    }
    char* endp = nullptr;
    std::string as(a), bs(b);
    double start = std::strtod(as.c_str(), &endp);
    // strtod must use up the whole number, otherwise the time counts as invalid.
    bool okStart = endp == as.c_str() + as.size();
    double end = std::strtod(bs.c_str(), &endp);
    bool okEnd = endp == bs.c_str() + bs.size();
    // Starts may repeat but not go back, and each segment needs a positive length. An end may pass
    // the chunk by 0.6 s, because the audio carries half a second of added silence.
    if (!okStart || !okEnd || start < 0 || start < previous || !(start < end) || end > chunkLength + 0.6) {
      err = Error("语音识别返回的台词时间戳无效");
      return false;
    }
    std::string text = utf8::trim(stripTags(rest));
    // With offset 60 and chunkLength 30, "1.500 -- 30.400" becomes a cue from 61.5 to 90. A
    // segment from 30.1 to 30.5 lies wholly in the added silence and is dropped, as is one whose
    // text is empty without its tags.
    double clippedEnd = std::min(end, chunkLength);
    if (!text.empty() && start < clippedEnd) cues.push_back({offset + start, offset + clippedEnd, std::move(text)});
    previous = start;
    return true;
  });
  // One bad line rejects the whole chunk; the cues gathered before it are not returned.
  if (err) return fail(*err);
  return cues;
}

bool sherpaNodeFound() { return !proc::lookPath("node").empty(); }

Status SherpaTranscriber::Check(const Context& ctx) {
  if (Executable.empty()) return fail("语音运行库缺失，请重新安装TavioAI");
  if (!isRegular(Executable, true) || !isRegular(fs::path(Executable).parent_path() / kSherpaVadModel, true))
    return fail("语音运行库不完整，请重新安装TavioAI");
  if (!sherpaNodeFound()) return fail(kSherpaNoNode);
  if (!Models) return fail("请先下载语音模型");
  // Comes last because it hashes the complete model files and waits for a running download.
  // Success also means Models is set, which Transcribe and decode rely on.
  return Models->Verify(ctx);
}

// Returns the number of folders removed. A folder that cannot be opened or read is skipped, and a
// missing root gives 0.
int sweepSpeechWorkFolders(const fs::path& tempRoot, std::chrono::system_clock::time_point before) {
  constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  // Everything is reached from the opened folder without following a link:
  // a "temp" that is a link (to a folder of the user's, say) is left alone.
  const int root = ::open(tempRoot.c_str(), kOpenFolder);
  if (root < 0) {
    struct stat st;
    if (::lstat(tempRoot.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      apiclient::logLine(format("语音识别临时目录是一个链接，启动时未清理：%s", tempRoot.string()));
    return 0;
  }
  const auto limit = std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count();
  int removed = 0;
  auto entries = files::listFolder(root);
  if (!entries) {
    ::close(root);
    return 0;
  }
  for (const auto& e : *entries) {
    // Only a real folder of the program's making: a link, a file or another
    // user's folder stays whatever its name.
    if (!e.name.starts_with("speech-") || !S_ISDIR(e.st.st_mode) || e.st.st_uid != ::geteuid()) continue;
    const int folder = ::openat(root, e.name.c_str(), kOpenFolder);
    if (folder < 0) continue;
    struct stat opened;
    bool leftover = false;
    // The folder just opened must be the one that was listed; if the name has come to mean another
    // folder in between, it is left alone.
    if (::fstat(folder, &opened) == 0 && opened.st_dev == e.st.st_dev && opened.st_ino == e.st.st_ino) {
      const int fd = ::openat(folder, kOwnerFile, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
      if (fd >= 0) {
        // Taken only when the run that made it has ended; kept while
        // removing, so that no run can take the folder back in between.
        leftover = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (leftover && files::removeTreeAt(root, e.name)) ++removed;
        ::close(fd);
      } else if (errno == ENOENT) {
        // No owner file: the run may have ended before making it, or may be about to make it. Only
        // a folder last changed before the given time counts as left over.
        leftover = opened.st_mtime < limit;
        if (leftover && files::removeTreeAt(root, e.name)) ++removed;
      }
    }
    ::close(folder);
  }
  ::close(root);
  return removed;
}

Result<LocalASRResult> SherpaTranscriber::Transcribe(const Context& ctx, const std::string& path) {
  LocalASRResult result;
  TRY_STATUS(Check(ctx));
  std::shared_ptr<media::Manager> m = Media;
  if (!m) {
    auto created = media::Manager::New(Runner);
    if (created.missing) return fail(*created.missing);
    m = created.manager;
  }
  TRY(media::ProbeSummaryResult probe, m->ProbeSummary(ctx, path));
  result.DurationSeconds = probe.DurationSeconds;
  // The limits are tested before any audio is cut. The duration also sets the number of chunks, so
  // it must be positive and bounded.
  if (probe.DurationSeconds <= 0 || probe.DurationSeconds > kMaxTranscribeSeconds)
    return fail("视频时长须大于 0 且不超过 5 小时");
  // A file without sound is a success with its duration and no cues, and does not need the FFmpeg
  // check below.
  if (!probe.HasAudio) return result;
  media::ToolStatus tools = m->Check(ctx);
  // A cancel or a deadline that ended the check is what ended the work.
  if (ctx.done()) return fail(ctx.errOr());
  if (!tools.Available) return fail(tools.Message);

  fs::path tempRoot = TempDir.empty() ? Models->Dir / "temp" : fs::path(TempDir);
  if (!paths::mkdirAll(tempRoot, 0700)) return fail("无法创建临时音频目录");
  std::string pattern = (tempRoot / "speech-XXXXXX").string();
  // mkdtemp replaces the X letters in place, so pattern holds the real folder name from here on.
  if (!::mkdtemp(pattern.data())) return fail(files::errnoText(errno));
  // Set up directly after the folder is made, so each later return deletes the audio and the model
  // copy with it.
  RemoveTree work{pattern};
  // Held while the run lasts: the start-up sweep leaves an owned folder alone.
  OwnerLock owner(work.p);

  auto vad = files::readFile(fs::path(Executable).parent_path() / kSherpaVadModel);
  if (!vad) return fail("无法读取语音切段模型，请重新安装TavioAI");
  // The copy lies beside the audio, where decode expects it under this fixed name.
  TRY_STATUS(files::writeAtomic(work.p / "vad.onnx", *vad, {0600, false, ".vad-*"}));

  const std::string wav = (work.p / "audio.wav").string();
  media::ExecRunner exec;
  media::Runner& runner = Runner ? *Runner : static_cast<media::Runner&>(exec);
  for (double s = 0; s < probe.DurationSeconds; s += kChunkSeconds) {
    // The last chunk is shortened to what remains: if kChunkSeconds were 30, a file of 70 s would
    // give chunks of 30, 30 and 10 s.
    double len = std::min(kChunkSeconds, probe.DurationSeconds - s);
    // atrim cuts the sound to the chunk, apad adds half a second of silence, and -t limits the
    // output to both together. -y lets each pass overwrite the WAV file of the one before.
    std::vector<std::string> args = {"-v",  "error", "-y", "-ss", format("%.3f", s),     "-i",  path,
                                     "-t",  format("%.3f", len + 0.5), "-vn", "-ac", "1", "-ar", "16000",
                                     "-af", format("atrim=duration=%.3f,apad=pad_dur=0.5", len),
                                     "-c:a", "pcm_s16le", wav};
    auto r = runner.Run(ctx, tools.FFmpegPath, args);
    if (ctx.done()) return fail(ctx.errOr());
    if (!r.status) return fail(Error(format("提取识别音频失败：%s", boundedSherpaError(r.err, r.status.error())))
                                   .withCause(r.status.error()));
    fault::reach("speech.audio.cut");
    // The chunk's start goes along as the offset, so its cues are already in the time of the whole
    // file and can be appended as they are.
    TRY(std::vector<ASRCue> cues, decode(ctx, wav, s, len));
    for (auto& c : cues) result.Cues.push_back(std::move(c));
  }
  return result;
}

Result<std::vector<ASRCue>> SherpaTranscriber::decode(const Context& ctx, const std::string& wavPath, double offset,
                                                      double chunkLength) {
  if (ctx.done()) return fail(ctx.errOr());
  std::error_code ec;
  fs::path modelDir = fs::absolute(Models->Dir, ec).lexically_normal();
  fs::path wav = fs::absolute(wavPath, ec).lexically_normal();
  fs::path rel = wav.lexically_relative(modelDir);
  // No relative path exists when the two paths have no common root, and the arguments could not be
  // built then.
  if (ec || rel.empty()) return fail(format("无法得到 %s 相对于模型目录的路径", wavPath));
  // Audio at temp/speech-ab12cd/audio.wav below the model folder gives
  // temp/speech-ab12cd/vad.onnx.
  fs::path vadRel = rel.parent_path() / "vad.onnx";
  std::vector<std::string> args =
      sherpaArguments(vadRel.string(), rel.string(), sherpaThreads(platform::cpuCount()));
  media::RunOutput r;
  if (Runner) {
    r = Runner->Run(ctx, Executable, args);
  } else {
    proc::Options o;
    o.program = Executable;
    o.args = std::move(args);
    // This current folder is what makes the relative names in the arguments resolve.
    o.cwd = modelDir.string();
    o.maxOutputBytes = kMaxSherpaOutput;
    auto run = proc::run(ctx, o);
    r = {std::move(run.out), std::move(run.err), std::move(run.status)};
  }
  // A cancelled run also ends with a failed status, so the context is asked first and the cancel
  // is not reported as a recognition error.
  if (ctx.done()) return fail(ctx.errOr());
  if (!r.status) {
    // Too much output gets the same message here as from the size test in parseSherpaSegments.
    if (is(r.status.error(), proc::ErrOutputTooLarge)) return fail("语音识别结果过大");
    return fail(sherpaFailure(r.err, r.status.error()));
  }
  return parseSherpaSegments(sherpaResultLines(r.out, r.err), offset, chunkLength);
}

}  // namespace tavio::aiclient
