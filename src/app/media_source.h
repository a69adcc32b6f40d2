// What the local media addresses and the output exports read of the store
// and the features: projects, assets, characters, storyboards and hot-drama
// episodes, over the workspace service of the App. The implementation over
// the store is installed at start-up (setMediaSource); without one every
// media address is 404 and the exports answer that the project service is
// not ready.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace tavio::app {

class App;
struct AssetRequest;
struct AssetResponse;

struct MediaProject {
  std::string category;
  std::string outputPath;  // storage-relative, may be empty
};

struct MediaStoryboard {
  std::string status;
  std::string videoPath;
};

struct MediaEpisode {
  int number = 0;
  std::string output;
};

class MediaSource {
 public:
  virtual ~MediaSource() = default;
  // False while the workspace service is missing.
  virtual bool ready() = 0;
  // The storage root: the configured storage path, "./user_data" when empty.
  virtual std::filesystem::path storageRoot() = 0;
  // nullopt when the record is missing; errors of the lookup are returned.
  virtual Result<std::optional<MediaProject>> project(const std::string& projectID) = 0;
  virtual Result<std::optional<std::string>> assetPath(const std::string& projectID, const std::string& assetID) = 0;
  virtual Result<std::optional<std::string>> characterImage(const std::string& projectID,
                                                            const std::string& characterID) = 0;
  virtual Result<std::optional<MediaStoryboard>> storyboard(const std::string& projectID,
                                                            const std::string& storyboardID) = 0;
  // The episodes of a hot-drama project's document (empty when it has none).
  virtual Result<std::vector<MediaEpisode>> hotEpisodes(const std::string& projectID) = 0;
};

// Answers owned by the features: the topic covers and the creation images.
struct MediaFeatureHooks {
  // "/hot-cover/<topic>"; without a hook the answer is 404.
  std::function<AssetResponse(App&, const AssetRequest&)> serveHotCover;
  // The PNG of a succeeded image task; without a hook the image is unavailable.
  std::function<Result<std::string>(App&, const Context&, const std::string& taskNo)> readCreationImage;
};

void setMediaSource(App& app, std::shared_ptr<MediaSource> source);
std::shared_ptr<MediaSource> mediaSource(App& app);
MediaFeatureHooks& mediaFeatureHooks(App& app);

}  // namespace tavio::app
