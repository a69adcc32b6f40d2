/*
 * Finds ffmpeg and ffprobe, runs them through a replaceable runner and turns what they print into
 * probe facts or errors. Both tool paths sit behind one shared mutex, and an operation copies what
 * it needs before it starts a tool, so no lock is held during a run and a replaced path counts
 * from the next one. A probe parses ffprobe's JSON loosely, and the summary reduces it to the
 * first audio and the first video stream. Output files are made under a temporary name and moved
 * over the target only once the producing step has succeeded.
 */
#include "media/manager.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "core/fault.h"
#include "core/files.h"
#include "core/format.h"
#include "core/id.h"
#include "core/process.h"
#include "core/utf8.h"
#include "media/detail.h"

namespace tavio::media {

namespace fs = std::filesystem;

namespace {

// Bound of each collected output stream of a tool: far above anything ffprobe
// or a scene listing writes, but a runaway tool cannot exhaust memory.
constexpr std::size_t kToolOutputBound = 256u << 20;
// The end is kept rather than the start because ffmpeg prints its banner and stream details first
// and the fatal message near the end.
constexpr std::size_t kErrorTailBytes = 8192;

const char* const kToolsMissing =
    "媒体工具不可用：请安装 ffmpeg/ffprobe，或设置 TAVIO_FFMPEG_PATH 与 TAVIO_FFPROBE_PATH";

// stat follows symbolic links, so a link to a folder counts as a folder; a failed stat counts as
// no folder.
bool isDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Not the opposite of isDir: a missing path is false in both. Execute permission is not tested, so
// an entry accepted here can still fail when it is run.
bool existsNotDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// An existing entry that is not a folder is taken as it is; a folder yields
// the tool's file inside it.
std::string executableFromPath(std::string_view value, const std::string& tool) {
  std::string v = utf8::trim(value);
  // A blank variable yields nothing, so the search goes on. A NUL is refused because c_str() would
  // end the path there and stat would test a shorter name.
  if (v.empty() || files::hasNul(v)) return {};
  if (existsNotDir(v)) return v;
  if (isDir(v)) {
    std::string cand = (fs::path(v) / tool).string();
    if (existsNotDir(cand)) return cand;
  }
  return {};
}

// The kernel's link to the running binary does not depend on the working folder or on how the
// program was called. An empty result makes locate skip the "tools" folder.
std::string ownProgramFolder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return exe.parent_path().string();
}

// A variable that is set but names nothing usable does not end the search; the next place is
// tried. With "/opt/ff" being a folder, the tool "ffmpeg" resolves to "/opt/ff/ffmpeg".
std::string locate(const std::string& tool, const char* envName) {
  if (const char* v = std::getenv(envName)) {
    if (auto p = executableFromPath(v, tool); !p.empty()) return p;
  }
  if (auto dir = ownProgramFolder(); !dir.empty()) {
    if (auto p = executableFromPath((fs::path(dir) / "tools").string(), tool); !p.empty()) return p;
  }
  return proc::lookPath(tool);
}

// ffprobe writes some numbers as JSON numbers (width) and others as strings (duration
// "12.480000"), so both are read. 0 also stands for a missing key, another type or unreadable
// text, and callers cannot tell these from a real 0.
double numberValue(const Json* v) {
  if (!v) return 0;
  if (v->is_number()) return v->get<double>();
  if (v->is_string()) {
    const std::string& s = v->get_ref<const std::string&>();
    // strtod would skip leading white space, so that is refused first; the end pointer below
    // refuses trailing text such as "12s".
    if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return 0;
    char* end = nullptr;
    // strtod sets errno only on a range error and never clears it, so an old value would otherwise
    // reject a good number.
    errno = 0;
    double d = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || errno == ERANGE) return 0;
    return d;
  }
  return 0;
}

// Goes through a Json string so that text here obeys the same rules as a string member.
double parseNumberText(const std::string& s) {
  Json j = s;
  return numberValue(&j);
}

