#include "publish/import.h"

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "core/fault.h"
#include "core/files.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/id.h"
#include "core/scope.h"
#include "core/utf8.h"
#include "media/manager.h"
#include "store/db.h"
#include "update/release.h"
#include "workspace/service.h"

namespace tavio::publish {

namespace fs = std::filesystem;

using store::PublishDraft;

Json toJson(const PublishImportResult& r) {
  Json imported = Json::array(), failures = Json::array();
  for (const auto& d : r.imported) imported.push_back(store::toJson(d));
  for (const auto& f : r.failures) failures.push_back({{"file_name", f.file_name}, {"reason", f.reason}});
  return Json{{"imported", std::move(imported)}, {"failures", std::move(failures)}};
}

std::string lastElement(std::string_view path) {
  auto slash = path.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string lowerExtension(std::string_view name) {
  std::string last = lastElement(name);
  auto dot = last.rfind('.');
  return dot == std::string::npos ? std::string() : utf8::toLowerASCII(last.substr(dot));
}

std::optional<std::int64_t> probedDurationMs(const Context& ctx, const media::Manager& media, const fs::path& path) {
  auto s = media.ProbeSummary(ctx, path.string());
  if (!s || !s->HasVideo || !(s->DurationSeconds > 0)) return std::nullopt;
  return static_cast<std::int64_t>(s->DurationSeconds * 1000);
}

namespace {

Result<PublishDraft> importPublishVideo(const Context& ctx, store::PublishRepo& repo, const workspace::Service& work,
                                        const media::Manager& media, const std::string& path, int episode) {
  std::string ext = lowerExtension(path);
  if (ext != ".mp4" && ext != ".mov") return fail("请选择 MP4 或 MOV 视频");
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("视频文件无法读取");
  if (static_cast<std::uint64_t>(st.st_size) > kPublishFileLimit) return fail("视频文件超过 4 GB");
  std::string id = NewID("draft");
  std::string rel = std::string(kPublishFolder) + id + ext;
  TRY(auto target, work.ResolveMediaPath(rel));
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return fail("无法创建本地视频存储目录");
  // Marked in flight, with what the whole copy holds, before the copy takes
  // its final name, until its row exists: a kill in between leaves the mark
  // for the start's sweep.
  std::optional<fs::path> mark;
  ScopeGuard removeMark{[&] {
    if (mark) ::unlink(mark->c_str());
  }};
  TRY(std::string owner, store::databaseMark(repo.db()));
  auto markCopy = [&](const files::FileRecord& whole) -> Status {
    files::FileRecord mine = whole;
    mine.owner = owner;
    auto made = files::markPlacing(target.parent_path(), id + ext, mine);
    if (!made) return fail(made.error());
    mark = *made;
    return {};
  };
  if (auto copied = files::copyFileAtomic(
          path, target, {.limit = kPublishFileLimit, .faultPrefix = "publish.copy", .beforeRename = markCopy});
      !copied) {
    // The file changed under its name since it was looked at.
    if (is(copied.error(), files::ErrNotRegular) || is(copied.error(), ErrNotFound)) return fail("视频文件无法读取");
    return fail("无法复制视频，请检查存储空间和权限");
  }
  ScopeGuard removeCopy{[&] {
    std::error_code e;
    fs::remove(target, e);
  }};
  auto ms = probedDurationMs(ctx, media, target);
  if (!ms) return fail("无法读取视频流，请检查文件是否损坏");
  PublishDraft d;
  d.id = id;
  std::string name = lastElement(path);
  std::string stem = utf8::trim(std::string_view(name).substr(0, name.size() - ext.size()));
  d.title = stem.empty() ? name : stem;
  d.file_name = name;
  d.video_path = rel;
  d.episode = episode;
  d.status = "draft";
  d.duration_ms = *ms;
  fault::reach("publish.copy.probed");
  TRY_STATUS(repo.SaveDraft(d));
  removeCopy.release();
  fault::reach("publish.draft.saved");
  return d;
}

bool hasControlOrBackslash(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp = utf8::decode(s, i);
    if (cp == '\\' || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  }
  return false;
}

}  // namespace

Result<PublishImportResult> importPublishVideos(const Context& ctx, store::PublishRepo& repo,
                                                const workspace::Service& work, const media::Manager& media,
                                                const std::vector<std::string>& paths) {
  if (paths.size() > static_cast<size_t>(store::kPublishBatchLimit)) return fail("每次最多导入 240 个视频");
  TRY(int episode, repo.NextPublishEpisode());
  PublishImportResult out;
  for (const auto& p : paths) {
    auto d = importPublishVideo(ctx, repo, work, media, p, episode >= 10000 ? 0 : episode);
    if (!d) {
      out.failures.push_back({lastElement(p), d.error().message()});
      continue;
    }
    out.imported.push_back(std::move(*d));
    if (episode < 10000) ++episode;
  }
  return out;
}

namespace {

// The folder of imported copies without its trailing slash.
std::string_view publishFolder() { return kPublishFolder.substr(0, kPublishFolder.size() - 1); }

// The name an import gives a copy: "<draft id><.mp4|.mov>" (".copy-*" while
// it is made).
bool copyName(std::string_view name) {
  auto dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot);
  return isNewID(name.substr(0, dot), "draft") && (ext == ".mp4" || ext == ".mov");
}

}  // namespace

bool removeImportedCopy(const workspace::Service& work, std::string_view draftID, std::string_view stored) {
  auto cleaned = workspace::CleanMediaPath(stored);
  if (!cleaned || !cleaned->starts_with(kPublishFolder)) return false;
  std::string name = cleaned->substr(kPublishFolder.size());
  // Only the name the import gave this draft's copy: any other file there is
  // someone else's, however a draft names it.
  if (!copyName(name) || name.substr(0, name.find('.')) != draftID) return false;
  auto root = workspace::absolutePath(work.StorageRoot());
  if (!root) return false;
  auto folder = files::openFolderBeneath(*root, publishFolder());
  if (!folder) return false;
  ScopeGuard closeFolder{[&] { ::close(*folder); }};
  return bool(files::removeRegularAt(*folder, name));
}

Result<int> sweepImportLeftovers(const workspace::Service& work, store::Querier& db,
                                 std::chrono::system_clock::time_point before) {
  TRY(fs::path root, workspace::absolutePath(work.StorageRoot()));
  auto folder = files::openFolderBeneath(root, publishFolder());
  if (!folder && is(folder.error(), ErrNotFound)) return 0;
  if (!folder) return fail(folder.error());
  ScopeGuard closeFolder{[&] { ::close(*folder); }};
  // The files the drafts and tasks name, read once; only a file none of them
  // names is looked for in the rest of the database.
  TRY(std::string self, store::databaseMark(db));
  std::set<std::string> named;
  TRY_STATUS(db.query("SELECT video_path FROM publish_drafts UNION SELECT video_path FROM manual_publish_tasks", {},
                      [&](const store::Row& r) -> Status {
                        named.insert(paths::clean(r.text(0)));
                        return {};
                      }));
  return files::sweepLeftovers(*folder, before, [&](const std::string& name) -> Result<bool> {
    if (name.starts_with(".copy-")) return true;
    // A copy under a draft's name is judged only by the mark its import left:
    // a file the database does not know is no leftover by that alone.
    auto target = files::placingTarget(name);
    if (!target || !copyName(*target)) return false;
    bool recorded = named.contains(std::string(kPublishFolder) + *target);
    // A row that names the draft or its file otherwise keeps it too.
    if (!recorded) {
      TRY(recorded, store::mentionedAnywhere(db, target->substr(0, target->find('.'))));
    }
    return files::settlePlacing(*folder, *target, recorded, files::FolderOf::AnyDatabase, self);
  });
}

Result<std::string> publishedAddress(std::string_view address) {
  std::string url = utf8::trim(address);
  if (url.empty()) return url;
  auto u = update::parseExternalHTTPS(url);
  if (!u || url.size() > 2048 || hasControlOrBackslash(url)) return fail("作品链接须为有效的 HTTPS 地址");
  // The limit holds for what is recorded: the normal form escapes what the text had unescaped.
  std::string normal = u->str();
  if (normal.size() > 2048) return fail("作品链接须为有效的 HTTPS 地址");
  return normal;
}

}  // namespace tavio::publish
