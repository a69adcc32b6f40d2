// Candidate frames of an episode, character portraits proposed by the vision
// model on them, crops of a frame, and the checks of a character edit.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <set>

#include "core/crypto.h"
#include "core/files.h"
#include "core/format.h"
#include "core/id.h"
#include "core/utf8.h"
#include "drama/ai_prompts.h"
#include "drama/ai_result.h"
#include "drama/ai_steps.h"
#include "media/manager.h"
#include "workspace/import.h"
#include "workspace/service.h"
#include "workspace/writes.h"

namespace tavio::drama {

namespace fs = std::filesystem;

namespace {

// In seconds: instants up to a millisecond apart count as one, both among the candidates and
// against stored frames, so extracting again does not add the same picture twice.
constexpr double kSameInstant = 0.001;
constexpr int kVisionSide = 480;
constexpr int kVisionQuality = 65;
constexpr int kCropQuality = 90;
constexpr size_t kMaxPlotBytes = 50000;
constexpr size_t kSentPlotChars = 10000;
constexpr size_t kMaxNameChars = 80;
constexpr size_t kMaxPortraitDescriptionBytes = 10000;
constexpr size_t kMaxCharacterDescriptionBytes = 20000;
// 64 shifted left by 20 is 67108864 bytes, or 64 MiB.
constexpr std::uint64_t kMaxFrameFileBytes = 64u << 20;
constexpr std::string_view MsgFramesRunningDelete = "正在提取候选画面，完成后才能删除";

bool near(double a, double b) { return std::abs(a - b) <= kSameInstant; }

// The picture of a stored image asset of the series project.
Result<Image> readAssetImage(const StepDeps& d, const std::string& seriesID, const std::string& assetID,
                             const char* missing) {
  TRY(auto asset, d.Work->Workspace->GetAsset(seriesID, assetID));
  // The caller supplies the text for an absent asset; path, read and decode failures keep their
  // own errors.
  if (!asset) return fail(missing);
  TRY(auto path, d.Work->ResolveMediaPath(asset->Path));
  TRY(auto bytes, files::readFile(path, kMaxFrameFileBytes));
  return decodeImage(bytes);
}

}  // namespace

// Proposes up to eight instants: cue midpoints when there are cues, evenly spaced points
// otherwise. Duplicates are dropped, so a short transcript gives fewer.
std::vector<double> CandidateTimes(const store::DramaEpisode& episode) {
  const double d = episode.DurationSeconds;
  const auto& cues = episode.Transcript;
  std::vector<double> out;
  // Written as a negation so that a NaN duration also gives an empty list.
  if (!(d > 0)) return out;
  int k = 8;
  double tail = 0;
  if (!cues.empty()) {
    double e = cues.back().EndSeconds;
    // A silent end of 1 to 5 seconds gets the eighth instant, in its middle, and the cues share
    // the other seven. With a duration of 60 and the last cue ending at 57, the tail instant is
    // 58.5.
    if (d - e >= 1 && d - e <= 5) {
      k = 7;
      tail = e + (d - e) * 0.5;
    }
  }
  const long long n = static_cast<long long>(cues.size());
  for (int i = 0; i < 8; ++i) {
    double t;
    if (n == 0) {
      // Dividing by nine keeps both ends free: a 90 second episode gives 10, 20 and so on up to
      // 80.
      t = (i + 1) * d / 9;
    } else if (k == 7 && i == 7) {
      t = tail;
    } else {
      // Spreads the picks from the first cue to the last. With 15 cues and k = 8 the indexes are
      // 0, 2, 4 up to 14; with 3 cues they are 0 four times, 1 three times and 2 once, and the
      // repeats are dropped below.
      const auto& c = cues[static_cast<size_t>((n - 1) * i / (k - 1))];
      t = (c.StartSeconds + c.EndSeconds) * 0.5;
    }
    // Keeps the instant short of the end of the video; the outer max stops a duration under 0.04
    // from giving a negative time.
    t = std::max(std::min(t, d - 0.04), 0.0);
    t = std::round(t * 1000) / 1000;
    if (std::none_of(out.begin(), out.end(), [&](double x) { return near(x, t); })) out.push_back(t);
  }
  return out;
}

// Each frame is cut by ffmpeg outside the project and without the service
// mutex (the slow part, while other series go on); it joins the series under
// the mutex, once the series, the episode's count of frames and the instant
// were checked again.
Result<std::vector<store::DramaFrame>> ExtractFrames(const StepDeps& d, const Context& ctx,
                                                     const std::string& seriesID, const std::string& episodeID) {
  // Both callers hold the mutex while this reads the instants already stored for the episode.
  auto episodeFrames = [&]() -> Result<std::vector<double>> {
    TRY(auto frames, d.Repo->Frames(seriesID));
    std::vector<double> out;
    for (const auto& f : frames)
      if (f.EpisodeID == episodeID) out.push_back(f.Seconds);
    return out;
  };
  store::DramaEpisode ep;
  fs::path source;
  // The series is not deleted while its frames are cut and added.
  workspace::Hold writing;
  std::vector<double> existing;
  {
    std::lock_guard lock(*d.mu);
    TRY(auto episodes, d.Repo->Episodes(seriesID));
    const store::DramaEpisode* found = nullptr;
    for (const auto& e : episodes)
      if (e.ID == episodeID) found = &e;
    if (!found) return fail("未找到当前剧集中的视频");
    // Copied because the list it points into ends with this block, while the cuts below still need
    // the episode.
    ep = *found;
    TRY(existing, episodeFrames());
    TRY(auto asset, d.Work->Workspace->GetAsset(seriesID, ep.AssetID));
    if (!asset) return fail("源视频不存在");
    TRY(auto series, d.Repo->GetSeries(seriesID));
    // Held before any path is resolved: the root does not move under the cut.
    TRY(writing, workspace::holdWrite(seriesID, MsgFramesRunningDelete,
                                      workspace::movingRefusal("剧集", series.Title, "正在提取候选画面")));
    TRY(source, d.Work->ResolveMediaPath(asset->Path));
    // Only the status matters here: a project folder that cannot be had ends the call before any
    // cutting.
    TRY_STATUS(d.Work->ProjectDir(seriesID));
  }

  std::string pattern = (fs::temp_directory_path() / "tavio-frames-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so pattern holds the real folder name only after
  // this call.
  if (::mkdtemp(pattern.data()) == nullptr) return fail(format("创建临时目录失败：%s", files::errnoText(errno)));
  const fs::path scratch = pattern;
  // Removes the folder on every return below, including the cuts that a break or continue leaves
  // behind. The error code overload keeps the destructor from throwing.
  struct RemoveScratch {
    fs::path p;
    ~RemoveScratch() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } removeScratch{scratch};

  workspace::AssetImporter importer{d.Work.get(), d.Media.get()};
  for (double t : CandidateTimes(ep)) {
    // This check and the next only save a needless cut, as they use the instants from the last
    // locked read. The same checks under the mutex decide.
    if (static_cast<int>(existing.size()) >= kMaxFramesPerEpisode) break;
    if (std::any_of(existing.begin(), existing.end(), [&](double x) { return near(x, t); })) continue;
    // Cancelling stops before the next cut; frames already added stay in the series.
    if (ctx.done()) return fail(ctx.errOr());
    store::DramaFrame frame;
    frame.ID = NewID("frame");
    frame.SeriesID = seriesID;
    frame.EpisodeID = episodeID;
    frame.Seconds = t;
    const fs::path cut = scratch / (frame.ID + ".jpg");
    TRY_STATUS(d.Media->ExtractFrame(ctx, source.string(), cut.string(), t));

    std::lock_guard lock(*d.mu);
    TRY_STATUS(d.Repo->GetSeries(seriesID));
    // Read again because another call may have added frames while ffmpeg ran without the mutex.
    TRY(existing, episodeFrames());
    if (static_cast<int>(existing.size()) >= kMaxFramesPerEpisode) break;
    if (std::any_of(existing.begin(), existing.end(), [&](double x) { return near(x, t); })) continue;
    // The picture's row is written with the frame's.
    auto imported = importer.Import(ctx, seriesID, "reference-image", cut, [&](store::Asset& a) -> Status {
      // The frame takes the id of the asset being imported, and both are passed to AddFrame
      // together.
      frame.AssetID = a.ID;
      return d.Repo->AddFrame(frame, &a);
    });
    std::error_code ec;
    // Removed before the result is looked at, so a failed import leaves no cut either.
    fs::remove(cut, ec);
    if (!imported) return fail(imported.error());
    existing.push_back(t);
  }
  (void)d.Repo->AddEvent(seriesID, store::EventInfo,
                         format("第 %d 集候选画面已提取，可选图裁剪并添加人物", ep.Sequence));
  // Returns the frames of the whole series, not only those of this episode.
  return d.Repo->Frames(seriesID);
}

// Sends the episode's frames and the plot to the vision model, checks the whole answer, then
// replaces the stored portraits of those frames. The mutex is taken only for that last step, so
// the slow model call does not block others.
Result<std::vector<store::DramaPortrait>> SuggestCharacters(const StepDeps& d, const Context& ctx,
                                                            const std::string& seriesID, const std::string& episodeID,
                                                            const aiclient::Generate& generate) {
  TRY(ModelHold ai, holdModel(d, seriesID, "portraits"));
  TRY(auto series, d.Repo->GetSeries(seriesID));
  TRY(auto frames, d.Repo->Frames(seriesID));

  Json sent = Json::array();
  std::vector<std::string> images;
  std::set<std::string> sentIDs;
  for (const auto& f : frames) {
    if (f.EpisodeID != episodeID) continue;
    if (images.size() >= static_cast<size_t>(kMaxFramesPerEpisode)) break;
    TRY(auto img, readAssetImage(d, seriesID, f.AssetID, "候选画面不存在"));
    TRY(auto jpeg, encodeJPEG(scaleToFit(img, kVisionSide), kVisionQuality));
    images.push_back("data:image/jpeg;base64," + crypto::base64Encode(jpeg));
    // Picture and description are appended in the same pass, so the two lists match by position.
    sent.push_back(store::toJson(f));
    sentIDs.insert(f.ID);
  }
  if (images.empty()) return fail("请先提取本集候选画面");
  std::string plot = series.Plot;
  if (plot.size() > kMaxPlotBytes) plot = std::string(utf8::prefix(plot, kSentPlotChars));

  TRY(Json result, generate(ctx, "portraits", portraitsPrompt(sent, plot), images));
  PortraitsAnswer a;
  TRY_STATUS(decodeResult(rawResult(result), a));
  // A missing list is refused, but an empty one is valid and clears the earlier portraits of the
  // frames sent.
  if (!a.characters || a.characters->size() > static_cast<size_t>(kMaxPortraits)) return fail("人物结果数量无效");
  // A blank picture on which each proposed crop is tried with the function CropFrame uses later;
  // the cut piece is thrown away and only the status counts.
  Image probe;
  probe.width = probe.height = 1000;
  probe.rgba.assign(static_cast<size_t>(1000) * 1000 * 4, 0);
  std::vector<store::DramaPortrait> portraits;
  for (const auto& p : *a.characters) {
    std::string name = utf8::trim(p.name);
    // One bad entry refuses the whole answer, and nothing is saved. The frame must be one that was
    // sent in this call.
    if (!sentIDs.contains(p.frame_id) || name.empty() || utf8::count(name) > kMaxNameChars ||
        p.description.size() > kMaxPortraitDescriptionBytes)
      return fail("人物结果或来源无效");
    TRY_STATUS(CropImage(probe, p.crop));
    store::DramaPortrait out;
    out.FrameID = p.frame_id;
    out.Name = p.name;
    out.Description = p.description;
    out.Crop = store::DramaCrop{p.crop.x, p.crop.y, p.crop.width, p.crop.height};
    portraits.push_back(std::move(out));
  }

  {
    std::lock_guard lock(*d.mu);
    TRY(auto doc, d.Repo->Analysis(seriesID));
    std::vector<store::DramaPortrait> merged;
    // Portraits of frames that were not sent are kept. If frames 1 to 5 were sent, an old portrait
    // on frame 1 goes and one on frame 9 stays, so repeated runs do not pile up.
    for (auto& p : doc.Portraits)
      if (!sentIDs.contains(p.FrameID)) merged.push_back(std::move(p));
    merged.insert(merged.end(), portraits.begin(), portraits.end());
    doc.Portraits = std::move(merged);
    TRY_STATUS(d.Repo->SaveAnalysis(seriesID, doc));
  }
  (void)d.Repo->AddEvent(seriesID, store::EventInfo,
                         format("视觉模型返回 %d 个人物候选，请确认姓名与裁剪范围", portraits.size()));
  return portraits;
}

// Cuts the crop into a new JPEG file and returns its path; on success the file is left for the
// caller to remove.
Result<std::string> CropFrame(const StepDeps& d, const std::string& seriesID, const std::string& frameID,
                              const Crop& crop) {
  TRY(auto frames, d.Repo->Frames(seriesID));
  const store::DramaFrame* frame = nullptr;
  // Searching only this series' frames refuses the id of a frame that belongs to another series.
  for (const auto& f : frames)
    if (f.ID == frameID) frame = &f;
  if (!frame) return fail("候选画面不属于当前剧集");
  TRY(auto img, readAssetImage(d, seriesID, frame->AssetID, "候选画面已丢失"));
  TRY(auto part, CropImage(img, crop));
  TRY(auto jpeg, encodeJPEG(part, kCropQuality));
  // The crop is written under the root in use, which does not move meanwhile.
  TRY(workspace::RootShare share, workspace::shareRoot("正在裁剪人物画面，完成后再更改位置"));
  TRY(auto dir, d.Work->ProjectDir(seriesID));
  // Named as an import's scratch: a kill before the caller removes it leaves
  // it for the start's sweep.
  TRY(auto temp, files::createTemp(dir / "assets", ".import-portrait-*.jpg"));
  // The descriptor is owned here, so nothing may return between this line and the close below.
  auto [path, fd] = temp;
  std::string_view rest = jpeg;
  bool ok = true;
  // write may take only part of the data, so the loop goes on with the rest; an interrupted call
  // is repeated.
  while (ok && !rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) ok = false;
    else rest.remove_prefix(static_cast<size_t>(n));
  }
  // Saved before close, which may change errno.
  int err = ok ? 0 : errno;
  // A failed close also counts as a failed write, but an earlier write error keeps its own
  // message.
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) {
    std::error_code ec;
    fs::remove(path, ec);
    return fail(format("写入裁剪图片失败：%s", files::errnoText(err)));
  }
  return path.string();
}

