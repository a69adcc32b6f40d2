/*
 * Runs the queued tasks of the local edition and turns each into files under the storage root,
 * database rows and a small JSON result. A task enters through the handler's Run or Poll, which
 * first takes a share of the storage root, then passes the kind to its own runner or decodes the
 * payload and visits LocalBranches. A branch resolves its paths inside the task's project, calls
 * the media manager and may leave a record function, which the scheduler applies with the success.
 * The helpers for strict decoding, subtitles and generated assets also serve callers outside this
 * flow. At start-up, leftover temporaries must be removed before the scheduler starts, or a
 * running task's work could be mistaken for them.
 */
#include "app/project/task_handler.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <unistd.h>
#include <variant>

#include "app/app.h"
#include "app/project/cloud_runners.h"
#include "app/lifecycle.h"
#include "app/project/project_methods.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/format.h"
#include "core/id.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "media/manager.h"
#include "media/srt.h"
#include "offline/payload.h"
#include "store/project_repo.h"
#include "workspace/paths.h"
#include "workspace/service.h"
#include "workspace/writes.h"

namespace tavio::app {

namespace fs = std::filesystem;
using scheduler::ErrTaskWaiting;
using TaskOutcome = ::tavio::Result<scheduler::Result>;

namespace {

constexpr std::string_view kNotReady = "本地任务服务未就绪";
// Stored both in each scene frame's asset metadata and in the task result, so the two places carry
// the same wording.
constexpr std::string_view kSceneNotice = "本地场景阈值候选（非AI）";

// The names the media tools give their temporary outputs, lists and work
// folders, and the subtitle writer its temporary file ("<name>.tmp-<ns>").
bool mediaTemporaryName(std::string_view n) {
  for (std::string_view prefix : {".tavio-", ".compose-normalized-", ".scene-frames-", "tavio-concat-"})
    if (n.starts_with(prefix)) return true;
  // The last ".tmp-" counts and only digits may follow it: "project.srt.tmp-123" matches, while
  // "a.tmp-" and "a.tmp-12x" do not, so a user's file that merely contains the marker is kept.
  const std::size_t tmp = n.rfind(".tmp-");
  if (tmp == std::string_view::npos || tmp + 5 == n.size()) return false;
  for (char c : n.substr(tmp + 5))
    if (c < '0' || c > '9') return false;
  return true;
}

bool jsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the first JSON value of s ends, found lexically; npos when s holds no
// complete value (the parser then reports what is wrong with it).
std::size_t firstValueEnd(std::string_view s) {
  // The scan only finds a boundary and does not validate: for {"a":"}"} followed by other text it
  // returns 9, because the brace inside the string is skipped. Malformed content inside the
  // boundary is left to the parser.
  std::size_t i = 0;
  while (i < s.size() && jsonSpace(s[i])) ++i;
  if (i == s.size()) return std::string_view::npos;
  // Takes the index of an opening quote and returns the index just past the closing one. A
  // backslash skips the character after it, so an escaped quote does not end the string.
  auto endOfString = [&](std::size_t from) {
    for (std::size_t k = from + 1; k < s.size(); ++k) {
      if (s[k] == '\\') {
        ++k;
      } else if (s[k] == '"') {
        return k + 1;
      }
    }
    return std::string_view::npos;
  };
  if (s[i] == '"') return endOfString(i);
  if (s[i] == '{' || s[i] == '[') {
    // Braces and brackets share one depth counter, so a mismatched pair such as {] still closes
    // here and is then refused by the parser.
    int depth = 0;
    for (; i < s.size(); ++i) {
      char c = s[i];
      if (c == '"') {
        std::size_t e = endOfString(i);
        if (e == std::string_view::npos) return e;
        // The loop's own increment moves on to the character after the closing quote, hence the
        // minus one.
        i = e - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if ((c == '}' || c == ']') && --depth == 0) {
        return i + 1;
      }
    }
    return std::string_view::npos;
  }
  while (i < s.size() && !jsonSpace(s[i]) && std::strchr(",:{}[]\"", s[i]) == nullptr) ++i;
  // A bare word or number ends at white space or a structural character, so "12 x" gives 2. If the
  // value starts with a character such as a comma, the range is empty and parsing it fails.
  return i;
}

// Sorting the keys makes the text depend only on the content, not on the order in which a branch
// filled the object.
std::string sortedDoc(const Json& obj) { return json::encode(json::sorted(obj)); }

scheduler::Result localResult(std::string doc) {
  scheduler::Result r;
  r.JSON = std::move(doc);
  r.Provider = "local";
  return r;
}

// The error is dropped on purpose: callers are already on a failure path, and the first error is
// the one to report.
void removeQuietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// The payload path cleaned lexically, inside the task's project folder, then
// resolved inside the storage root.
Result<fs::path> resolvePayloadPath(App& app, std::string_view projectID, std::string_view path) {
  // Cleaning comes before the prefix test, so for project p1 the path "projects/p1/../p2/x"
  // becomes "projects/p2/x" and is refused. The slash at the end of the prefix keeps p1 from
  // matching the folder of p10.
  std::string cleaned = paths::clean(path);
  if (cleaned.starts_with("./")) cleaned.erase(0, 2);
  if (!cleaned.starts_with("projects/" + std::string(projectID) + "/")) return fail("本地任务路径不属于任务项目");
  return resolveInStorage(app, cleaned);
}

// A failed read and an absent project give the same refusal, so a caller cannot tell them apart by
// the message.
Result<store::Project> requireProject(const workspace::Service& work, std::string_view projectID) {
  auto got = work.Projects->GetProject(projectID);
  if (!got || !*got) return fail(std::string(store::MsgProjectNotFound));
  return std::move(**got);
}

// The branches of the local kinds. Each returns the result document.
struct LocalBranches {
  // The members are references to objects held by Run, so an instance must not outlive that call.
  // What has to survive it, the record function, captures its values by copy instead.
  App& app;
  const workspace::Service& work;
  const media::Manager& media;
  const Context& ctx;
  const store::Task& task;
  // What the branch records when the task succeeds (in the transaction of
  // the success; see scheduler::Result::Record).
  mutable std::function<Status(store::Querier&)> record;

  Result<fs::path> resolve(std::string_view path) const { return resolvePayloadPath(app, task.ProjectID, path); }

  Result<std::string> operator()(const std::monostate&) const { return fail(Error(ErrTaskUnsupported)); }

  Result<std::string> operator()(const offline::ProbePayload& p) const {
    TRY(fs::path in, resolve(p.input_path));
    TRY(auto summary, media.ProbeSummary(ctx, in.string()));
    return json::encode(summary.toJson());
  }

  Result<std::string> operator()(const offline::SceneFramesPayload& p) const {
    TRY(fs::path in, resolve(p.input_path));
    TRY(fs::path dir, resolve(p.output_dir));
    TRY(auto frames, media.ExtractSceneFrames(ctx, in.string(), dir.string(), media::SceneSelector(p.threshold)));
    Json ids = Json::array();
    for (const auto& frame : frames) {
      // The asset row needs a path relative to the storage root, whereas the media tool returns
      // the files under the resolved folder it was given.
      TRY(std::string rel, relativeToStorage(app, fs::path(frame)));
      TRY(store::Asset asset, registerGeneratedAsset(app, task.ProjectID, "reference-image", rel, ""));
      Json meta = Json::object();
      // The notice goes in with a second write, after the asset exists. Its result is ignored, so
      // a failure there costs only the notice and not the extracted frame.
      meta["origin"] = kSceneNotice;
      asset.MetadataJSON = json::encode(meta);
      (void)work.Workspace->UpdateAsset(&asset);
      ids.push_back(asset.ID);
    }
    Json doc = Json::object();
    doc["asset_ids"] = std::move(ids);
    doc["local"] = true;
    doc["notice"] = kSceneNotice;
    return sortedDoc(doc);
  }

  Result<std::string> operator()(const offline::CutSegmentPayload& p) const {
    TRY(fs::path in, resolve(p.input_path));
    TRY(fs::path out, resolve(p.output_path));
    TRY_STATUS(media.CutAccurate(ctx, in.string(), out.string(), p.start_seconds, p.duration_seconds));
    // Set only once the cut has succeeded. The storyboard itself is not changed here; that happens
    // when the scheduler runs the record together with the task's success.
    record = storyboardVideoRecord(p.storyboard_id, p.output_path, "cut_completed", out);
    return outputDoc(p.output_path);
  }

  Result<std::string> operator()(const offline::NormalizeSegmentPayload& p) const {
    TRY(store::Project project, requireProject(work, task.ProjectID));
    TRY(fs::path in, resolve(p.input_path));
    TRY(fs::path out, resolve(p.output_path));
    TRY_STATUS(media.NormalizeSegment(ctx, in.string(), out.string(), media::NormalizeOptions{p.width, p.height}));
    // Segments of a long video leave their storyboards untouched: no record is set, and the task
    // yields just the output file and its result document.
    if (project.Category != "long-video")
      record = storyboardVideoRecord(p.storyboard_id, p.output_path, "normalized_completed", out);
    return outputDoc(p.output_path);
  }

  Result<std::string> operator()(const offline::FramePayload& p) const {
    TRY(fs::path in, resolve(p.input_path));
    TRY(fs::path out, resolve(p.output_path));
    TRY_STATUS(media.ExtractLastFrame(ctx, in.string(), out.string()));
    // Registration looks for an existing first-frame row with the same path, so running the task
    // again refreshes that row instead of adding a second one. If registration fails, the new
    // image is removed, since no row would point to it.
    auto asset = registerGeneratedAsset(app, task.ProjectID, "storyboard-first-frame", p.output_path, p.storyboard_id);
    if (!asset) {
      removeQuietly(out);
      return fail(asset.error());
    }
    TRY_STATUS(bindTailFrame(app, task.ProjectID, p.storyboard_id, p.output_path));
    Json doc = Json::object();
    doc["asset_id"] = asset->ID;
    doc["local"] = true;
    doc["output_path"] = p.output_path;
    return sortedDoc(doc);
  }

  Result<std::string> operator()(const offline::ExtractAudioPayload& p) const {
    TRY(fs::path in, resolve(p.input_path));
    TRY(fs::path out, resolve(p.output_path));
    TRY_STATUS(media.ExtractAudio(ctx, in.string(), out.string()));
    return outputDoc(p.output_path);
  }

  Result<std::string> operator()(const offline::ComposeNormalizedPayload& p) const {
    std::vector<std::string> inputs;
    // The inputs keep the payload's order, which is also the order in which subtitle times are
    // added up for a long video.
    for (const auto& path : p.input_paths) {
      TRY(fs::path in, resolve(path));
      inputs.push_back(in.string());
    }
    TRY(fs::path out, resolve(p.output_path));
    // Stays empty when subtitles are off, and the compose options then carry no subtitle path.
    // When they are on, a failure to build the file ends the task before the composition starts.
    std::string subtitles;
    if (p.subtitles_enabled) {
      TRY(subtitles, generateProjectSRT(app, ctx, task.ProjectID, inputs));
    }
    media::ComposeNormalizedOptions o;
    o.Inputs = inputs;
    o.SubtitlePath = subtitles;
    o.OutputPath = out.string();
    o.Title = p.title;
    o.Watermark = true;
    o.Width = p.width;
    o.Height = p.height;
    o.OriginalOnly = false;
    // The task's progress moves from 5 % to 95 % with the work.
    o.Progress = storedProgress(work.Tasks, task.ID, 5, 95);
    TRY_STATUS(media.ComposeNormalized(ctx, o));
    // Copies the project id and the output path, because it runs after this branch has returned
    // and its payload may be gone. The project is marked as finished only through this record, so
    // a failed composition leaves its status alone.
    record = [projectID = task.ProjectID, output = p.output_path](store::Querier& q) -> Status {
      return done(store::ProjectRepo::ChangeProject(q, projectID, [&](store::Project& project) -> Status {
        project.OutputPath = output;
        project.Status = store::ProjectStatusOutput;
        project.WorkflowStatus = store::WorkflowCompleted;
        return {};
      }));
    };
    Json doc = Json::object();
    doc["aigc_metadata"] = true;
    doc["local"] = true;
    doc["output_path"] = p.output_path;
    return sortedDoc(doc);
  }

  // The storyboard bound to the branch's output; a storyboard that is gone
  // refuses the success, and the output goes with it.
  std::function<Status(store::Querier&)> storyboardVideoRecord(std::string storyboardID, std::string videoPath,
                                                               std::string status, fs::path out) const {
    // All values are moved into the closure because it runs later, inside the success transaction.
    // If the storyboard update is refused, the file is deleted, so no output stays behind without
    // an owner.
    return [projectID = task.ProjectID, storyboardID = std::move(storyboardID), videoPath = std::move(videoPath),
            status = std::move(status), out = std::move(out)](store::Querier& q) -> Status {
      auto st = store::WorkspaceRepo::SetStoryboardVideo(q, projectID, storyboardID, videoPath, status);
      if (!st) removeQuietly(out);
      return st;
    };
  }
  static Status done(const Result<store::Project>& r) {
    if (!r) return fail(r.error());
    return {};
  }

  static std::string outputDoc(const std::string& outputPath) {
    Json doc = Json::object();
    doc["local"] = true;
    doc["output_path"] = outputPath;
    return sortedDoc(doc);
  }
};

// The subtitle cues of a project timed by its storyboards.
std::vector<media::SubtitleCue> cuesByStoryboards(const std::vector<store::Storyboard>& storyboards) {
  std::vector<media::SubtitleCue> cues;
  std::int64_t start = 0;
  for (const auto& sb : storyboards) {
    // The source duration wins when it is positive, else the planned one is used; 4.5 seconds
    // becomes 4500 ms. A length that is still zero or negative counts as one second, so time keeps
    // moving forward.
    std::int64_t length = sb.SourceDurationSeconds > 0 ? static_cast<std::int64_t>(sb.SourceDurationSeconds * 1000)
                                                       : static_cast<std::int64_t>(sb.DurationSeconds * 1000);
    if (length <= 0) length = 1000;
    if (!utf8::trimSpace(sb.SubtitleText).empty()) cues.push_back({start, start + length, sb.SubtitleText});
    // Time advances even when a storyboard has no text. A blank one of 2.5 s followed by a spoken
    // one of 3 s gives a single cue from 2500 to 5500 ms.
    start += length;
  }
  return cues;
}

// The cues of a long video, timed by its composed inputs.
Result<std::vector<media::SubtitleCue>> cuesByInputs(const media::Manager& media, const Context& ctx,
                                                     const std::vector<store::Storyboard>& storyboards,
                                                     const std::vector<std::string>& inputs) {
  // Each storyboard is reachable by two file names, by id and by sequence number, such as
  // "normalized-003.mp4" for number 3. On a duplicate name emplace keeps the first storyboard. The
  // map points into the caller's vector, which must stay unchanged meanwhile.
  std::map<std::string, const store::Storyboard*> byName;
  for (const auto& sb : storyboards) {
    byName.emplace("normalized-" + sb.ID + ".mp4", &sb);
    byName.emplace(format("normalized-%03d.mp4", sb.SequenceNum), &sb);
  }
  std::vector<media::SubtitleCue> cues;
  std::int64_t start = 0;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    auto it = byName.find(fs::path(inputs[i]).filename().string());
    // An unmatched input refuses the whole file: without knowing its storyboard, its text would be
    // missing from the subtitles.
    if (it == byName.end()) return fail(format("无法匹配第 %d 个合成片段的字幕，请重新提交合成", n));
    auto probed = media.ProbeSummary(ctx, inputs[i]);
    if (!probed) return fail(errorf("读取第 %d 个合成片段的时长: %w", n, probed.error()));
    // Measured from the actual segment and not from the storyboard's planned length, so that cues
    // stay in step with the composed video. Rounding to the nearest millisecond turns 2.0006 s
    // into 2001 ms.
    const std::int64_t length = std::llround(probed->DurationSeconds * 1000);
    if (!probed->HasVideo || length < 1) return fail(format("第 %d 个合成片段没有有效时长", n));
    const store::Storyboard& sb = *it->second;
    if (!utf8::trimSpace(sb.SubtitleText).empty()) cues.push_back({start, start + length, sb.SubtitleText});
    start += length;
  }
  return cues;
}

}  // namespace

// Ignores outer white space and ASCII case, so " TTS " counts as remote. Run uses it only after
// decoding failed, to choose between waiting and failing.
bool isRemoteKind(std::string_view kind) {
  const std::string k = utf8::toLowerASCII(utf8::trimSpace(kind));
  for (std::string_view remote : {"asr", "tts", "risk", "image", "video", "script"})
    if (k == remote) return true;
  return false;
}

Status decodeStrict(std::string_view text, const FieldReader& read) {
  const std::size_t end = firstValueEnd(text);
  // With no complete value the whole text goes to the parser for its own error message; the
  // trailing-text refusal is used only if the parser unexpectedly accepts it.
  if (end == std::string_view::npos) {
    auto whole = json::parse(text);
    if (!whole) return fail(whole.error());
    return fail("包含尾随 JSON");
  }
  TRY(Json value, json::parse(text.substr(0, end)));
  // A JSON null is accepted as an empty record: the reader is not called, so the caller's fields
  // keep the values they had.
  if (!value.is_null()) {
    if (!value.is_object()) return fail(format("json: cannot read %s into a record", value.type_name()));
    json::Fields fields(value, json::Mode::Strict, true);
    TRY_STATUS(read(fields));
    TRY_STATUS(fields.finish());
  }
  // Checked last, so a wrong field is reported ahead of trailing text. White space after the value
  // is allowed; a second value is not.
  for (std::size_t i = end; i < text.size(); ++i)
    if (!jsonSpace(text[i])) return fail("包含尾随 JSON");
  return {};
}

Result<std::string> generateProjectSRT(App& app, const Context& ctx, std::string_view projectID,
                                       const std::vector<std::string>& inputs) {
  auto work = app.work();
  auto media = app.media;
  if (!work || !media) return fail(std::string(kNotReady));
  TRY(store::Project project, requireProject(*work, projectID));
  TRY(auto storyboards, work->Workspace->ListStoryboards(projectID));
  std::vector<media::SubtitleCue> cues;
  // Only a long video is timed by its inputs, and only then must they be the normalized segments
  // in playing order. Other categories ignore the inputs and rely on the stored durations.
  if (project.Category == "long-video") {
    TRY(cues, cuesByInputs(*media, ctx, storyboards, inputs));
  } else {
    cues = cuesByStoryboards(storyboards);
  }
  // An empty list is an error and not an empty file, because the caller asked for subtitles and
  // would otherwise get a video without them.
  if (cues.empty()) return fail("已启用字幕，但分镜 subtitle_text 全部为空");
  // The id becomes a folder name in the path below, so it has to be checked before the path is
  // built. The file name is fixed, which gives each project one subtitle file.
  if (!workspace::validProjectID(projectID)) return fail("无效项目 ID");
  TRY(fs::path root, workspace::absolutePath(configuredStorageRoot(app)));
  const std::string path = (root / "projects" / std::string(projectID) / "subtitles" / "project.srt").string();
  TRY_STATUS(media::GenerateSRT(path, cues));
  return path;
}

Status bindTailFrame(App& app, std::string_view projectID, std::string_view storyboardID, std::string_view imagePath) {
  auto work = app.work();
  if (!work) return fail(std::string(kNotReady));
  return work->Workspace->SetTailFrameChain(projectID, storyboardID, imagePath);
}

Result<store::Asset> registerGeneratedAsset(App& app, std::string_view projectID, std::string_view kind,
                                            std::string_view relativePath, std::string_view storyboardID) {
  TRY(auto work, requireWork(app));
  TRY(fs::path abs, resolveInStorage(app, relativePath));

  // Opening the file first means that no asset row is written for a file that is missing or
  // unreadable.
  const int fd = ::open(abs.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(format("open %s: %s", abs.string(), files::errnoText(errno)));
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closeFd{fd};
  // The digest and the size come from the same pass in 64 KiB blocks, so they describe the same
  // bytes and a large file is not loaded whole. A read interrupted by a signal is repeated.
  crypto::Sha256 hash;
  std::int64_t size = 0;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(format("read %s: %s", abs.string(), files::errnoText(errno)));
    }
    if (n == 0) break;
    hash.update(buf, static_cast<std::size_t>(n));
    size += n;
  }
  const std::string digest = hash.finalHex();

