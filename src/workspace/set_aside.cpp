#include "workspace/set_aside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/fault.h"
#include "core/files.h"
#include "core/format.h"
#include "core/id.h"
#include "core/remove_tree.h"
#include "core/scope.h"
#include "store/project_repo.h"
#include "workspace/paths.h"
#include "workspace/service.h"

namespace tavio::workspace {

namespace {

constexpr std::string_view kAsidePrefix = "delete";

// The project a set-aside folder's name stands for ("<id>.delete_<hex>").
std::optional<std::string> setAsideProject(std::string_view name) {
  auto dot = name.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string_view id = name.substr(0, dot);
  if (!validProjectID(id) || !isNewID(name.substr(dot + 1), kAsidePrefix)) return std::nullopt;
  return std::string(id);
}

// The projects folder of the root, opened; nothing when there is none.
Result<std::optional<int>> openProjects(const Service& work) {
  TRY(fs::path root, absolutePath(work.StorageRoot()));
  auto folder = files::openFolderBeneath(root, "projects");
  if (!folder && is(folder.error(), ErrNotFound)) return std::optional<int>();
  if (!folder) return fail(folder.error());
  return std::optional<int>(*folder);
}

bool isFolderAt(int dirFd, const std::string& name, struct stat* st) {
  return ::fstatat(dirFd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st->st_mode);
}

// Whether name in the open folder is a folder that holds nothing.
bool emptyFolderAt(int dirFd, const std::string& name) {
  int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  auto entries = files::listFolder(fd);
  ::close(fd);
  return entries && entries->empty();
}

Error asideFailed(int err) {
  return errorf("暂存项目目录失败: %w", Error(std::error_code(err, std::generic_category()).message()));
}

struct Aside {
  std::string name, asideName;
};

}  // namespace

Status deleteProjectsWithFolders(const Service& work, const std::vector<std::string>& ids,
                                 const std::function<Status()>& deleteRows) {
  for (const auto& id : ids)
    if (!validProjectID(id)) return fail("无效项目 ID");
  TRY(auto opened, openProjects(work));
  if (!opened) {
    // No project has a folder: only the rows go.
    return deleteRows();
  }
  const int folder = *opened;
  ScopeGuard closeFolder{[&] { ::close(folder); }};
  std::vector<Aside> moved;
  auto giveBack = [&] {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it)
      (void)::renameat(folder, it->asideName.c_str(), folder, it->name.c_str());
    (void)::fsync(folder);
  };
  for (const auto& id : ids) {
    struct stat st;
    if (::fstatat(folder, id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      int err = errno;
      giveBack();
      return fail(asideFailed(err));
    }
    Aside a{id, id + "." + NewID(kAsidePrefix)};
    if (::renameat(folder, a.name.c_str(), folder, a.asideName.c_str()) != 0) {
      int err = errno;
      giveBack();
      return fail(asideFailed(err));
    }
    moved.push_back(std::move(a));
    fault::reach("project.delete.aside");
  }
  // The new names are on the disk before the rows go: a kill after the
  // delete finds every folder under a name the sweep knows.
  (void)::fsync(folder);
  if (auto st = deleteRows(); !st) {
    giveBack();
    return st;
  }
  fault::reach("project.delete.rows");
  for (const auto& a : moved) {
    (void)files::removeTreeAt(folder, a.asideName);
    fault::reach("project.delete.removed");
  }
  return {};
}

Result<int> sweepSetAsideProjects(const Service& work) {
  TRY(auto opened, openProjects(work));
  if (!opened) return 0;
  const int folder = *opened;
  ScopeGuard closeFolder{[&] { ::close(folder); }};
  TRY(auto entries, files::listFolder(folder));
  int settled = 0;
  for (const auto& e : entries) {
    if (!S_ISDIR(e.st.st_mode)) continue;
    auto id = setAsideProject(e.name);
    if (!id) continue;
    TRY(auto project, work.Projects->GetProject(*id));
    if (!project) {
      // The delete ended but for the removal.
      if (files::removeTreeAt(folder, e.name)) ++settled;
      continue;
    }
    // Killed before its rows went: the project keeps its files. An empty
    // folder under its name holds nothing of it; anything more is left as
    // it is, with the set-aside folder beside it.
    struct stat st;
    if (isFolderAt(folder, *id, &st)) {
      if (!emptyFolderAt(folder, *id) || ::unlinkat(folder, id->c_str(), AT_REMOVEDIR) != 0) continue;
    } else if (::fstatat(folder, id->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
      continue;
    }
    if (::renameat(folder, e.name.c_str(), folder, id->c_str()) == 0) ++settled;
  }
  if (settled > 0) (void)::fsync(folder);
  return settled;
}

}  // namespace tavio::workspace