// Reads a fraction or a plain number: "30000/1001" gives about 29.97 and "25" gives 25. For "0/0"
// the denominator is 0, so the whole text is tried as a number, fails at the slash and gives 0.
double parseRate(const std::string& s) {
  auto slash = s.find('/');
  if (slash != std::string::npos && s.find('/', slash + 1) == std::string::npos) {
    double den = parseNumberText(s.substr(slash + 1));
    if (den != 0) return parseNumberText(s.substr(0, slash)) / den;
  }
  return parseNumberText(s);
}

// The pointer leads into obj and is valid only while obj lives unchanged. A key holding JSON null
// gives a non-null pointer, so callers test the type as well.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string textMember(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// The extension of a path: from the last dot after the last slash, or empty.
std::string extensionOf(const std::string& p) {
  auto slash = p.find_last_of('/');
  auto dot = p.find_last_of('.');
  // A dot in a folder name does not count: "a.b/clip" has no extension, while "a.b/clip.mp4" gives
  // ".mp4".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  return p.substr(dot);
}

}  // namespace

// Both outputs are handed back even when the run failed, because commandError needs the error text
// then.
RunOutput ExecRunner::Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  proc::Options o;
  o.program = program;
  o.args = args;
  o.maxOutputBytes = kToolOutputBound;
  auto r = proc::run(ctx, o);
  return RunOutput{std::move(r.out), std::move(r.err), std::move(r.status)};
}

Json ToolStatus::toJson() const {
  Json j = json::object();
  j["available"] = Available;
  if (!FFmpegPath.empty()) j["ffmpeg_path"] = FFmpegPath;
  if (!FFprobePath.empty()) j["ffprobe_path"] = FFprobePath;
  j["message"] = Message;
  return j;
}

Json ProbeSummaryResult::toJson() const {
  Json j = json::object();
  j["duration_seconds"] = DurationSeconds;
  j["width"] = Width;
  j["height"] = Height;
  j["fps"] = FPS;
  j["video_codec"] = VideoCodec;
  j["audio_codec"] = AudioCodec;
  j["has_video"] = HasVideo;
  j["has_audio"] = HasAudio;
  return j;
}

// The cause stays wrapped, so callers can still recognise a cancellation. Trimming comes before
// the cut, so blank lines at the end do not use up the kept bytes.
Error commandError(const Error& err, std::string_view stderrText) {
  std::string_view text = utf8::trimSpace(stderrText);
  if (text.size() > kErrorTailBytes) text = utf8::tailBytes(text, kErrorTailBytes);
  if (text.empty()) return errorf("媒体命令失败: %w", err);
  return errorf("媒体命令失败: %w: %s", err, text);
}

Status replaceFile(const std::string& source, const std::string& target) {
  auto st = files::renameReplace(source, target);
  if (!st) return fail(errorf("原子替换媒体文件失败: %w", st.error()));
  return {};
}

Manager::Created Manager::New(std::shared_ptr<Runner> runner) {
  Created c;
  std::string ffmpeg = locate("ffmpeg", "TAVIO_FFMPEG_PATH");
  std::string ffprobe = locate("ffprobe", "TAVIO_FFPROBE_PATH");
  // One missing tool is enough to report, yet the path that was found is kept. The manager's
  // operations then fail in require until setToolPaths supplies both.
  if (ffmpeg.empty() || ffprobe.empty()) c.missing = Error(kToolsMissing);
  c.manager = std::make_shared<Manager>(std::move(runner), std::move(ffmpeg), std::move(ffprobe));
  return c;
}

std::shared_ptr<Manager> Manager::NewWithTools(std::shared_ptr<Runner> runner, std::string ffmpeg,
                                               std::string ffprobe) {
  return std::make_shared<Manager>(std::move(runner), std::move(ffmpeg), std::move(ffprobe));
}

