// The rules of publishing by hand: which files become publish drafts and how
// (an MP4 or MOV of at most 4 GiB, copied under exports/publish/ and checked
// to hold a video stream with a length, numbered as the next episodes), and
// the address a creator records for a published work.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "store/publish_repo.h"

namespace tavio::media {
class Manager;
}
namespace tavio::workspace {
class Service;
}

namespace tavio::publish {

inline constexpr std::uint64_t kPublishFileLimit = 4ull << 30;  // 4 GiB
// Where imported copies live, relative to the storage root.
inline constexpr std::string_view kPublishFolder = "exports/publish/";

struct PublishImportFailure {
  std::string file_name;
  std::string reason;
};
struct PublishImportResult {
  std::vector<store::PublishDraft> imported;
  std::vector<PublishImportFailure> failures;
};

// Keys "imported" (the drafts) and "failures" ("file_name", "reason").
nlohmann::ordered_json toJson(const PublishImportResult& r);

// The last element of a path written with either slash.
std::string lastElement(std::string_view path);
// The last element's extension ("" for none) in lower case, with its dot.
std::string lowerExtension(std::string_view name);

// The length of a probed video that has a picture and a length, or nothing.
std::optional<std::int64_t> probedDurationMs(const Context& ctx, const media::Manager& media,
                                             const std::filesystem::path& path);

// Imports each file as a draft; a file that fails is named in the failures
// with its reason and leaves neither a copy nor a row. More than 240 files at
// once are refused whole.
Result<PublishImportResult> importPublishVideos(const Context& ctx, store::PublishRepo& repo,
                                                const workspace::Service& work, const media::Manager& media,
                                                const std::vector<std::string>& paths);

// Removes the copy the import made for the draft draftID, named by its
// stored path: only a regular file directly inside the real exports/publish/
// folder of the storage root under the name the import gives that draft's
// copy ("<draft id>.mp4" or ".mov"), reached without following a link (the
// root itself may be one). True when a file was removed; any other path or
// name, a link, or a folder that is a link leaves everything as it is.
bool removeImportedCopy(const workspace::Service& work, std::string_view draftID, std::string_view stored);

// What a killed import leaves in exports/publish/: its temporary copies
// (".copy-*") and a copy under a draft's name that its import marked in
// flight (files::markPlacing), that no row of this database names and that
// is not the whole copy its mark records. Only files last changed before
// `before` (the program's start) are looked at; a copy without its import's
// mark, one that a row of the database mentions, a whole one (another copy
// of the database may name it) and every other file stay. Returns how many
// files were removed.
Result<int> sweepImportLeftovers(const workspace::Service& work, store::Querier& db,
                                 std::chrono::system_clock::time_point before);

// The address recorded for a published work: empty, or an outside HTTPS
// address of at most 2048 bytes without control characters or backslashes,
// in its normal form.
Result<std::string> publishedAddress(std::string_view address);

}  // namespace tavio::publish