  // A first frame is identified by its path within the project. When the row exists, only its
  // storyboard, digest and size change, so its id stays valid for whoever refers to it.
  if (kind == "storyboard-first-frame" && !storyboardID.empty()) {
    TRY(auto assets, work->Workspace->ListAssets(projectID));
    for (auto& a : assets) {
      if (a.Kind != "storyboard-first-frame" || a.Path != relativePath) continue;
      a.StoryboardID = storyboardID;
      a.SHA256 = digest;
      a.SizeBytes = size;
      TRY_STATUS(work->Workspace->UpdateAsset(&a));
      return a;
    }
  }

  store::Asset a;
  a.ID = NewID("asset");
  a.ProjectID = projectID;
  a.StoryboardID = storyboardID;
  a.Kind = kind;
  a.Path = relativePath;
  // Written without looking at the file's content or extension, so callers should pass JPEG images
  // only.
  a.MIMEType = "image/jpeg";
  a.SHA256 = digest;
  a.SizeBytes = size;
  const std::size_t slash = relativePath.find_last_of('/');
  a.OriginalName = slash == std::string_view::npos ? relativePath : relativePath.substr(slash + 1);
  a.MetadataJSON = "{}";
  TRY_STATUS(work->Workspace->AddAsset(&a));
  // Read back so that the caller receives the row as the store holds it, not the local draft.
  TRY(auto stored, work->Workspace->GetAsset(projectID, a.ID));
  if (!stored) return fail(std::string(store::MsgAssetNotFound));
  return std::move(*stored);
}

