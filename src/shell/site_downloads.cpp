/*
 * Follows a site window's WebKit downloads from their start to the import of the finished video.
 * started() creates a record for each download and connects four signals: the destination choice
 * reserves a temporary file, incoming data is held to the size cap, a failure removes the file,
 * and the end commits it and hands it to a detached worker. abandonAll() detaches the records from
 * the window and cleans up as the remaining downloads end. Records are touched on the GTK thread
 * only, so they need no lock.
 */
#include "shell/site_downloads.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>

#include "app/site/site_windows.h"
#include "core/clock.h"
#include "core/files.h"
#include "workspace/writes.h"

namespace tavio::shell {

namespace fs = std::filesystem;

namespace {
// reserveDownload() strips exactly one leading character and this suffix to form the final name,
// so the prefix must keep its single dot.
constexpr const char* kTempPrefix = ".doubao-";
constexpr const char* kTempSuffix = ".part";
}  // namespace

// "a/Clip.MP4" gives ".mp4", while "dir.mp4/clip" gives nothing, because the dot is looked for
// only after the last separator.
std::optional<std::string> videoExtension(std::string_view proposed) {
  auto slash = proposed.find_last_of("/\\");
  std::string_view base = slash == std::string_view::npos ? proposed : proposed.substr(slash + 1);
  auto dot = base.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext(base.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* ok : {".mp4", ".mov", ".webm", ".mkv"})
    if (ext == ok) return ext;
  return std::nullopt;
}

Result<DownloadTarget> reserveDownload(const fs::path& dir, const std::string& ext) {
  // The file is created now and left in place, which holds the name until the web view writes to
  // it.
  TRY(auto tmp, files::createTemp(dir, std::string(kTempPrefix) + "*" + ext + kTempSuffix, 0600));
  ::close(tmp.second);
  std::string name = tmp.first.filename().string();
  // ".doubao-123.mp4.part" has 20 characters; taking 14 from index 1 leaves "doubao-123.mp4".
  name = name.substr(1, name.size() - 1 - std::string_view(kTempSuffix).size());  // "doubao-<random><ext>"
  return DownloadTarget{tmp.first, dir / name};
}

Status commitDownload(DownloadTarget& t) {
  int fd = ::open(t.temp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(std::error_code(errno, std::generic_category()).message());
  // Flushed before the rename, so the final name does not appear ahead of the data on disk.
  Status synced = files::fsyncFile(fd);
  ::close(fd);
  TRY_STATUS(synced);
  // Fails with EEXIST instead of replacing a file that already has the final name.
  if (::renameat2(AT_FDCWD, t.temp.c_str(), AT_FDCWD, t.final.c_str(), RENAME_NOREPLACE) == 0)
    return files::fsyncDir(t.final.parent_path());
  if (errno != EEXIST) return fail(std::error_code(errno, std::generic_category()).message());
  // The name was taken meanwhile: a fresh one, held by an empty placeholder.
  std::string ext = t.final.extension().string();
  // createTemp picks and occupies an unused name, so replacing it overwrites only our own
  // placeholder. The caller must read t.final again afterwards.
  TRY(auto fresh, files::createTemp(t.final.parent_path(), "doubao-*" + ext, 0600));
  ::close(fresh.second);
  t.final = fresh.first;
  return files::renameReplace(t.temp, t.final);
}

// Missing files are no error, so this may be called repeatedly for the same target. The final file
// is not touched.
void discardDownload(const DownloadTarget& t) {
  std::error_code ec;
  fs::remove(t.temp, ec);
  // The web view's own partial file beside it, which it removes itself only
  // when its network process still runs after the cancel.
  fs::remove(fs::path(t.temp.string() + ".wkdownload"), ec);
}

struct SiteDownloads::Tracked {
  // Null once abandonAll() has let the record go; the "finished" handler then leaves the cleanup
  // to the close path.
  SiteDownloads* owner = nullptr;
  // Weak, so a running download does not keep a closed window's browser alive; each handler must
  // lock it before use.
  std::weak_ptr<app::DramaBrowser> browser;
  WebKitDownload* download = nullptr;  // one reference held
  std::optional<DownloadTarget> target;
  // Held from the choice of the file until it is committed: the root it is
  // written under does not move meanwhile.
  workspace::RootShare share;
  bool refused = false;  // cancelled by our own rule; its status is already set
  // Set at the first data past the cap, so later data signals do not cancel again.
  bool capped = false;
};

namespace {

using Tracked = SiteDownloads::Tracked;

void setStatus(const Tracked* t, const std::string& text) {
  if (auto b = t->browser.lock()) b->setStatus(text);
}

// Cancels a download by our own rule; its status is set here.
void refuse(Tracked* t, const char* status) {
  // Set before the cancel, because the "failed" handler replaces the status unless it finds this
  // flag.
  t->refused = true;
  setStatus(t, status);
  webkit_download_cancel(t->download);
}

}  // namespace

// After an earlier abandonAll() the list is empty and this does nothing more.
SiteDownloads::~SiteDownloads() { abandonAll(nullptr); }

void SiteDownloads::started(WebKitDownload* download) {
  auto t = std::make_shared<Tracked>();
  t->owner = this;
  t->browser = browser_;
  t->download = WEBKIT_DOWNLOAD(g_object_ref(download));
  tracked_.push_back(t);
  // The handlers get a plain pointer. The record stays alive through tracked_, or through
  // Abandoned after a close, until they are disconnected.
  Tracked* raw = t.get();

  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, gchar* suggested, Tracked* t) -> gboolean {
                     auto b = t->browser.lock();
                     if (!b) {
                       webkit_download_cancel(d);
                       return TRUE;
                     }
                     if (!suggested) {
                       refuse(t, "无法读取下载文件名");
                       return TRUE;
                     }
                     auto ext = videoExtension(suggested);
                     if (!ext) {
                       refuse(t, "仅回收视频文件，请选择视频下载");
                       return TRUE;
                     }
                     // Taken before the folder is asked for, so the root cannot move between the
                     // choice of the folder and the commit.
                     auto share = workspace::shareRoot("正在下载网页视频，完成后再更改位置");
                     if (!share) {
                       refuse(t, workspace::MsgRootMoving.data());
                       return TRUE;
                     }
                     t->share = std::move(*share);
                     std::filesystem::path folder = b->settings().downloadDir;
                     // When set, the callback gives the folder as it is now, and its answer takes
                     // the place of the fixed downloadDir.
                     if (b->settings().downloadFolder) {
                       auto now = b->settings().downloadFolder();
                       if (!now) {
                         refuse(t, "无法创建视频下载文件");
                         return TRUE;
                       }
                       folder = *now;
                     }
                     auto target = reserveDownload(folder, *ext);
                     if (!target) {
                       refuse(t, "无法创建视频下载文件");
                       return TRUE;
                     }
                     t->target = *target;
                     // The reserved file already exists, so without this the web view would refuse
                     // to write to it.
                     webkit_download_set_allow_overwrite(d, TRUE);
                     webkit_download_set_destination(d, target->temp.c_str());
                     b->setStatus("视频下载中，完成后自动关联本段");
                     return TRUE;
                   }),
                   raw);
  g_signal_connect(download, "received-data", G_CALLBACK(+[](WebKitDownload* d, guint64, Tracked* t) {
                     auto b = t->browser.lock();
                     if (t->capped || !b) return;
                     // A download of exactly the cap is still allowed; one byte more cancels it.
                     if (static_cast<std::int64_t>(webkit_download_get_received_data_length(d)) > b->settings().downloadCap) {
                       t->capped = true;
                       b->setStatus("视频超过8 GiB，已取消下载");
                       webkit_download_cancel(d);
                     }
                   }),
                   raw);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError*, Tracked* t) {
                     if (t->target) discardDownload(*t->target);
                     // With no target left, the "finished" signal that follows has nothing to
                     // commit.
                     t->target.reset();
                     t->share.release();
                     if (!t->refused) setStatus(t, "下载中断，未关联片段；可重新下载");
                     t->refused = true;  // "finished" follows: nothing more to do
                   }),
                   raw);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, Tracked* t) {
                     SiteDownloads* owner = t->owner;
                     if (!owner) {  // cancelled at close: the close path ends it
                       g_signal_handlers_disconnect_by_data(t->download, t);
                       return;
                     }
                     auto self = std::find_if(owner->tracked_.begin(), owner->tracked_.end(),
                                              [&](const auto& p) { return p.get() == t; });
                     // The list may hold the last reference to the record; this copy keeps t valid
                     // to the end of the handler.
                     std::shared_ptr<Tracked> keep = *self;
                     owner->tracked_.erase(self);
                     // Disconnected while the download is still referenced, so no later signal can
                     // reach a freed record.
                     g_signal_handlers_disconnect_by_data(t->download, t);
                     g_object_unref(t->download);
                     t->download = nullptr;
                     if (t->refused || !t->target) return;
                     auto b = t->browser.lock();
                     Status committed = commitDownload(*t->target);
                     t->share.release();
                     if (!committed || !b) {
                       discardDownload(*t->target);
                       setStatus(t, "下载中断，未关联片段；可重新下载");
                       return;
                     }
                     b->setStatus("下载完成，正在保存片段");
                     // Counted before the thread starts and ended by the worker, so there is no
                     // gap in which the import goes unseen. The worker owns the browser and a copy
                     // of the path, since the record dies with this handler.
                     b->beginImport();
                     std::thread([b, path = t->target->final.string()] {
                       // Without an import action the download counts as a success.
                       Status st = b->settings().onDownload ? b->settings().onDownload(path) : Status{};
                       if (!st) {
                         b->setStatus("自动关联未完成：" + st.error().message() + "；下载文件已保留，可手动导入");
                       } else {
                         b->setStatus("视频已下载并关联本段");
                       }
                       b->endImport();
                     }).detach();
                   }),
                   raw);
}

