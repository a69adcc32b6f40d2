// Asset import: the only road by which a file becomes a project asset. The
// file is checked (role, kind, size, extension, real content), copied into
// the project's "assets" folder under a temporary name while it is hashed,
// given its final name once its content passed, probed (audio and video) and
// recorded. On any failure before the row is written, no row and no file of
// the import remain; a kill before it leaves the copy marked in flight, and
// the start's sweep removes it (sweepImportLeftovers). While it runs, the
// project is held as written (workspace/writes.h): it is not deleted under it.
//
//   workspace::AssetImporter im{work.get(), media.get()};
//   TRY(auto asset, im.Import(ctx, projectID, "storyboard-video", "/home/u/clip.mp4"));
//   // the asset's row and the caller's own in one transaction:
//   TRY(auto clip, im.Import(ctx, projectID, role, path, [&](store::Asset& a) { return repo->AddFrame(f, &a); }));
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "store/workspace_repo.h"

namespace tavio::media {
class Manager;
}

namespace tavio::workspace {

class Service;

// Refuses, before any work, a source path that no import could open: one
// longer than the system takes ("源文件无法访问（…）：文件名或路径太长", the
// path cut to a readable length) or one holding a NUL byte.
Status CheckImportPath(std::string_view source);

// What a delete of a project is told while one of its imports runs.
inline constexpr std::string_view MsgAssetImportRunningDelete = "正在导入资产，完成后才能删除";

// Writes the new asset's row, with whatever rows name it, as one write: a
// failure leaves none of them.
using RecordAsset = std::function<Status(store::Asset& asset)>;

struct AssetImporter {
  const Service* work = nullptr;
  // Needed only for audio and video.
  const media::Manager* media = nullptr;

  // The new asset as read back from the store. The context reaches only the
  // probe. `record`, when given, writes the asset's row in place of the
  // plain insert; its failure is the import's, and the copy goes again.
  Result<store::Asset> Import(const Context& ctx, std::string_view projectID, std::string_view role,
                              const std::filesystem::path& source, const RecordAsset& record = {}) const;
  // All paths or none: on a failure the assets already imported by this call
  // are deleted again and that failure is returned.
  Result<std::vector<store::Asset>> ImportProjectAssets(const Context& ctx, std::string_view projectID,
                                                        std::string_view role,
                                                        const std::vector<std::filesystem::path>& sources) const;
  // Moves the file aside, deletes the row, then removes the file (or gives it
  // its name back when the row cannot be deleted).
  Status Delete(std::string_view projectID, std::string_view assetID) const;
};

// An image already read and checked, as a new character's picture.
struct CharacterImage {
  std::string_view bytes;
  std::string_view ext;       // with its dot, in lower case
  std::string_view mimeType;
  std::string_view sha256;    // of bytes
};

// A new character (its name trimmed, not blank) with its picture: the file
// is written into the project's "assets" folder under a temporary name,
// given the new asset's name marked in flight, then the character (whose
// avatar it is) and its asset row are written as one. A failure leaves none
// of them; a kill leaves all of them, or a marked file that the start's sweep
// removes. Answers both rows as stored.
Result<std::pair<store::Character, store::Asset>> addCharacterWithImage(const Service& work, store::Character c,
                                                                       const CharacterImage& image);

// What a killed import or delete leaves in the "assets" folder of a project
// folder this database knows: the import's temporary files (".import-*"), a
// copy under an asset's final name that its import marked in flight (the
// mark, files::markPlacing, stays until the row exists) that no row of this
// database names, whole or not, and a file a delete had moved aside (given
// its name back while its row stands, else removed). Only files last changed before
// `before` (the program's start) are looked at; a file under a final name
// without its import's mark, links, every other file and the folders of
// projects the database does not know stay. Returns how many files were
// removed.
Result<int> sweepImportLeftovers(const Service& work, std::chrono::system_clock::time_point before);

}  // namespace tavio::workspace