Result<fs::path> resolveInStorage(App& app, std::string_view stored) {
  return workspace::ResolveMediaPath(configuredStorageRoot(app), stored);
}

Result<std::string> relativeToStorage(App& app, const fs::path& path) {
  return workspace::RelativeMediaPath(configuredStorageRoot(app), path);
}

void removeInterruptedMediaTemporaries(App& app) {
  // At start-up, whatever the media tools last wrote before now belongs to an
  // earlier run of the program.
  const fs::file_time_type started = fs::file_time_type::clock::now();
  // If the root cannot be resolved nothing is removed. The clean-up is best effort and does not
  // stop the start-up.
  auto root = workspace::absolutePath(configuredStorageRoot(app));
  if (!root) return;
  std::error_code ec;
  for (const auto& project : fs::directory_iterator(*root / "projects", ec)) {
    if (!project.is_directory(ec)) continue;
    for (std::string_view sub : workspace::kProjectSubfolders) {
      for (const auto& e : fs::directory_iterator(project.path() / sub, ec)) {
        if (!mediaTemporaryName(e.path().filename().string())) continue;
        // Links are skipped because reading the write time follows them and would judge the target
        // instead of the link.
        if (e.is_symlink(ec)) continue;
        auto written = fs::last_write_time(e.path(), ec);
        // An entry is kept if its time cannot be read or is not older than the start, so only
        // names that match and are proven old are deleted.
        if (ec || written >= started) continue;
        fs::remove_all(e.path(), ec);
      }
      ec.clear();
    }
  }
}

