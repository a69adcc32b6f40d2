#include "workspace/import.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>
#include <system_error>

#include "core/crypto.h"
#include "core/fault.h"
#include "core/files.h"
#include "core/format.h"
#include "core/id.h"
#include "core/json.h"
#include "core/paths.h"
#include "core/sniff.h"
#include "core/utf8.h"
#include "media/manager.h"
#include "store/db.h"
#include "workspace/asset_rules.h"
#include "workspace/service.h"
#include "workspace/writes.h"

namespace tavio::workspace {

namespace {

// Removes a file when the scope ends, unless released.
class RemoveGuard {
 public:
  explicit RemoveGuard(fs::path p) : path_(std::move(p)) {}
  ~RemoveGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  RemoveGuard(const RemoveGuard&) = delete;
  RemoveGuard& operator=(const RemoveGuard&) = delete;
  void release() { path_.clear(); }

 private:
  fs::path path_;
};

class FdGuard {
 public:
  explicit FdGuard(int fd = -1) : fd_(fd) {}
  ~FdGuard() { reset(); }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports the close's error.
  Status close() {
    int fd = fd_;
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return fail(format("close: %s", files::errnoText(errno)));
    return {};
  }

 private:
  int fd_;
};

Error sysError(std::string_view op, const fs::path& p, int err) {
  return Error(format("%s %s: %s", op, p.string(), files::errnoText(err)));
}

Status writeAll(int fd, const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return fail(Error(format("write: %s", files::errnoText(errno))));
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

struct Copied {
  std::int64_t bytes = 0;
  std::string sha256;
};

// Copies at most limit + 1 bytes from src to dst, hashing them in the same pass.
Result<Copied> copyHashed(int src, int dst, std::int64_t limit) {
  crypto::Sha256 hash;
  Copied c;
  std::string buf(1 << 16, '\0');
  while (c.bytes <= limit) {
    std::int64_t want = std::min<std::int64_t>(static_cast<std::int64_t>(buf.size()), limit + 1 - c.bytes);
    ssize_t r = ::read(src, buf.data(), static_cast<size_t>(want));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(Error(format("read: %s", files::errnoText(errno))));
    }
    if (r == 0) break;
    hash.update(buf.data(), static_cast<size_t>(r));
    TRY_STATUS(writeAll(dst, buf.data(), static_cast<size_t>(r)));
    c.bytes += r;
  }
  c.sha256 = hash.finalHex();
  return c;
}

Result<std::string> readHead(const fs::path& p, size_t n) {
  FdGuard fd(::open(p.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(sysError("open", p, errno));
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd.get(), out.data() + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", p, errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// "<what>（<path, cut>）：<reason>": the source named once, the system's
// reason without the path it names again ("open <path>: No such file…").
Error namedOnce(std::string_view what, const fs::path& path, const Error& err) {
  std::string_view reason = err.message();
  if (auto at = reason.rfind(": "); at != std::string_view::npos) reason.remove_prefix(at + 2);
  Error out(format("%s（%s）：%s", std::string(what), files::shownPath(path.native()), std::string(reason)));
  if (is(err, ErrNotFound)) out.withId(ErrNotFound);
  return out;
}

// {"codec":{"audio":…,"video":…},"duration":…,"fps":…,"height":…,"width":…}
std::string probeMetadata(const media::ProbeSummaryResult& s) {
  Json codec = json::object();
  codec["audio"] = s.AudioCodec;
  codec["video"] = s.VideoCodec;
  Json m = json::object();
  m["codec"] = std::move(codec);
  m["duration"] = s.DurationSeconds;
  m["fps"] = s.FPS;
  m["height"] = s.Height;
  m["width"] = s.Width;
  return json::encode(json::sorted(m));
}

}  // namespace

Status CheckImportPath(std::string_view source) {
  auto st = files::checkPath(source);
  if (!st && is(st.error(), files::ErrPathTooLong))
    return fail(Error(format("源文件无法访问（%s）：文件名或路径太长", files::shownPath(source)), files::ErrPathTooLong));
  if (!st) return fail(errorf("源文件无法访问（%s）：%w", files::shownPath(source), st.error()));
  return {};
}

Result<store::Asset> AssetImporter::Import(const Context& ctx, std::string_view projectID, std::string_view roleText,
                                           const fs::path& source, const RecordAsset& record) const {
  if (!work) return fail("资产导入服务未就绪");
  std::string role = utf8::trim(roleText);
  auto cls = assetRoleClass(role);
  if (!cls) return fail("资产角色无效");
  if (!validProjectID(projectID)) return fail("获取项目目录失败：无效项目 ID");

  // Refused before any work: a path longer than the system takes, or one
  // holding a NUL byte.
  TRY_STATUS(CheckImportPath(source.native()));
  // An empty path would be cleaned into the current folder.
  if (utf8::trimSpace(source.native()).empty()) return fail("要导入的文件路径为空");
  // The source with its links resolved, or cleaned when that fails.
  std::error_code ec;
  fs::path prepared = fs::canonical(source, ec);
  if (ec) prepared = fs::path(paths::clean(source.string()));

  // Opened first and measured on the descriptor: a FIFO or a device is
  // refused without waiting for a writer.
  struct stat st;
  auto opened = files::openRegular(prepared, files::Links::Follow, &st);
  if (!opened && is(opened.error(), files::ErrNotRegular))
    return fail(format("所选资产不是普通文件（%s）", files::shownPath(prepared.native())));
  if (!opened) return fail(namedOnce("源文件无法访问", prepared, opened.error()));
  FdGuard in(*opened);
  const std::int64_t limit = assetClassLimit(*cls);
  if (st.st_size <= 0 || st.st_size > limit)
    return fail(format("%s 资产必须大于 0 且不超过 %d MiB", role, limit / kMiB));
  std::string ext = assetExtension(prepared.filename().string());
  if (!allowedAssetExtension(role, ext)) return fail("资产扩展名与角色不匹配");

  // Held before the project's folder is resolved: the root does not move
  // under the copy.
  TRY(auto project, work->Projects->GetProject(projectID));
  TRY(Hold writing, holdWrite(projectID, MsgAssetImportRunningDelete,
                              movingRefusal("项目", project ? project->Title : std::string(), "正在导入素材")));
  auto dir = work->ProjectDir(projectID);
  if (!dir) return fail(errorf("获取项目目录失败：%w", dir.error()));
  std::string assetID = NewID("asset");
  fs::path assetsDir = *dir / "assets";
  if (auto mk = paths::mkdirAll(assetsDir, 0755); !mk)
    return fail(errorf("创建目标目录失败（%s）：%w", assetsDir.string(), mk.error()));
  auto temp = files::createTemp(assetsDir, ".import-*", 0644);
  if (!temp) return fail(errorf("创建临时文件失败（%s）：%w", assetsDir.string(), temp.error()));
  RemoveGuard removeTemp(temp->first);
  FdGuard out(temp->second);
  fault::reach("asset.import.created");

  auto copied = copyHashed(in.get(), out.get(), limit);
  if (!copied) return fail(namedOnce("复制源文件失败", prepared, copied.error()));
  in.reset();
  if (copied->bytes > limit) return fail("资产超过分类大小上限");
  TRY_STATUS(files::fsyncFile(out.get()));
  TRY_STATUS(out.close());
  fault::reach("asset.import.copied");

  TRY(std::string head, readHead(temp->first, 512));
  std::string sniffed = sniffContentType(head);
  if (auto semi = sniffed.find(';'); semi != std::string::npos) sniffed.resize(semi);
  TRY(std::string mimeType, validateAssetContent(role, ext, sniffed));

  // Marked in flight, with what the whole file holds, before it takes its
  // final name, until its row exists: a kill in between leaves the mark, by
  // which the start's sweep knows that no row may name the file yet.
  auto mark = files::markPlacing(assetsDir, assetID + ext,
                                 {static_cast<std::uint64_t>(copied->bytes), copied->sha256});
  if (!mark) return fail(errorf("提交导入文件失败（%s）：%w", assetsDir.string(), mark.error()));
  RemoveGuard removeMark(*mark);
  fs::path placed = assetsDir / (assetID + ext);
  if (::rename(temp->first.c_str(), placed.c_str()) != 0)
    return fail(errorf("提交导入文件失败（%s）：%w", placed.string(), sysError("rename", temp->first, errno)));
  removeTemp.release();
  RemoveGuard removePlaced(placed);
  fault::reach("asset.import.renamed");

  auto rel = work->RelativeMediaPath(placed);
  if (!rel) return fail(errorf("计算资产相对路径失败：%w", rel.error()));

  store::Asset a;
  a.ID = assetID;
  a.ProjectID = std::string(projectID);
  a.Kind = role;
  a.Path = *rel;
  a.MIMEType = mimeType;
  a.SHA256 = copied->sha256;
  a.SizeBytes = copied->bytes;
  a.OriginalName = prepared.filename().string();
  a.MetadataJSON = "{}";
  if (*cls == AssetClass::Video || *cls == AssetClass::Audio) {
    if (!media) return fail("音视频导入必须使用 ffprobe 校验");
    auto probe = media->ProbeSummary(ctx, placed.string());
    if (!probe) return fail(errorf("媒体探测失败: %w", probe.error()));
    if (*cls == AssetClass::Video && !probe->HasVideo) return fail("视频资产缺少视频流");
    if (*cls == AssetClass::Audio && !probe->HasAudio) return fail("音频资产缺少音频流");
    a.DurationSeconds = probe->DurationSeconds;
    a.Width = static_cast<int>(probe->Width);
    a.Height = static_cast<int>(probe->Height);
    a.MetadataJSON = probeMetadata(*probe);
  }

  fault::reach("asset.import.checked");
  if (record) {
    TRY_STATUS(record(a));
  } else {
    TRY_STATUS(work->Workspace->AddAsset(&a));
  }
  removePlaced.release();
  fault::reach("asset.import.saved");
  TRY(auto back, work->Workspace->GetAsset(projectID, assetID));
  if (!back) return fail("资产不存在");
  return *back;
}

Result<std::pair<store::Character, store::Asset>> addCharacterWithImage(const Service& work, store::Character c,
                                                                       const CharacterImage& image) {
  c.Name = utf8::trim(c.Name);
  if (c.Name.empty()) return fail("人物名称不能为空");
  c.ID = NewID("char");
  // Held before the project's folder is resolved: the root does not move
  // under the picture.
  TRY(auto project, work.Projects->GetProject(c.ProjectID));
  TRY(Hold writing, holdWrite(c.ProjectID, MsgAssetImportRunningDelete,
                              movingRefusal("项目", project ? project->Title : std::string(), "正在导入人物图片")));
  TRY(fs::path dir, work.ProjectDir(c.ProjectID));
  store::Asset a;
  a.ID = NewID("asset");
  fs::path assetsDir = dir / "assets";
  TRY_STATUS(paths::mkdirAll(assetsDir, 0755));
  TRY(auto temp, files::createTemp(assetsDir, ".import-*", 0644));
  RemoveGuard removeTemp(temp.first);
  FdGuard out(temp.second);
  TRY_STATUS(files::writeAll(out.get(), image.bytes));
  TRY_STATUS(files::fsyncFile(out.get()));
  TRY_STATUS(out.close());
  fault::reach("character.image.written");

  // Under the asset's name, marked in flight until the rows exist: a kill
  // before them leaves the mark, by which the start's sweep removes the file.
  const std::string finalName = a.ID + std::string(image.ext);
  TRY(fs::path mark, files::markPlacing(assetsDir, finalName,
                                        {static_cast<std::uint64_t>(image.bytes.size()), std::string(image.sha256)}));
  RemoveGuard removeMark(mark);
  fs::path placed = assetsDir / finalName;
  if (::rename(temp.first.c_str(), placed.c_str()) != 0) return fail(sysError("rename", temp.first, errno));
  removeTemp.release();
  RemoveGuard removePlaced(placed);
  fault::reach("character.image.renamed");

  TRY(std::string rel, work.RelativeMediaPath(placed));
  c.AvatarImage = rel;
  a.ProjectID = c.ProjectID;
  a.CharacterID = c.ID;
  a.Kind = "character";
  a.Path = rel;
  a.MIMEType = std::string(image.mimeType);
  a.SHA256 = std::string(image.sha256);
  a.SizeBytes = static_cast<std::int64_t>(image.bytes.size());
  TRY_STATUS(work.Workspace->CreateCharacterWithAsset(&c, &a));
  removePlaced.release();
  fault::reach("character.image.saved");
  // The stored row carries the database's times.
  if (auto back = work.Workspace->GetAsset(a.ProjectID, a.ID); back && *back) a = std::move(**back);
  return std::pair{std::move(c), std::move(a)};
}

Result<std::vector<store::Asset>> AssetImporter::ImportProjectAssets(const Context& ctx, std::string_view projectID,
                                                                     std::string_view role,
                                                                     const std::vector<fs::path>& sources) const {
  if (sources.empty()) return fail("未选择资产");
  std::vector<store::Asset> done;
  for (const auto& src : sources) {
    auto a = Import(ctx, projectID, role, src);
    if (!a) {
      for (const auto& d : done) (void)Delete(projectID, d.ID);
      return fail(a.error());
    }
    done.push_back(std::move(*a));
  }
  return done;
}

Status AssetImporter::Delete(std::string_view projectID, std::string_view assetID) const {
  if (!work) return fail("资产导入服务未就绪");
  TRY(auto asset, work->Workspace->GetAsset(projectID, assetID));
  if (!asset) return fail("资产不存在");
  TRY(RootShare share, shareRoot("正在删除素材，完成后再更改位置"));
  TRY(fs::path file, work->ResolveMediaPath(asset->Path));
  fs::path aside = file;
  aside += ".deleting-" + asset->ID;
  bool moved = ::rename(file.c_str(), aside.c_str()) == 0;
  if (!moved && errno != ENOENT) return fail(sysError("rename", file, errno));
  fault::reach("asset.delete.moved");
  if (auto st = work->Workspace->DeleteAsset(projectID, assetID); !st) {
    if (moved) ::rename(aside.c_str(), file.c_str());
    return st;
  }
  fault::reach("asset.delete.deleted");
  if (moved) ::unlink(aside.c_str());
  return {};
}

namespace {

// The name an import gives a copy: "<asset id><extension>".
bool assetFileName(std::string_view name) { return isNewID(name.substr(0, name.find('.')), "asset"); }

// A file a delete moved aside: "<asset file>.deleting-<asset id>".
struct Aside {
  std::string file, assetID;
};
std::optional<Aside> asideName(std::string_view name) {
  constexpr std::string_view mark = ".deleting-";
  auto at = name.rfind(mark);
  if (at == std::string_view::npos) return std::nullopt;
  Aside a{std::string(name.substr(0, at)), std::string(name.substr(at + mark.size()))};
  if (!assetFileName(a.file) || !isNewID(a.assetID, "asset")) return std::nullopt;
  return a;
}

Result<int> sweepAssets(const Service& work, const std::string& projectID, int folder,
                        std::chrono::system_clock::time_point before) {
  const std::string prefix = "projects/" + projectID + "/assets/";
  // The files the project's rows name, read once; only a file none of them
  // names is looked for in the rest of the database.
  TRY(auto rows, work.Workspace->ListAssets(projectID));
  std::set<std::string> named;
  for (const auto& a : rows) named.insert(paths::clean(a.Path));
  return files::sweepLeftovers(folder, before, [&](const std::string& name) -> Result<bool> {
    if (name.starts_with(".import-")) return true;
    // A final name is judged only by the mark its import left: a file the
    // database does not know is no leftover by that alone (the user's own, or
    // another writer's).
    if (auto target = files::placingTarget(name)) {
      if (!assetFileName(*target)) return false;
      bool recorded = named.contains(prefix + *target);
      if (!recorded) {
        TRY(recorded, store::mentionedAnywhere(work.Workspace->db(), target->substr(0, target->find('.'))));
      }
      return files::settlePlacing(folder, *target, recorded, files::FolderOf::OneDatabase);
    }
    if (auto aside = asideName(name)) {
      TRY(auto row, work.Workspace->GetAsset(projectID, aside->assetID));
      if (!row) return true;  // the delete had ended but for the removal
      struct stat st;
      if (row->Path == prefix + aside->file && ::fstatat(folder, aside->file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
          errno == ENOENT)
        (void)::renameat(folder, name.c_str(), folder, aside->file.c_str());
      return false;
    }
    return false;
  });
}

}  // namespace

Result<int> sweepImportLeftovers(const Service& work, std::chrono::system_clock::time_point before) {
  TRY(fs::path root, absolutePath(work.StorageRoot()));
  auto projects = files::openFolderBeneath(root, "projects");
  if (!projects && is(projects.error(), ErrNotFound)) return 0;
  if (!projects) return fail(projects.error());
  auto entries = files::listFolder(*projects);
  ::close(*projects);
  if (!entries) return fail(entries.error());
  int removed = 0;
  for (const auto& e : *entries) {
    if (!S_ISDIR(e.st.st_mode) || !validProjectID(e.name)) continue;
    // A folder of a project this database does not know holds nothing that
    // one of its imports or deletes left half-done.
    TRY(auto project, work.Projects->GetProject(e.name));
    if (!project) continue;
    auto folder = files::openFolderBeneath(root, "projects/" + e.name + "/assets");
    if (!folder) continue;  // no assets folder, or a link where it should be
    auto n = sweepAssets(work, e.name, *folder, before);
    ::close(*folder);
    TRY(int count, std::move(n));
    removed += count;
  }
  return removed;
}

}  // namespace tavio::workspace
