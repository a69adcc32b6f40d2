// File helpers: atomic replacement (temporary file in the target's folder,
// optional flush, rename over the target, flush of the folder), bounded
// reads, opening a file to read that never blocks on a FIFO or a device, and
// the NUL-byte refusal for paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <sys/stat.h>
#include <sys/types.h>

#include "core/error.h"

namespace tavio::files {

namespace fs = std::filesystem;

inline const ErrorId ErrPathNul{"path contains a NUL byte"};
inline const ErrorId ErrPathTooLong{"path too long"};
inline const ErrorId ErrTooLarge{"file too large"};
inline const ErrorId ErrNotRegular{"not a regular file"};
inline const ErrorId ErrIsLink{"symbolic link refused"};
inline const ErrorId ErrExists{"file exists"};

enum class Links { Follow, Refuse };

// Opens an existing file to read (O_RDONLY|O_CLOEXEC). The open itself never
// waits (O_NONBLOCK, cleared again once the file is known), and anything but
// a regular file, as fstat sees the opened descriptor, is refused with
// ErrNotRegular: a FIFO, a device, a socket or a folder cannot hold a reader.
// With Links::Refuse a link as the last element is refused with ErrIsLink.
// A missing file carries ErrNotFound. Fills *st when given.
Result<int> openRegular(const fs::path& path, Links links = Links::Follow, struct stat* st = nullptr);
// The same for a name inside an open folder.
Result<int> openRegularAt(int dirFd, const fs::path& name, Links links = Links::Follow, struct stat* st = nullptr);

struct AtomicOptions {
  mode_t mode = 0600;
  bool fsync = true;                // flush the file before the rename
  std::string tempPattern = ".tmp-*";  // "*" becomes random characters
};

// Writes bytes to path atomically: readers see the old or the new file, never
// a part. The temporary file is removed on every failure.
Status writeAtomic(const fs::path& path, std::string_view bytes, const AtomicOptions& opt = {});

// Creates a unique temporary file in dir from pattern ("*" replaced); returns
// its path and an open descriptor (O_RDWR|O_CLOEXEC, mode applied).
Result<std::pair<fs::path, int>> createTemp(const fs::path& dir, std::string_view pattern, mode_t mode = 0600);

// What a finished file holds: its length and its SHA-256 (64 lower-case hex
// digits).
struct FileRecord {
  std::uint64_t size = 0;
  std::string sha256;
  // Whose copy it is, in a folder several databases share: the mark of the
  // database that made it (store::databaseMark); empty for none.
  std::string owner;
};

struct CopyOptions {
  std::uint64_t limit = UINT64_MAX;      // bytes; a longer source is refused with ErrTooLarge
  mode_t mode = 0644;
  std::string tempPattern = ".copy-*";  // "*" becomes random characters
  // Names the copy's fault points (core/fault.h) when set: "<prefix>.created",
  // ".written" (after each block), ".synced" and ".renamed".
  std::string faultPrefix;
  // When false an existing target is kept and the copy refused with ErrExists.
  bool replace = true;
  // When set, called with the record of the copy once it is whole and
  // flushed, before it takes the target's name; an error ends the copy
  // there, with nothing under the target's name.
  std::function<Status(const FileRecord&)> beforeRename;
  Links sourceLinks = Links::Follow;
};

// Copies source (a regular file, opened by openRegular) to target through a
// temporary file beside the target, flushed to the disk before it takes the
// target's name. On every failure the target is untouched and no temporary
// file remains.
Status copyFileAtomic(const fs::path& source, const fs::path& target, const CopyOptions& opt = {});

// Opens the folder rel (slash-separated, relative, no "..") below root, an
// open folder descriptor (O_DIRECTORY|O_CLOEXEC): root itself is followed,
// but no element of rel may be a link; a link or anything but a folder there
// is refused (ErrIsLink, ErrNotRegular), a missing one carries ErrNotFound.
// An empty rel opens root.
Result<int> openFolderBeneath(const fs::path& root, std::string_view rel);
// Opens the regular file rel below root the same way: its folders as
// openFolderBeneath does, the file itself as openRegularAt with Links::Refuse,
// so that what is opened lies below root whatever is renamed meanwhile.
Result<int> openRegularBeneath(const fs::path& root, std::string_view rel, struct stat* st = nullptr);

// One entry of an open folder, looked at without following a link.
struct FolderEntry {
  std::string name;
  struct stat st;
};
// The entries of an open folder ("." and ".." left out); the descriptor stays open.
Result<std::vector<FolderEntry>> listFolder(int dirFd);

// Removes name in an open folder when it is a regular file (a link, a folder
// or anything else is kept and refused with ErrNotRegular).
Status removeRegularAt(int dirFd, const std::string& name);

// Removes the regular files of an open folder that were last changed before
// `before` and that `leftover` calls left over (true); links, folders and
// every other file stay. An error of `leftover` stops the sweep. Returns how
// many were removed.
Result<int> sweepLeftovers(int dirFd, std::chrono::system_clock::time_point before,
                           const std::function<Result<bool>(const std::string& name)>& leftover);

// The mark of a file in flight: before a file takes its final name `name` in
// dir, ".placing-<name>" is made beside it, holding the record of the
// finished file, and flushed with its folder; whoever placed the file removes
// the mark once the file is recorded (or removed again). A mark found later
// is the only sign that a file under a final name may be half-done. Returns
// the mark's path.
Result<fs::path> markPlacing(const fs::path& dir, std::string_view name, const FileRecord& finished);
// The final name a mark made by markPlacing stands for, or nothing.
std::optional<std::string> placingTarget(std::string_view markName);
// Whose a folder of marked files is: one database's alone (a project's
// folder, whose database knows every row that may name its files), or
// shared by every database over the storage root.
enum class FolderOf { OneDatabase, AnyDatabase };
// For a mark found by a sweep in an open folder, unless `recorded`: removes
// the file it stands for (a regular file only, never a link). In a folder of
// one database that is every such file, whole or not: the import was killed
// before its row. In a shared folder only a file that is not the finished
// file the mark records goes: a kill may have come after its row was written,
// in a copy of the database other than the one at hand; a mark without a
// record (or one that cannot be read) leaves the decision to `recorded`
// alone there. A mark in a shared folder whose record names `self` as its
// owner is the database at hand's alone: its file goes, whole or not, as in
// a folder of one database; one that names another owner leaves its file
// and itself to that database. True when the mark has done its work and may
// go too; false when the file could not be read to the end or is another's.
bool settlePlacing(int dirFd, const std::string& target, bool recorded, FolderOf folder,
                   std::string_view self = {});

// rename(2) plus a flush of the target's folder.
Status renameReplace(const fs::path& from, const fs::path& to);
// write(2) until every byte is written (EINTR retried).
Status writeAll(int fd, std::string_view bytes);
Status fsyncFile(int fd);
Status fsyncDir(const fs::path& dir);

// Reads a whole file; ErrTooLarge past maxBytes.
Result<std::string> readFile(const fs::path& path, std::uint64_t maxBytes = UINT64_MAX);

bool hasNul(std::string_view path);
// The longest path the system takes, in bytes (PATH_MAX less its NUL).
inline constexpr std::size_t kMaxPathBytes = 4095;
// Refuses a path holding a NUL byte (ErrPathNul) or longer than the system
// takes (ErrPathTooLong, naming the path as shownPath cuts it), before any
// work is done with it.
Status checkPath(std::string_view path);
// A path cut to a readable length for a message: its start and its end (the
// file's name) around "…" when it has more than 160 characters.
std::string shownPath(std::string_view path);

// errno text in the system's words.
std::string errnoText(int err);

// A path written as text for messages.
inline std::string str(const fs::path& p) { return p.string(); }

}  // namespace tavio::files