// Succeeds without doing anything while there is no task repository. An existing scheduler is
// reused, so a second call does not build another over the same queue.
Status startScheduler(App& app) {
  auto work = app.work();
  if (!work || !work->Tasks) return {};
  removeInterruptedMediaTemporaries(app);
  if (!app.scheduler) app.scheduler = scheduler::New(work->Tasks, std::make_shared<aiTaskHandler>(&app));
  if (!app.isCloudBuild()) app.scheduler->Start(app.ctx);
  return {};
}

std::function<void(double)> storedProgress(std::shared_ptr<store::TaskRepo> tasks, std::string taskID, int from, int to) {
  // Held by shared pointer because a std::function may be copied, and all copies must agree on the
  // last percentage written.
  auto shown = std::make_shared<int>(from);
  return [tasks = std::move(tasks), taskID = std::move(taskID), shown, from, to](double f) {
    // With 5 and 95, a fraction of 0.5 gives 50. Only a higher whole percentage is stored, which
    // limits the database writes and keeps the bar from going back. The end value itself is not
    // written here: a fraction of 1 gives 95 and is skipped.
    const int percent = from + static_cast<int>(std::clamp(f, 0.0, 1.0) * (to - from));
    if (percent <= *shown || percent >= to) return;
    *shown = percent;
    (void)tasks->UpdateProgress(taskID, percent / 100.0);
  };
}