// A null runner becomes the real child-process runner, which is why runner() can dereference
// without a test.
Manager::Manager(std::shared_ptr<Runner> runner, std::string ffmpeg, std::string ffprobe)
    : runner_(runner ? std::move(runner) : std::make_shared<ExecRunner>()),
      ffmpeg_(std::move(ffmpeg)),
      ffprobe_(std::move(ffprobe)) {}

// Copying both under one lock keeps a caller from pairing an old ffmpeg with a new ffprobe.
std::pair<std::string, std::string> Manager::toolPaths() const {
  std::shared_lock lk(pathsMu_);
  return {ffmpeg_, ffprobe_};
}

void Manager::setToolPaths(std::string ffmpeg, std::string ffprobe) {
  std::unique_lock lk(pathsMu_);
  ffmpeg_ = std::move(ffmpeg);
  ffprobe_ = std::move(ffprobe);
}

// Tests only that both paths are set, even for work that needs one tool; whether they run is
// Check's question.
Status Manager::require() const {
  auto [ffmpeg, ffprobe] = toolPaths();
  if (ffmpeg.empty() || ffprobe.empty()) return fail("媒体工具不可用：无法执行本地合成");
  return {};
}

ToolStatus Manager::Check(const Context& ctx) const {
  auto [ffmpeg, ffprobe] = toolPaths();
  if (ffmpeg.empty() || ffprobe.empty()) return {false, "", "", "媒体工具不可用，请安装 ffmpeg/ffprobe"};
  // A check the context ended tells nothing of the tools.
  auto ended = [&]() -> ToolStatus { return {false, "", "", ctx.errOr().message()}; };
  auto r = runner_->Run(ctx, ffmpeg, {"-version"});
  if (!r.status && ctx.done()) return ended();
  if (!r.status) return {false, "", "", "ffmpeg 不可用：" + commandError(r.status.error(), r.err).message()};
  r = runner_->Run(ctx, ffprobe, {"-version"});
  if (!r.status && ctx.done()) return ended();
  if (!r.status) return {false, "", "", "ffprobe 不可用：" + commandError(r.status.error(), r.err).message()};
  return {true, ffmpeg, ffprobe, "ffmpeg 与 ffprobe 可用"};
}

Result<ProbeResult> Manager::Probe(const Context& ctx, const std::string& path) const {
  TRY_STATUS(require());
  std::string ffprobe = toolPaths().second;
  auto r = runner_->Run(ctx, ffprobe, {"-v", "error", "-show_format", "-show_streams", "-of", "json", path});
  if (!r.status) return fail(commandError(r.status.error(), r.err));
  auto parsed = json::parse(r.out);
  if (!parsed) return fail(errorf("ffprobe 返回无效 JSON: %w", parsed.error()));
  const Json& doc = *parsed;
  // Valid JSON of the wrong shape gets the same message as broken JSON, with json::ErrType as its
  // wrapped cause.
  auto shapeError = [] {
    return fail(errorf("ffprobe 返回无效 JSON: %w", Error("json: cannot read the probe answer", json::ErrType)));
  };
  if (!doc.is_object()) return shapeError();
  ProbeResult res;
  // A missing or null "format" is accepted and leaves the empty object, so the duration later
  // reads as 0.
  if (const Json* f = member(doc, "format"); f && !f->is_null()) {
    if (!f->is_object()) return shapeError();
    res.Format = *f;
  }
  if (const Json* s = member(doc, "streams"); s && !s->is_null()) {
    if (!s->is_array()) return shapeError();
    for (const auto& st : *s) {
      if (!st.is_object() && !st.is_null()) return shapeError();
      // A null entry becomes an empty object: positions stay as ffprobe gave them and readers can
      // rely on every element being an object.
      res.Streams.push_back(st.is_null() ? Json::object() : st);
    }
  }
  return res;
}

