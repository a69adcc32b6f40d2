// Files that travel between the browser and the program on the browser road.
// Chosen and dropped files arrive as uploads into a batch: a private folder
// under the staging folder of the storage root ("temp/browser-road", 0700),
// each file under a temporary name, flushed and renamed once whole, its size
// checked against the batch's limit while it arrives. Files saved for the
// browser (the road's save dialog) wait in a batch of their own until their
// download has been sent. The staging folder is emptied when the road starts.
// Below the storage root's temp folder nothing is followed: folders and files
// are made and opened relative to their folder's descriptor, and a link (or a
// file) where a folder or file should be refuses the upload.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "core/error.h"

namespace tavio::shell {

// An open folder descriptor, closed with its last owner.
class StagedFolder;

class UploadStaging {
 public:
  // The largest file accepted when the asking import names no limit.
  static constexpr std::int64_t kDefaultMaxBytes = 8LL * 1024 * 1024 * 1024;
  static constexpr std::size_t kMaxFiles = 2000;

  // `root` answers the current storage root (it may change while running).
  explicit UploadStaging(std::function<std::filesystem::path()> root);

  // Removes everything an earlier run left.
  void wipe();

  // A new batch for uploads; nullopt limits mean the default.
  Result<std::string> open(std::int64_t maxBytes, std::string tooLarge);
  std::optional<std::filesystem::path> dir(const std::string& id) const;

  // One file arriving: write() as the bytes come, then finish(). A receiver
  // dropped before finish() leaves nothing behind.
  class Receiver {
   public:
    ~Receiver();
    Status write(const char* data, std::size_t len);
    Status finish();

   private:
    friend class UploadStaging;
    Receiver() = default;
    UploadStaging* owner_ = nullptr;
    std::string batch_;
    std::string relative_;
    std::shared_ptr<const StagedFolder> base_;    // the staging folder of its batch
    std::shared_ptr<const StagedFolder> folder_;  // where the file lands
    std::string temp_;                            // its name while it arrives
    std::string leaf_;                            // and once whole
    int fd_ = -1;
    std::int64_t received_ = 0;
    std::int64_t limit_ = 0;
    std::string tooLarge_;
    bool done_ = false;
  };
  // `relative` is the file's name, or its path inside a chosen folder
  // ("剧集/第1集.mp4"); `declared` its announced length (-1 when unknown).
  Result<std::unique_ptr<Receiver>> receive(const std::string& id, const std::string& relative,
                                            std::int64_t declared);

  // The absolute paths of received files of a batch, in the order given;
  // a name that did not arrive whole is an error.
  Result<std::vector<std::string>> paths(const std::string& id, const std::vector<std::string>& relative) const;

  // Removes a batch and its files.
  void release(const std::string& id);
  // The ids of open batches that `text` names (a path inside them).
  std::vector<std::string> mentioned(std::string_view text) const;
  // The batch that holds an absolute path, if any.
  std::optional<std::string> batchOf(const std::string& path) const;

  // A place for one file the browser will download, named `name` (its last
  // path element is kept; an unusable name becomes "下载文件").
  Result<std::filesystem::path> saveTarget(const std::string& name);
  // Opens a file saved at a saveTarget place to read, through its batch's
  // folder and never through a link; anything but a regular file there is
  // refused at once. Fills *st.
  Result<int> openSaved(const std::filesystem::path& path, struct stat* st) const;

 private:
  struct Batch {
    std::filesystem::path dir;
    std::shared_ptr<const StagedFolder> base;    // the staging folder it was made in
    std::shared_ptr<const StagedFolder> folder;  // the batch's own folder
    std::int64_t maxBytes = kDefaultMaxBytes;
    std::string tooLarge;
    std::set<std::string> received;
    std::set<std::string> arriving;
  };
  std::filesystem::path base() const;
  // The staging folder, made when missing, never through a link.
  Result<std::shared_ptr<const StagedFolder>> openBase() const;
  void arrived(const Receiver& r, bool whole);
  std::function<std::filesystem::path()> root_;
  mutable std::mutex mu_;
  std::map<std::string, Batch> batches_;
};

// Checks a relative upload path: non-empty UTF-8 elements separated by "/",
// none of them "." or "..", no backslash, NUL or control character.
Status checkUploadPath(std::string_view relative);

}  // namespace tavio::shell