namespace {

// What a task does under the storage root, as a move is told it.
std::string_view taskDoing(std::string_view kind) {
  // A substring test, so "clone_compose" is covered as well as "compose".
  if (kind.find("compose") != std::string_view::npos) return "正在合成视频";
  if (kind == "image_to_video" || kind == "clone_shot_video") return "正在生成视频";
  if (kind == "video_replacement") return "正在替换视频";
  return "有任务正在生成文件";
}

// A task holds a share of the storage root while it runs, since what it
// writes (its output, its frames, its downloads) goes under the root. One
// claimed while the root moves waits in the queue, its attempt kept.
Result<workspace::RootShare> shareRootForTask(App& app, const store::Task& task) {
  // Needed only for the wording of a refused move, so a project that cannot be read leaves the
  // title empty and does not fail the task.
  std::string title;
  if (app.projectRepo && !task.ProjectID.empty())
    if (auto p = app.projectRepo->GetProject(task.ProjectID); p && *p) title = (*p)->Title;
  auto share = workspace::shareRoot(workspace::movingRefusal("项目", title, taskDoing(task.Kind)));
  // Wrapping the refusal in ErrTaskWaiting is what makes it a wait and not a failure; the message
  // is kept.
  if (!share) return fail(Error(share.error().message(), scheduler::ErrTaskWaiting));
  return share;
}

}  // namespace

