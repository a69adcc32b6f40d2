// Studio prompt generation: the vision model looks at the project's picture
// (and three frames of a replacement's source range) and writes a batch of
// Doubao prompts, stored only while the material it saw is unchanged.
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "aiclient/generator.h"
#include "apiclient/cloud.h"
#include "app/methods.h"
#include "app/project/project_methods.h"
#include "app/studio/studio.h"
#include "core/format.h"
#include "core/paths.h"
#include "core/utf8.h"
#include "media/manager.h"
#include "studioai/image.h"
#include "studioai/prompts.h"
#include "workspace/service.h"

namespace tavio::app {

namespace fs = std::filesystem;

namespace {

// Four minutes, counted from just before the model call; preparing the pictures and frames is not
// part of it.
constexpr std::chrono::milliseconds kPromptTimeout{240'000};
constexpr int kPictureEdge = 768;
constexpr int kFrameEdge = 640;

// One prompt generation at a time in the whole program; never waited for.
std::mutex& studioPromptLock() {
  static std::mutex mu;
  return mu;
}

// The project whose prompts are being written, "" while none is.
struct PromptsRunning {
  // Guards only the name and is held for a moment at a time. The long lock is studioPromptLock, so
  // a poll asking what is running never waits for the model.
  std::mutex mu;
  std::string project;
};
PromptsRunning& promptsRunning() {
  static PromptsRunning running;
  return running;
}

// Names the project as the one whose prompts are written, for as long as it lives.
struct PromptsMark {
  explicit PromptsMark(std::string_view projectID) {
    std::lock_guard lock(promptsRunning().mu);
    promptsRunning().project = projectID;
  }
  ~PromptsMark() {
    std::lock_guard lock(promptsRunning().mu);
    promptsRunning().project.clear();
  }
  PromptsMark(const PromptsMark&) = delete;
  PromptsMark& operator=(const PromptsMark&) = delete;
};

// Removes the frames folder with its content when the method returns.
struct RemoveAll {
  fs::path dir;
  ~RemoveAll() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// Asked only for replacements, since a plain picture needs no frames cut from a video.
Status mediaReady(App& app) {
  if (!app.media || !app.media->require()) return fail("本地视频工具未就绪");
  return {};
}

// The three frames of the replacement range, as data URLs.
Status addSourceFrames(App& app, const fs::path& projectDir, const fs::path& source, double start, double end,
                       studioai::Request& req, RemoveAll& cleanup) {
  fs::path dir = projectDir / "temp" / "studio-frames";
  // Set before the folder is made, so a failure at any later step still has it removed.
  cleanup.dir = dir;
  auto framesFailed = [](const Error& e) { return errorf("截取原片画面失败：%w", e); };
  if (auto st = paths::mkdirAll(dir, 0700); !st) return fail(framesFailed(st.error()));
  ::chmod(dir.c_str(), 0700);
  // The outer frames are taken 0.1 seconds inside the range: 10 to 14 gives 10.1, 12 and 13.9. The
  // max keeps the last one from falling before the start when the range is very short.
  const double at[] = {start + 0.1, start + (end - start) / 2, std::max(start, end - 0.1)};
  const char* labels[] = {"原片这一段开头的画面", "原片这一段中间的画面", "原片这一段结尾的画面"};
  for (int i = 0; i < 3; ++i) {
    fs::path frame = dir / format("frame-%d.jpg", i);
    if (auto st = app.media->ExtractFrame(app.ctx, source.string(), frame.string(), at[i]); !st)
      return fail(framesFailed(st.error()));
    auto url = studioai::ImageDataURL(frame, kFrameEdge);
    if (!url) return fail(framesFailed(url.error()));
    // Image and label are added as a pair; the two lists are matched by position, so their order
    // must stay the same.
    req.images.push_back(std::move(*url));
    req.labels.emplace_back(labels[i]);
  }
  return {};
}

Result<store::StudioDocument> GenerateStudioPrompts(App& app, std::string projectID) {
  std::unique_lock busy(studioPromptLock(), std::try_to_lock);
  if (!busy.owns_lock()) return fail("已有 AI 任务正在处理");
  // Declared after the lock and so destroyed before it: the name is cleared while no other run can
  // have started, and cannot wipe the mark of the next one.
  PromptsMark running(projectID);

  TRY(StudioProject sp, studioProject(app, projectID));
  TRY(auto repo, studioRepo(app));
  TRY(store::StudioDocument doc, repo->Document(projectID));
  const std::string& category = sp.project.Category;
  const bool replacement = studioai::studioReplacement(category);
  if (doc.image_asset_id.empty()) return fail(replacement ? "请先选择参考图" : "请先选择要变成视频的图片");

  studioai::Request req{.category = category, .idea = doc.idea, .target = doc.target,
                        .ratio = studioRatio(app, projectID, doc)};
  TRY(fs::path picture, studioPath(app, projectID, doc.image_asset_id));
  TRY(std::string pictureURL, studioai::ImageDataURL(picture, kPictureEdge));
  // The project's picture is always the first image, and both branches below add its label first.
  // A replacement ends with four images and four labels.
  req.images.push_back(std::move(pictureURL));

  // Lives in the method's scope, not in the branch, so the frames stay until the model has
  // answered. For a plain picture its path stays empty and nothing is removed.
  RemoveAll frames;
  if (!replacement) {
    req.labels.emplace_back("要变成视频的图片");
    // An unset duration is 0 and counts as 5 seconds, as does anything shorter; 8 stays 8.
    req.seconds = std::max(doc.duration_seconds, 5);
  } else {
    if (doc.source_asset_id.empty() || !doc.start_seconds || !doc.end_seconds)
      return fail("请先选择原片并设置要替换的区间");
    if (utf8::trimSpace(doc.target).empty()) return fail("请描述要替换成什么");
    TRY_STATUS(mediaReady(app));
    req.labels.emplace_back(category == "char-replace" ? "人物参考图" : "产品参考图");
    req.seconds = *doc.end_seconds - *doc.start_seconds;
    TRY(fs::path source, studioPath(app, projectID, doc.source_asset_id));
    TRY(auto work, requireWork(app));
    TRY(fs::path projectDir, work->ProjectDir(projectID));
    TRY_STATUS(addSourceFrames(app, projectDir, source, *doc.start_seconds, *doc.end_seconds, req, frames));
  }

  studioai::Generator generate;
  // A generator from the hooks takes the place of the cloud one when it is set.
  if (auto& hooks = app.state<StudioPromptHooks>(); hooks.generator) {
    TRY(generate, hooks.generator(sp.kind.project_type));
  } else {
    TRY(generate, aiclient::aiGenerator(app.state<apiclient::Cloud>(), true, sp.kind.project_type));
  }
  Context ctx = app.ctx.withTimeout(kPromptTimeout);
  TRY(auto items, studioai::Run(ctx, generate, req));

  // Worked out from the document as read at the start, the one the model's request was built from.
  const std::string basis = studioai::Basis(category, doc);
  TRY(store::StudioDocument saved, studioChange(app, projectID, [&](store::StudioDocument& d) -> Status {
        // The model call can take minutes, and the document is not locked meanwhile. Comparing
        // again at the write keeps prompts for an old picture or range from being stored beside
        // the new one.
        if (studioai::Basis(category, d) != basis) return fail("素材在写提示词期间被修改，请重新生成");
        d.prompts = studioai::Batch(basis, d.idea, items);
        // A new batch drops the earlier choice and selects its first prompt; this relies on a
        // successful Run giving at least one item.
        d.chosen_prompt = items.front().id;
        return {};
      }));
  if (auto work = app.work()) (void)work->Projects->UpdateProjectStatus(projectID, "提示词已就绪");
  return saved;
}

}  // namespace

bool studioPromptsRunning(std::string_view projectID) {
  std::lock_guard lock(promptsRunning().mu);
  // The stored name is empty while nothing runs, so an empty ID would match it without the first
  // test.
  return !projectID.empty() && promptsRunning().project == projectID;
}

TAVIO_BIND(GenerateStudioPrompts);

}  // namespace tavio::app
