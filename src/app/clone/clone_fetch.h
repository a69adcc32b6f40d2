// The source of a video-clone project: fetched from a share link through a
// free-standing site window on the work's page (the fetch job), or a local
// file. Both end in setCloneSource. Also the clone's shared site-window
// profile and the HTTP client of the platforms.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http.h"
#include "core/json.h"
#include "store/clone_repo.h"
#include "store/project_repo.h"
#include "store/workspace_repo.h"

namespace tavio::app {

class App;
class DramaBrowser;

// The job state that the clone page reads inside GetCloneProject.
struct CloneFetchState {
  bool running = false;
  std::string stage;
  std::string message;
  std::string platform;
  std::int64_t received = 0;
  std::int64_t total = 0;
};
Json toJson(const CloneFetchState& s);

inline constexpr std::chrono::milliseconds kCloneFetchTimeout{8 * 60 * 1000};
inline constexpr std::chrono::milliseconds kCloneResolveTimeout{20000};
inline constexpr std::chrono::milliseconds kCloneLinkInfoTimeout{15000};
inline constexpr std::chrono::milliseconds kCloneClientTimeout{15 * 60 * 1000};

inline constexpr const char* MsgCloneFetchCanceled = "已取消获取视频";
inline constexpr const char* MsgCloneFetchTimeout = "获取视频超时，请重试，或下载后用本地上传";

// The client of the platforms' hosts: default transport, 15-minute limit;
// tests may put another in its place.
http::Client cloneHTTPClient(App& app);
void setCloneHTTPClient(App& app, http::Client client);

// The video-clone project of that id ("数据库未就绪", "视频复刻项目不存在").
Result<store::Project> cloneProject(App& app, std::string_view projectID);

// "browser-profile" in the storage root, absolute, made owner-only: shared by
// the fetch, login and Doubao windows of the clone.
Result<std::filesystem::path> cloneBrowserProfile(App& app);

// Records the asset as the project's source, in its settings and in the clone
// document (transcript and keyframe marks cleared), and adopts the source's
// title while the project still has its default one.
Status setCloneSource(App& app, std::string_view projectID, const store::Asset& asset, store::CloneSource source);

// A free-standing site window on the address, with the page script (empty:
// none) whose results go to action; waits up to 20 s for it to be ready.
Result<std::shared_ptr<DramaBrowser>> openCloneBrowser(App& app, const std::string& title, const std::string& address,
                                                       const std::string& script,
                                                       std::function<void(const std::string&)> action);

// Ends every fetch job (its window closed), waits for the workers, and closes
// the login windows; the shutdown does this before the database closes.
void closeCloneFetches(App& app);

}  // namespace tavio::app