TaskOutcome aiTaskHandler::Run(const Context& ctx, const store::Task& task) {
  if (!app) return fail(std::string(kNotReady));
  // Must stay a named local: the share is held until this function returns, which covers all file
  // work below, including the runners.
  TRY(workspace::RootShare share, shareRootForTask(*app, task));
  auto work = app->work();
  auto media = app->media;
  if (!work || !media) return fail(std::string(kNotReady));
  TRY_STATUS(work->Tasks->UpdateProgress(task.ID, 0.05));

  const std::string& kind = task.Kind;
  // These kinds have runners of their own and leave before the general decoder, which handles the
  // remaining local kinds.
  if (kind == "image_to_video" || kind == "clone_shot_video") return runImageVideo(*app, ctx, task);
  if (kind == "video_replacement") return runReplacement(*app, ctx, task);
  if (kind == "clone_compose") return runCloneCompose(*app, ctx, task);
  if (kind == "compose") {
    auto payload = decodeComposePayload(task.PayloadJSON);
    if (!payload) return fail("合成任务参数不是有效 JSON");
    TRY(std::string output, performCompose(*app, ctx, payload->project_id, payload->storyboard_ids,
                                           payload->subtitle_path, payload->output_name, payload->watermark,
                                           storedProgress(work->Tasks, task.ID, 5, 95)));
    Json doc = Json::object();
    doc["local"] = true;
    doc["output_path"] = output;
    return localResult(sortedDoc(doc));
  }

  auto decoded = offline::Decode(kind, task.PayloadJSON);
  if (!decoded) {
    // A remote kind that the local decoder does not take stays waiting in the queue, while any
    // other decoding error fails the task.
    if (isRemoteKind(kind))
      return fail(errorf("%w: 本地模式已暂停远端生成、风险与语音任务，不发送 API", Error(ErrTaskWaiting)));
    return fail(decoded.error());
  }
  // The branches resolve paths by the task's project, so a payload that names another project is
  // refused before any file is touched. An empty payload carries no project and is refused by its
  // own branch instead.
  if (!std::holds_alternative<std::monostate>(*decoded) && offline::ProjectID(*decoded) != task.ProjectID)
    return fail("本地任务 project_id 与任务所属项目不一致");
  // Kept as a named object and visited by reference, because the chosen branch leaves its record
  // function in it, to be moved into the result below.
  LocalBranches branches{*app, *work, *media, ctx, task, {}};
  TRY(std::string doc, std::visit(branches, *decoded));
  TRY_STATUS(work->Tasks->UpdateProgress(task.ID, 0.95));
  scheduler::Result r = localResult(std::move(doc));
  r.Record = std::move(branches.record);
  return r;
}

TaskOutcome aiTaskHandler::Poll(const Context& ctx, const store::Task& task) {
  if (!app) return fail(std::string(kNotReady));
  TRY(workspace::RootShare share, shareRootForTask(*app, task));
  // Polling calls the same runners as Run, so a runner has to work out from the task how far it
  // has come.
  if (task.Kind == "video_replacement") return runReplacement(*app, ctx, task);
  if (task.Kind == "image_to_video" || task.Kind == "clone_shot_video") return runImageVideo(*app, ctx, task);
  return fail(errorf("%w: 本地模式不轮询远端 API", Error(ErrTaskWaiting)));
}

}  // namespace tavio::app

// The one scheduler of the application: built over the workspace service's
// task repository, started at once unless the edition has a built-in cloud
// server (that edition starts it when a session exists), stopped at shutdown
// after the application context was cancelled and before the database closes.
TAVIO_STARTUP_STEP(Scheduler, [](tavio::app::App& app) { return tavio::app::startScheduler(app); });
// The check covers a program that ends without a scheduler, for example when start-up found no
// task repository.
TAVIO_SHUTDOWN_STEP(StopScheduler, [](tavio::app::App& app) {
  if (app.scheduler) app.scheduler->Stop();
});
