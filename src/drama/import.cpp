// Episode and segment-clip imports of the drama service. Every file goes
// through the workspace's asset import (copy, hash, probe); the store records
// what the import made.
#include <filesystem>
#include <functional>
#include <optional>
#include <set>

#include "core/format.h"
#include "core/id.h"
#include "drama/discover.h"
#include "drama/service.h"
#include "workspace/import.h"
#include "workspace/paths.h"
#include "workspace/service.h"
#include "workspace/writes.h"

namespace tavio::drama {

namespace fs = std::filesystem;

// Whether a series imports is read from the register of writes, whichever
// service started the import; this service only counts how far its own runs
// have come.
Status Service::noImportOn(std::string_view seriesID, std::string_view refusal) {
  if (importRunning(seriesID)) return fail(std::string(refusal));
  return {};
}

bool Service::importRunning(std::string_view seriesID) {
  return workspace::writeRunning(seriesID, MsgImportRunningDelete);
}

std::optional<ImportProgress> Service::importProgress(std::string_view seriesID) {
  if (!importRunning(seriesID)) return std::nullopt;
  std::lock_guard g(importMu);
  auto it = imports.find(seriesID);
  if (it == imports.end()) return ImportProgress{};
  return it->second;
}

void Service::setImportProgress(std::string_view seriesID, int done) {
  std::lock_guard g(importMu);
  if (auto it = imports.find(seriesID); it != imports.end()) it->second.Done = done;
}

// The files are copied, hashed and probed without `mu`: other series (and
// this one's reads) go on meanwhile. The series is marked as importing from
// the start to the end, under `mu`, so that a second import, a deletion or
// a recognition of it is refused until the run ends (and it is held as
// written, so that no delete of its project runs under it); `mu` is taken
// again only to record each episode, with its copy's row.
Result<SeriesDetail> Service::ImportEpisodes(const Context& ctx, std::string_view seriesID, std::string_view from) {
  std::vector<std::string> paths;
  // The series is not deleted, as a series or as a project, while it imports.
  workspace::Hold writing;
  {
    std::lock_guard lock(mu);
    if (asrRunningForLocked(seriesID)) return fail(std::string(MsgASRRunningImport));
    TRY_STATUS(noImportOn(seriesID, MsgImportRunning));
    TRY(auto series, Repo->GetSeries(seriesID));
    TRY(paths, DiscoverVideos(from.empty() ? std::string_view(series.SourcePath) : from));
    TRY(writing, workspace::holdWrite(seriesID, MsgImportRunningDelete,
                                      workspace::movingRefusal("剧集", series.Title, "正在导入视频")));
    (void)Repo->SetAnalysisState(seriesID, store::SeriesImporting);
    event(seriesID, store::EventInfo, format("发现 %d 个视频，开始导入", paths.size()));
    std::lock_guard g(importMu);
    imports.emplace(std::string(seriesID), ImportProgress{0, static_cast<int>(paths.size())});
  }
  struct Unmark {
    Service* svc;
    std::string id;
    ~Unmark() {
      std::lock_guard lock(svc->mu);
      std::lock_guard g(svc->importMu);
      svc->imports.erase(id);
    }
  } unmark{this, std::string(seriesID)};

  const workspace::AssetImporter importer{Work.get(), Media.get()};
  auto run = [&]() -> Status {
    TRY(auto existing, Repo->Episodes(seriesID));
    int next = static_cast<int>(existing.size());
    std::set<std::string> hashes;
    for (const auto& e : existing) hashes.insert(e.SHA256);

    int done = 0;
    for (const auto& path : paths) {
      if (ctx.done()) return fail(ctx.errOr());
      event(seriesID, store::EventInfo, "正在导入：" + workspace::shownPath(path));
      const std::string base = fs::path(path).filename().string();
      // The copy's row and the episode's are written together: a kill
      // leaves both or neither.
      store::DramaEpisode e;
      bool repeated = false;
      auto record = [&](store::Asset& a) -> Status {
        std::lock_guard lock(mu);
        setImportProgress(seriesID, ++done);
        if (hashes.contains(a.SHA256)) {
          repeated = true;
          return fail(Error("跳过重复内容：" + base));
        }
        e.ID = NewID("episode");
        e.SeriesID = std::string(seriesID);
        e.AssetID = a.ID;
        e.Sequence = next + 1;
        e.Title = base;
        e.DurationSeconds = a.DurationSeconds;
        e.SHA256 = a.SHA256;
        TRY_STATUS(Repo->AddEpisode(e, &a));
        ++next;
        hashes.insert(e.SHA256);
        return {};
      };
      auto asset = importer.Import(ctx, seriesID, RoleSourceVideo, path, record);
      if (!asset && repeated) {
        event(seriesID, store::EventInfo, "跳过重复内容：" + base);
        continue;
      }
      if (!asset) return fail(errorf("导入 %s 失败：%w", workspace::shownPath(path), asset.error()));
      event(seriesID, store::EventInfo, format("第 %d 集已导入：%s（%.1f 秒）", e.Sequence, base, e.DurationSeconds));
    }
    return {};
  };

  auto failed = [&](const Error& err) {
    (void)Repo->SetAnalysisState(seriesID, store::SeriesImportFailed);
    writing.release();
    event(seriesID, store::EventError, err.message());
    return fail(err);
  };
  if (auto st = run(); !st) return failed(st.error());
  (void)Repo->SetAnalysisState(seriesID, store::SeriesAwaitingAI);
  // Once the series reads as imported, its delete is no longer refused.
  writing.release();
  event(seriesID, store::EventInfo, "导入完成，可识别台词并继续分析剧情、提取人物候选画面");
  auto detail = Series(seriesID);
  if (!detail) return failed(detail.error());
  return detail;
}

Result<store::DramaVideo> Service::ImportSegment(const Context& ctx, std::string_view videoID,
                                                 std::string_view segmentID, const std::string& path,
                                                 std::int64_t revision) {
  return importSegment(ctx, videoID, segmentID, path, [&](const store::DramaVideo& v) -> Status {
    if (v.Revision != revision) return fail(std::string(store::MsgVideoStale));
    return {};
  });
}

Result<store::DramaVideo> Service::ImportDownloadedSegment(const Context& ctx, std::string_view videoID,
                                                           std::string_view segmentID, const std::string& path,
                                                           std::string_view expectedClipID) {
  return importSegment(ctx, videoID, segmentID, path, [&](const store::DramaVideo& v) -> Status {
    const store::DramaSegment* seg = nullptr;
    for (const auto& s : v.Segments)
      if (s.ID == segmentID) seg = &s;
    if (seg == nullptr) return fail(std::string(MsgSegmentDeleted));
    if (seg->VideoAssetID != expectedClipID) return fail(std::string(MsgSegmentReplaced));
    return {};
  });
}

// The video is checked under `mu` before the file is copied, the file is
// copied and probed without it, and the video is read and checked again
// under `mu` before the clip is recorded (a change made meanwhile refuses
// the clip, whose copy goes again).
Result<store::DramaVideo> Service::importSegment(const Context& ctx, std::string_view videoID,
                                                 std::string_view segmentID, const std::string& path,
                                                 const std::function<Status(const store::DramaVideo&)>& check) {
  auto locate = [&]() -> Result<std::pair<store::DramaVideo, std::size_t>> {
    TRY(auto v, Repo->GetVideo(videoID));
    TRY_STATUS(check(v));
    std::size_t position = 0;
    for (std::size_t i = 0; i < v.Segments.size(); ++i)
      if (v.Segments[i].ID == segmentID) position = i + 1;
    if (position == 0) return fail(std::string(MsgSegmentNotFound));
    return std::pair{std::move(v), position};
  };
  // Neither the video nor the segment is deleted while its clip is copied in.
  workspace::Hold video, segment;
  {
    std::lock_guard lock(mu);
    TRY(auto found, locate());
    const std::string moving = workspace::movingRefusal("视频", found.first.Title, "正在导入片段视频");
    TRY(video, workspace::holdWrite(videoID, MsgImportRunningDelete, moving));
    TRY(segment, workspace::holdWrite(segmentID, MsgImportRunningDelete, moving));
  }

  // The clip's row is written with the document that names it.
  const workspace::AssetImporter importer{Work.get(), Media.get()};
  std::optional<store::DramaVideo> saved;
  std::size_t position = 0;
  TRY_STATUS(importer.Import(ctx, videoID, RoleSegmentVideo, path, [&](store::Asset& a) -> Status {
    std::lock_guard lock(mu);
    TRY(auto found, locate());
    auto& v = found.first;
    position = found.second;
    v.Segments[position - 1].VideoAssetID = a.ID;
    TRY(saved, Repo->SaveVideo(v, &a));
    return {};
  }));
  event(saved->SeriesID, store::EventInfo, format("%s：第 %d 段已导入本地视频", saved->Title, position));
  return std::move(*saved);
}

}  // namespace tavio::drama
