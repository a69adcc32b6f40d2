// Bound methods of the creation workshop: the purposes and the prompt
// organiser, cloud image tasks with their PNG export, and the image route
// "/creation-image/<task number>" of the page.
#include <filesystem>

#include "aiclient/generator.h"
#include "apiclient/cloud.h"
#include "app/app.h"
#include "app/lifecycle.h"
#include "app/media_source.h"
#include "app/methods.h"
#include "app/shell_services.h"
#include "core/utf8.h"
#include "creation/image.h"
#include "creation/prompt.h"

namespace tavio::app {
namespace {

apiclient::Cloud& cloudOf(App& app) { return app.state<apiclient::Cloud>(); }

Result<creation::Options> GetCreationPromptOptions(App&) { return creation::PromptOptions(); }

// Builds the model's text from the input first, so input that ModelPrompt refuses fails before a
// generator is made or the model is called. The raw JSON answer then goes through
// ParsePromptResult, whose error reaches the page like that of the earlier steps.
Result<std::string> OrganizeCreationPrompt(App& app, creation::PromptInput input) {
  TRY(std::string prompt, input.ModelPrompt());
  auto& cloud = cloudOf(app);
  TRY(aiclient::Generate generate, aiclient::aiGenerator(cloud, false, "GENERAL"));
  TRY(Json raw, generate(cloud.context(), "creation_prompt", prompt, std::nullopt));
  return creation::ParsePromptResult(raw);
}

Result<creation::CreationImageSubmission> StartCreationImage(App& app, creation::CreationImageInput input,
                                                             std::string key) {
  return creation::StartCreationImage(cloudOf(app), input, key);
}

Result<creation::CreationImageTask> GetCreationImageTask(App& app, std::string taskNo) {
  return creation::GetCreationImageTask(cloudOf(app), taskNo);
}

// Returns the path the image was saved to. The task number and the shell are checked before the
// dialog opens, so the user isn't asked for a file name in vain.
Result<std::string> ExportCreationImage(App& app, std::string taskNo) {
  if (!creation::validImageTaskNo(taskNo)) return fail("生图任务编号无效");
  if (!app.shell) return fail("无法打开保存对话框");
  FileDialogOptions o;
  o.title = "保存生成图片";
  o.defaultFilename = "生成图片.png";
  o.filters = {{"PNG 图片", "*.png"}};
  TRY(std::string chosen, app.shell->saveFileDialog(o));
  // A dismissed dialog is a success with an empty string, which callers must tell apart from a
  // saved path.
  if (chosen.empty()) return std::string();
  // Lowercasing lets "a.PNG" pass; "a" has an empty extension and is refused, since none is
  // appended here.
  std::string ext = utf8::toLowerASCII(std::filesystem::path(chosen).extension().string());
  if (ext != ".png") return fail("请使用 .png 文件名保存图片");
  auto& cloud = cloudOf(app);
  // The image is read in full before the write starts, so a failed read leaves an existing file at
  // the chosen path untouched.
  TRY(std::string png, creation::readCreationImage(cloud.context(), cloud, taskNo));
  TRY_STATUS(creation::saveCreationPNG(chosen, png));
  return chosen;
}

// The page's image route reads through the same verified download.
Status installCreationImageRoute(App& app) {
  // The lambda captures nothing and looks up the Cloud state from the App it is given on each
  // call.
  mediaFeatureHooks(app).readCreationImage = [](App& a, const Context& ctx, const std::string& taskNo) {
    return creation::readCreationImage(ctx, a.state<apiclient::Cloud>(), taskNo);
  };
  return {};
}

}  // namespace

TAVIO_STARTUP_STEP(Cloud, installCreationImageRoute);

TAVIO_BIND(GetCreationPromptOptions);
TAVIO_BIND(OrganizeCreationPrompt);
TAVIO_BIND(StartCreationImage);
TAVIO_BIND(GetCreationImageTask);
TAVIO_BIND(ExportCreationImage);

}  // namespace tavio::app