Result<ProbeSummaryResult> Manager::summary(const Context& ctx, const std::string& path, bool rotationAware) const {
  TRY(ProbeResult probe, Probe(ctx, path));
  ProbeSummaryResult s;
  s.DurationSeconds = numberValue(member(probe.Format, "duration"));
  for (const Json& st : probe.Streams) {
    std::string type = textMember(st, "codec_type");
    // The Has flags make the first stream of each kind win; later ones are ignored.
    if (type == "audio" && !s.HasAudio) {
      s.HasAudio = true;
      s.AudioCodec = textMember(st, "codec_name");
    } else if (type == "video" && !s.HasVideo) {
      s.HasVideo = true;
      s.Width = static_cast<std::int64_t>(std::trunc(numberValue(member(st, "width"))));
      s.Height = static_cast<std::int64_t>(std::trunc(numberValue(member(st, "height"))));
      s.VideoCodec = textMember(st, "codec_name");
      s.FPS = parseRate(textMember(st, "avg_frame_rate"));
      const Json* side = member(st, "side_data_list");
      if (rotationAware && side && side->is_array()) {
        for (const Json& entry : *side) {
          if (!entry.is_object()) continue;
          double rot = numberValue(member(entry, "rotation"));
          // The sign and full half-turns drop out: -90 and 270 both leave 90 and swap, 180 leaves
          // 0 and does not. A 1920 x 1080 stream with -90 becomes 1080 x 1920.
          if (std::fmod(std::fabs(rot), 180.0) == 90.0) {
            std::swap(s.Width, s.Height);
            // A second matching entry would swap the sides back.
            break;
          }
        }
      }
    }
  }
  return s;
}

Result<ProbeSummaryResult> Manager::ProbeSummary(const Context& ctx, const std::string& path) const {
  return summary(ctx, path, false);
}

Result<ProbeSummaryResult> Manager::ProbeSummaryRotated(const Context& ctx, const std::string& path) const {
  return summary(ctx, path, true);
}

Result<std::string> Manager::ffmpegOutput(const Context& ctx, const std::vector<std::string>& args) const {
  TRY_STATUS(require());
  std::string ffmpeg = toolPaths().first;
  auto r = runner_->Run(ctx, ffmpeg, args);
  if (!r.status) return fail(commandError(r.status.error(), r.err));
  return std::move(r.out);
}

// The standard output is still collected in memory before it is dropped.
Status Manager::ffmpegRun(const Context& ctx, const std::vector<std::string>& args) const {
  TRY(std::string out, ffmpegOutput(ctx, args));
  (void)out;
  return {};
}

Status Manager::atomic(const Context& ctx, const std::string& output, const Producer& produce) const {
  if (utf8::trimSpace(output).empty()) return fail("输出路径不能为空");
  TRY_STATUS(files::checkPath(output));
  // Resolved once, so the temporary file, the folder and the final move all refer to the same
  // place.
  fs::path target = detail::absoluteClean(output);
  fs::path dir = target.parent_path();
  TRY_STATUS(detail::mkdirAll(dir));
  // Only a unique name is reserved: the tool must be free to create the file
  // itself, and it picks the container by the extension.
  TRY(auto temp, files::createTemp(dir, ".tavio-*" + extensionOf(target.filename().string()), 0600));
  ::close(temp.second);
  const std::string tempPath = temp.first.string();
  ::unlink(tempPath.c_str());
  // Set up before the tool runs, so a half-written file is removed too when a later step fails.
  detail::RemoveOnExit cleanup(temp.first);

  TRY_STATUS(produce(tempPath));
  struct stat st{};
  // A tool can report success without writing anything. Only the presence of the name is tested,
  // not size or content.
  if (::lstat(tempPath.c_str(), &st) != 0) return fail("ffmpeg 未生成输出文件");
  fault::reach("media.output.produced");
  TRY_STATUS(replaceFile(tempPath, target.string()));
  fault::reach("media.output.replaced");
  return {};
}

}  // namespace tavio::media