namespace {

// Downloads abandoned at close that have not yet reported their end.
struct Abandoned {
  // Counts down to zero: with two downloads, the first end only discards files and the second also
  // runs late.
  int left = 0;
  std::function<void()> late;
  std::vector<DownloadTarget> files;
  std::vector<std::shared_ptr<SiteDownloads::Tracked>> keep;
  void discard() {
    for (const auto& f : files) discardDownload(f);
  }
  // One download reported its end: whatever it wrote goes.
  void oneEnded() {
    // Repeated at each end, because a download still running may have written its file again after
    // the first removal.
    discard();
    if (--left > 0) return;
    if (late) late();
    late = nullptr;
  }
};

}  // namespace

// With nothing tracked, done(true) runs and late is dropped uncalled. Otherwise a shared Abandoned
// record outlives this object, held by the closures connected below, until the last download has
// ended.
void SiteDownloads::abandonAll(std::function<void(bool)> done, std::function<void()> late) {
  auto c = std::make_shared<Abandoned>();
  c->late = std::move(late);
  c->left = static_cast<int>(tracked_.size());
  for (auto& t : tracked_) {
    t->refused = true;  // its own handlers now only see it end
    t->owner = nullptr;
    // The handlers from started() still point at this record, so it must live on after tracked_ is
    // cleared.
    c->keep.push_back(t);
    // Copied, because the "failed" handler clears the record's own target.
    if (t->target) c->files.push_back(*t->target);
    t->share.release();
    // Connected after the handler from started(), so that one runs first, sees no owner and
    // disconnects itself. The heap-held shared_ptr is freed along with the closure.
    g_signal_connect_data(
        t->download, "finished",
        G_CALLBACK(+[](WebKitDownload* d, gpointer p) {
          auto& c = *static_cast<std::shared_ptr<Abandoned>*>(p);
          g_signal_handlers_disconnect_by_data(d, p);
          c->oneEnded();
          g_object_unref(d);  // the reference held while it was tracked
        }),
        new std::shared_ptr<Abandoned>(c),
        [](gpointer p, GClosure*) { delete static_cast<std::shared_ptr<Abandoned>*>(p); }, GConnectFlags(0));
  }
  tracked_.clear();
  // Files already written go now; the rest when each download ends.
  c->discard();
  if (done) done(c->left == 0);
}

}  // namespace tavio::shell