namespace {
// The character's name trimmed, refused when it or the description is of no valid length.
Status checkCharacter(store::Character& c) {
  // Trims the caller's object in place, so the trimmed name is the one that gets stored.
  c.Name = utf8::trim(c.Name);
  size_t chars = utf8::count(c.Name);
  if (chars < 1 || chars > kMaxNameChars || c.Description.size() > kMaxCharacterDescriptionBytes)
    return fail("人物名称或描述长度无效");
  return {};
}
}  // namespace

Status UpdateCharacter(const StepDeps& d, store::Character character, const std::string& oldName) {
  if (utf8::trimSpace(oldName).empty()) return fail("原人物名称无效");
  // Checked before the mutex is taken, so a bad character is refused without touching the
  // repository.
  TRY_STATUS(checkCharacter(character));
  // Uses the general overload with an edit that ignores the stored character and returns the given
  // one.
  return UpdateCharacter(d, character.ProjectID, character.ID, oldName,
                         [&](const store::Character&) -> Result<store::Character> { return character; });
}

Status UpdateCharacter(const StepDeps& d, const std::string& seriesID, const std::string& id, const std::string& oldName,
                       const std::function<Result<store::Character>(const store::Character&)>& edit) {
  std::lock_guard lock(*d.mu);
  TRY_STATUS(d.Repo->GetSeries(seriesID));
  return d.Repo->ChangeDramaCharacter(seriesID, id, oldName,
                                      [&](const store::Character& stored) -> Result<store::Character> {
                                        // The edit builds its result from the stored character,
                                        // and that result is checked before the repository
                                        // receives it. An error from either step is returned in
                                        // place of a character.
                                        TRY(store::Character c, edit(stored));
                                        TRY_STATUS(checkCharacter(c));
                                        return c;
                                      });
}

}  // namespace tavio::drama
