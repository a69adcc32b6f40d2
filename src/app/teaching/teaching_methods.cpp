// Teaching projects: course projects made from a course file or package (or
// the built-in example), free-practice projects, the learner's reference
// images and adopted asset images, saving images and course materials, and
// the production record of the last stage.
#include <unistd.h>

#include <filesystem>

#include "app/app.h"
#include "app/dialog_limits.h"
#include "app/hotdrama/hot_drama.h"
#include "app/media_source.h"
#include "app/methods.h"
#include "app/outputs.h"
#include "app/project/project_methods.h"
#include "app/shell_services.h"
#include "core/files.h"
#include "core/format.h"
#include "core/utf8.h"
#include "hotdramaai/course.h"
#include "media/manager.h"
#include "store/record_change.h"
#include "workspace/import.h"
#include "workspace/paths.h"
#include "workspace/service.h"

namespace tavio::app {

namespace fs = std::filesystem;
using store::HotDramaDocument;

namespace {

constexpr std::string_view MsgNoAssetStep = "找不到课程的资产步骤";
constexpr std::string_view MsgReferencesChanged = "参考图已变化，请用当前参考图重新生成";

// assetKind is the kind the files are imported under; word goes into the file name proposed when
// an image is saved.
struct Kind {
  std::string_view assetKind;
  std::string_view word;
};

std::optional<Kind> kindOf(std::string_view kind) {
  if (kind == "character") return Kind{"character-reference", "人物"};
  if (kind == "scene") return Kind{"reference-image", "环境"};
  return std::nullopt;
}

// Gives a pointer into d, to be used only while that document lives. Null means an unknown kind or
// a project without a teaching record; once it is not null, kindOf(kind) is known to hold a value,
// and the callers rely on that.
store::HotDramaTeachingAsset* assetOf(HotDramaDocument& d, std::string_view kind) {
  if (!d.teaching || !kindOf(kind)) return nullptr;
  return kind == "character" ? &d.teaching->character : &d.teaching->scene;
}

// The document of the project as GetHotDrama reads it.
Result<HotDramaDocument> readProject(App& app, const std::string& projectID) {
  TRY(Json detail, callBound(app, "GetHotDrama", Json::array({projectID})));
  return store::parseHotDramaDocument(json::encode(detail["document"]));
}

// The importer gets the address of work, so the caller's own handle has to outlive it.
workspace::AssetImporter importer(App& app, const workspace::Service& work) { return {&work, app.media.get()}; }

// Used to clean up after a failure, where the first error is the one worth reporting, so its own
// result is dropped.
void deleteProject(App& app, const std::string& id) { (void)callBound(app, "DeleteProject", Json::array({id})); }

// Builds a project in steps: create it, save the first episode, unpack the course's materials,
// write the teaching record. These are separate writes with no common transaction, so a failure in
// any later step deletes the new project again and returns that step's error. A null course means
// there are no materials to unpack.
Result<store::Project> createTeachingProject(App& app, int stage, const std::string& title, const std::string& script,
                                             std::vector<store::HotDramaShot> shots, bool example,
                                             const hotdramaai::OpenedCourse* course) {
  TRY(Json created, callBound(app, "CreateHotDrama", Json::array({"", title})));
  TRY(store::Project project, store::projectFromJson(created));
  auto finish = [&]() -> Status {
    store::HotDramaEpisode ep;
    ep.number = 1;
    ep.title = "第 1 集";
    ep.script = script;
    for (auto& s : shots) {
      // Shots from a course carry over their text and timing only; an ID or clip from elsewhere
      // would name something this project does not have.
      s.id.clear();
      s.clip_asset_id.clear();
      s.clip_source.clear();
    }
    ep.shots = std::move(shots);
    store::HotDramaSeries series;
    // Takes the title the created project bears, not the argument.
    series.title = project.Title;
    Json edit = {{"request", ""}, {"series", store::toJson(series)}, {"episodes", Json::array({store::toJson(ep)})}};
    TRY_STATUS(callBound(app, "SaveHotDrama", Json::array({project.ID, edit})));
    // Stage 0 marks free practice: no teaching record is written, and for such a project assetOf
    // finds nothing.
    if (stage == 0) return {};
    TRY(auto work, requireWork(app));
    TRY(fs::path dir, work->ProjectDir(project.ID));
    store::HotDramaTeaching record;
    record.stage = stage;
    record.example = example;
    if (course) {
      for (std::size_t i = 0; i < course->materials.size(); ++i) {
        // The file's place comes from its index and the name goes into the list at the same index.
        // DownloadTeachingMaterial finds the file again by that position, so the list must never
        // be reordered or thinned out.
        TRY_STATUS(course->unpack(i, hotdramaai::teachingMaterialPath(dir, i)));
        record.materials.push_back(course->materials[i].name);
      }
    }
    // Written last, so a record naming materials exists only once all of them have been unpacked.
    TRY_STATUS(hotDramaChange(app, project.ID, [&](HotDramaDocument& d) -> Status {
      d.teaching = record;
      return {};
    }));
    return {};
  };
  if (auto st = finish(); !st) {
    deleteProject(app, project.ID);
    return fail(st.error());
  }
  TRY(auto work, requireWork(app));
  // Read again because the steps above may have changed the row since it was created. If that read
  // fails, the row from the creation is returned, as the project itself is complete.
  auto fresh = work->Projects->GetProject(project.ID);
  if (fresh && *fresh) return **fresh;
  return project;
}

// Every comic-drama project with what its list entry shows of the document
// (the teaching stage and the example mark), read from the summaries the
// store keeps beside the documents: a list never reads a whole document.
Result<Json> ListTeachingProjects(App& app) {
  TRY(auto repo, hotDramaRepo(app));
  TRY(auto work, requireWork(app));
  TRY(auto projects, work->Projects->ListProjectsByCategory("hot-drama"));
  TRY(auto summaries, repo.Summaries());
  Json out = Json::array();
  for (const auto& p : projects) {
    Json item = {{"project", store::toJson(p)}};
    // Stage and example are left out when they are 0 and false, and a project without a summary is
    // listed with its row alone. The page must read a missing field that way.
    if (auto it = summaries.find(p.ID); it != summaries.end()) {
      if (it->second.teaching_stage != 0) item["stage"] = it->second.teaching_stage;
      if (it->second.example) item["example"] = true;
    }
    out.push_back(std::move(item));
  }
  return out;
}

Result<store::Project> CreateFreeDrama(App& app, std::string title) {
  // One blank shot of 5 seconds gives the learner something to start from.
  store::HotDramaShot empty;
  empty.duration_seconds = 5;
  return createTeachingProject(app, 0, utf8::trim(title), "", {empty}, false, nullptr);
}

Result<store::Project> StartTeachingExample(App& app) {
  auto c = hotdramaai::exampleTeachingCourse();
  return createTeachingProject(app, c.stage, c.title, c.script, c.shots, true, nullptr);
}

}  // namespace

// A chosen course file or package as a new course project.
Result<store::Project> importTeachingCourseFile(App& app, const fs::path& path) {
  TRY(auto opened, hotdramaai::openTeachingCourse(path));
  // opened stays on this frame until the call returns, which matters because the materials are
  // unpacked through the pointer during it.
  return createTeachingProject(app, opened.course.stage, utf8::trim(opened.course.title), opened.course.script,
                               opened.course.shots, false, &opened);
}

namespace {

Result<std::optional<store::Project>> ImportTeachingCourse(App& app) {
  TRY_STATUS(requireWork(app));
  if (!app.shell) return fail(std::string(MsgNoFileDialog));
  FileDialogOptions o;
  o.title = "载入平台提供的课程包";
  o.filters = {{"漫剧课程", "*.json;*.zip"}};
  // The materials' 200 MiB, the course file and the package's own records.
  limitDialog(o, 201 * workspace::kMiB, "课程素材不能为空，总大小最多 200 MB");
  TRY(std::string path, app.shell->openFileDialog(o));
  // An empty path means the dialog was cancelled: an empty optional is returned, not an error.
  if (path.empty()) return std::optional<store::Project>();
  TRY(auto p, importTeachingCourseFile(app, path));
  return std::optional<store::Project>(std::move(p));
}

}  // namespace

Result<HotDramaDocument> importTeachingReferences(App& app, const std::string& projectID, const std::string& kind,
                                                  const std::vector<std::string>& paths) {
  if (paths.empty() || paths.size() > 6) return fail("请选择 1 至 6 张参考图");
  TRY(HotDramaDocument d, readProject(app, projectID));
  // Checked before importing, so a project without this step gets no stray assets.
  if (!assetOf(d, kind)) return fail(std::string(MsgNoAssetStep));
  TRY(auto work, requireWork(app));
  std::vector<fs::path> sources(paths.begin(), paths.end());
  TRY(auto assets, importer(app, *work).ImportProjectAssets(app.ctx, projectID, kindOf(kind)->assetKind, sources));
  // The files are imported before the document is changed, so the step is looked up again in the
  // document being written. The new references replace the old list, in the order of the imported
  // assets.
  auto changed = hotDramaChange(app, projectID, [&](HotDramaDocument& doc) -> Status {
    auto* a = assetOf(doc, kind);
    if (!a) return fail(std::string(MsgNoAssetStep));
    a->reference_ids.clear();
    for (const auto& asset : assets) a->reference_ids.push_back(asset.ID);
    return {};
  });
  if (!changed) {
    // No document names the new assets after a failed change, so they are deleted again before the
    // error is returned.
    for (const auto& asset : assets) (void)importer(app, *work).Delete(projectID, asset.ID);
    return fail(changed.error());
  }
  return changed;
}

namespace {

Result<Json> ChooseTeachingReferences(App& app, std::string projectID, std::string kind) {
  TRY_STATUS(requireWork(app));
  if (!app.shell) return fail(std::string(MsgNoFileDialog));
  FileDialogOptions o;
  o.title = "选择课程参考图";
  o.filters = {{"图片", "*.png;*.jpg;*.jpeg;*.webp"}};
  // An unknown kind opens the dialog without a limit and is refused by importTeachingReferences
  // afterwards.
  if (auto k = kindOf(kind)) limitDialogToAsset(o, k->assetKind);
  TRY(std::vector<std::string> paths, app.shell->openMultipleFilesDialog(o));
  // A cancelled dialog answers null, which the page can tell from a changed document.
  if (paths.empty()) return Json();
  TRY(auto doc, importTeachingReferences(app, projectID, kind, paths));
  return store::toJson(doc);
}

// Adopts a generated image for the step. The references it was made from must still be the current
// ones, and they are checked twice: before the image is fetched, and again at the write, since
// they can change in between.
Result<Json> AcceptTeachingImage(App& app, std::string projectID, std::string kind, std::vector<std::string> refs,
                                 std::string taskNo) {
  TRY(HotDramaDocument d, readProject(app, projectID));
  auto* a = assetOf(d, kind);
  if (!a) return fail(std::string(MsgNoAssetStep));
  // The comparison includes the order. The test for an empty list is needed because two empty
  // lists would be equal, and an image must not be adopted without references.
  if (refs.empty() || refs != a->reference_ids) return fail(std::string(MsgReferencesChanged));
  // Adopting the same task twice is no error: the document is returned as it is, without fetching
  // or importing again.
  for (const auto& img : a->images)
    if (img.task_no == taskNo) return store::toJson(d);
  auto reader = mediaFeatureHooks(app).readCreationImage;
  if (!reader) return fail("生图结果暂不可用，请稍后重试");
  TRY(std::string png, reader(app, app.ctx, taskNo));
  TRY(auto work, requireWork(app));
  TRY(fs::path dir, work->ProjectDir(projectID));
  // createTemp picks a free name and hands back an open descriptor. Only the name is needed, so
  // the descriptor is closed at once and the content written by path.
  TRY(auto temp, files::createTemp(dir / "temp", std::string(kind) + "-*.png"));
  auto [tempPath, fd] = temp;
  ::close(fd);
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } removeTemp{tempPath};
  // From here on removeTemp deletes the file on each way out; the import below reads it first.
  TRY_STATUS(files::writeAtomic(tempPath, png));
  TRY(store::Asset asset, importer(app, *work).Import(app.ctx, projectID, kindOf(kind)->assetKind, tempPath));
  // Tells a real addition from a change that found the task already there; both end without an
  // error.
  bool appended = false;
  auto changed = hotDramaChange(app, projectID, [&](HotDramaDocument& doc) -> Status {
    auto* cur = assetOf(doc, kind);
    if (!cur) return fail(std::string(MsgNoAssetStep));
    if (refs != cur->reference_ids) return fail(std::string(MsgReferencesChanged));
    // Another call may have adopted the same task while this one was reading the image. The
    // document then stays as it is, and the asset imported here is surplus.
    for (const auto& img : cur->images)
      if (img.task_no == taskNo) return {};
    cur->images.push_back({asset.ID, taskNo});
    appended = true;
    return {};
  });
  // Deletes the imported asset whenever the document did not take it up, whether the change failed
  // or the task was already adopted.
  if (!changed || !appended) (void)importer(app, *work).Delete(projectID, asset.ID);
  if (!changed) return fail(changed.error());
  return store::toJson(*changed);
}

// Asks where to save and copies the file there. An empty string means that the user cancelled, and
// nothing is written.
Result<std::string> saveTeachingFile(App& app, const fs::path& source, const std::string& proposed) {
  if (!app.shell) return fail(std::string(MsgNoFileDialog));
  FileDialogOptions o;
  o.title = "保存课程素材";
  o.defaultFilename = proposed;
  TRY(std::string target, app.shell->saveFileDialog(o));
  if (target.empty()) return std::string();
  TRY_STATUS(copyDramaOutput(source, target));
  return target;
}

Result<std::string> DownloadTeachingImage(App& app, std::string projectID, std::string kind, std::string assetID) {
  TRY(HotDramaDocument d, readProject(app, projectID));
  auto* a = assetOf(d, kind);
  if (!a) return fail(std::string(MsgNoAssetStep));
  // Counted from one, which leaves 0 free to mean that the asset is not among the adopted images.
  std::size_t number = 0;
  for (std::size_t i = 0; i < a->images.size(); ++i)
    if (a->images[i].asset_id == assetID) {
      number = i + 1;
      break;
    }
  if (number == 0) return fail("请先采用生成的资产");
  TRY(auto work, requireWork(app));
  TRY(auto asset, work->Workspace->GetAsset(projectID, assetID));
  // The read itself can succeed without finding a row, so this is a case apart from the error TRY
  // returns.
  if (!asset) return fail("资产记录已不存在，请重新采用");
  TRY(fs::path root, workspace::absolutePath(configuredStorageRoot(app)));
  TRY(fs::path file, workspace::ResolveMediaPath(root, asset->Path));
  // The number is the image's place among the adopted ones: the third image of the scene is
  // proposed as "环境资产-03.png".
  return saveTeachingFile(app, file, format("%s资产-%02d.png", kindOf(kind)->word, number));
}

// The name given only selects an entry of the record. The path is built from the entry's index,
// never from the name, which serves just as the proposed file name. If two entries share a name,
// the first is taken.
Result<std::string> DownloadTeachingMaterial(App& app, std::string projectID, std::string name) {
  TRY(HotDramaDocument d, readProject(app, projectID));
  std::optional<std::size_t> at;
  if (d.teaching && hotdramaai::validTeachingMaterialName(name))
    for (std::size_t i = 0; i < d.teaching->materials.size(); ++i)
      if (d.teaching->materials[i] == name) {
        at = i;
        break;
      }
  if (!at) return fail("课程素材不存在");
  TRY(auto work, requireWork(app));
  TRY(fs::path dir, work->ProjectDir(projectID));
  return saveTeachingFile(app, hotdramaai::teachingMaterialPath(dir, *at), name);
}

// The record as typed; or, sent beside the record the page read, put onto
// the record as stored at the write, refused where another tab stored
// another record since that read.
Result<Json> SaveTeachingDecisions(App& app, std::string projectID, store::TextChange text) {
  // Counted before trimming, so spaces and line breaks around the text use up the limit as well.
  if (utf8::count(text.text) > 2000) return fail("制作记录最多 2000 字");
  text.text = utf8::trim(text.text);
  TRY_STATUS(hotDramaProject(app, projectID));
  TRY(auto doc, hotDramaChange(app, projectID, [&](HotDramaDocument& d) -> Status {
        // Only stage 3 has this record. The test stands inside the change, so it judges the
        // document being written.
        if (!d.teaching || d.teaching->stage != 3) return fail("这个项目没有第三阶段的制作记录");
        // textOnto decides whether the typed text can go onto the stored record; its error ends
        // the change before anything is assigned.
        TRY(d.teaching->decisions, store::textOnto(d.teaching->decisions, text));
        return {};
      }));
  return store::toJson(doc);
}

}  // namespace

TAVIO_BIND(ListTeachingProjects);
TAVIO_BIND(CreateFreeDrama);
TAVIO_BIND(StartTeachingExample);
TAVIO_BIND(ImportTeachingCourse);
TAVIO_BIND(ChooseTeachingReferences);
TAVIO_BIND(AcceptTeachingImage);
TAVIO_BIND(DownloadTeachingImage);
TAVIO_BIND(DownloadTeachingMaterial);
TAVIO_BIND(SaveTeachingDecisions);

}  // namespace tavio::app
