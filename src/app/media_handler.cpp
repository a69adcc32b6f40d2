/*
 * Answers the page's media requests with files from the storage root or with what a feature's hook
 * returns. mediaHandler takes the two hook addresses first and splits other paths into parts;
 * select turns project, kind and id into a stored path and the rule for finding its file. That
 * path is cleaned, held to the project's folder by its text, resolved to a real file, then opened
 * by walking down from the real root. A refusal of a project file is the same 404 whatever its
 * cause. The source and hooks live in per-App state.
 */
#include "app/media_handler.h"

#include <sys/stat.h>

#include <cctype>
#include <system_error>
#include <vector>

#include "app/app.h"
#include "app/media_source.h"
#include "core/files.h"
#include "core/paths.h"
#include "workspace/paths.h"

namespace tavio::app {

namespace fs = std::filesystem;

namespace {

const char* const kNotFound = "404 page not found";

// The dot is sought after the last slash, so "a.b/clip" has no extension, while "x/Clip.MP4" gives
// ".mp4" with its dot.
std::string lowerExt(std::string_view path) {
  auto slash = path.find_last_of('/');
  auto base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(base.substr(dot));
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

bool allowedExtension(std::string_view path) {
  static const char* const allowed[] = {".jpg", ".jpeg", ".png", ".webp", ".mp4", ".mov", ".mkv", ".webm"};
  std::string ext = lowerExt(path);
  for (const char* a : allowed)
    if (ext == a) return true;
  return false;
}

// substr stops at the end of a shorter s, which then compares unequal. An empty prefix matches
// everything; openResolved relies on that for its empty `within`.
bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Empty pieces are kept, so "media//x" gives three and an empty text gives one. The pieces are
// views into s, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // Runs one step past the last character so that the final piece is pushed too.
  for (std::size_t i = 0; i <= s.size(); ++i) {
    if (i == s.size() || s[i] == sep) {
      out.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// The id becomes a file name in cloneFrameMedia, so dots and slashes are refused along with
// anything else that could change the folder.
bool validShotID(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')) return false;
  return true;
}

bool usesOutputRule(std::string_view category) {
  return category == "long-video" || category == "img-to-video" || category == "video-clone" ||
         category == "char-replace" || category == "prod-replace";
}

// Which stored path a kind serves, and whether the output rule finds its file.
struct Selected {
  // Empty means there is nothing to serve; mediaHandler turns that into a 404.
  std::string stored;
  bool outputRule = false;
};

// A failed lookup, a missing record, an unknown kind and a project of the wrong category all end
// as an empty Selected, so the caller can't tell them apart.
Selected select(MediaSource& src, const std::string& projectID, std::string_view kind, const std::string& id) {
  auto project = src.project(projectID);
  if (!project || !*project) return {};
  const MediaProject& p = **project;
  if (kind == "asset") {
    auto a = src.assetPath(projectID, id);
    if (a && *a) return {**a, false};
  } else if (kind == "output") {
    // The category doesn't decide whether the output is served, just which of the two resolvers
    // finds its file.
    if (id == "final") return {p.outputPath, usesOutputRule(p.category)};
  } else if (kind == "character") {
    auto c = src.characterImage(projectID, id);
    if (c && *c) return {**c, false};
  } else if (kind == "clone-shot") {
    if (p.category != "video-clone") return {};
    auto sb = src.storyboard(projectID, id);
    if (sb && *sb && (*sb)->status == "generated") return {(*sb)->videoPath, true};
  } else if (kind == "clone-frame") {
    if (p.category == "video-clone") return {cloneFrameMedia(projectID, id), false};
  } else if (kind == "hot-episode") {
    // Nine digits reach at most 999999999, which fits a 32-bit int, and the loop below admits
    // digits alone, so std::stoi has no input left to throw on. "007" means episode 7.
    if (p.category != "hot-drama" || id.empty() || id.size() > 9) return {};
    for (char c : id)
      if (c < '0' || c > '9') return {};
    int number = std::stoi(id);
    auto eps = src.hotEpisodes(projectID);
    if (!eps) return {};
    std::string out;
    // A later episode with an empty output replaces an earlier one of the same number too, and
    // then nothing is served.
    for (const auto& e : *eps)
      if (e.number == number) out = e.output;  // the last of that number
    if (!out.empty()) return {out, true};
  }
  return {};
}

AssetResponse serveCreationImage(App& app, const AssetRequest& req, std::string_view taskNo) {
  // Four characters of prefix and 32 uppercase hexadecimal digits make 36; lowercase digits are
  // refused. The scan starts at 4, just past the prefix.
  bool valid = taskNo.size() == 36 && hasPrefix(taskNo, "AIT-");
  for (std::size_t i = 4; valid && i < taskNo.size(); ++i) {
    char c = taskNo[i];
    valid = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
  }
  if (!valid) return textResponse(404, kNotFound);
  auto& hooks = mediaFeatureHooks(app);
  if (!hooks.readCreationImage) return textResponse(502, "image unavailable");
  auto png = hooks.readCreationImage(app, req.ctx, std::string(taskNo));
  if (!png) return textResponse(502, "image unavailable");
  AssetResponse base;
  base.setHeader("Content-Type", "image/png");
  base.setHeader("X-Content-Type-Options", "nosniff");
  base.setHeader("Cache-Control", "private, no-store");
  return serveBytes(req, std::string(taskNo) + ".png", std::nullopt, std::move(*png), std::move(base));
}

// Opens a resolved file (a path inside the real storage root, its links
// already followed) once, walking down from the real root with no link
// followed: a link renamed into its way since it was resolved refuses the
// file instead of leading out of the root. `within` is the folder below the
// root it must lie in (empty: anywhere).
Result<std::shared_ptr<const OpenFile>> openResolved(const fs::path& storageRoot, const fs::path& file,
                                                     const std::string& within, struct stat& st) {
  TRY(fs::path root, workspace::absolutePath(storageRoot));
  std::error_code ec;
  // Both sides must be free of links before they are compared as text, or a root reached through a
  // link would not match its own files.
  fs::path realRoot = fs::canonical(root, ec);
  if (ec) return fail(Error(ec.message()));
  std::string rel = file.lexically_relative(realRoot).generic_string();
  // For root /data, /data/projects/p1/a.mp4 becomes "projects/p1/a.mp4". A file outside begins
  // with "..", the root itself is ".", and paths that can't be related give an empty text.
  if (rel.empty() || rel == "." || hasPrefix(rel, "..") || !hasPrefix(rel, within)) return fail("媒体路径越界");
  TRY(int fd, files::openRegularBeneath(realRoot, rel, &st));
  return std::make_shared<const OpenFile>(fd);
}

}  // namespace

// An empty path isn't refused here, so both callers test the stored text for emptiness themselves.
std::optional<std::string> cleanStoredPath(std::string_view stored) {
  if (stored.find('\\') != std::string_view::npos || stored.find('\0') != std::string_view::npos) return std::nullopt;
  return paths::clean(stored);
}

std::string cloneFrameMedia(std::string_view projectID, std::string_view shotID) {
  if (!validShotID(shotID)) return {};
  return "projects/" + std::string(projectID) + "/clone-frames/" + std::string(shotID) + ".jpg";
}

Result<fs::path> resolveLongVideoOutput(const fs::path& storageRoot, std::string_view projectID,
                                        std::string_view stored) {
  if (stored.empty()) return fail("当前项目尚未合成成片");
  std::string prefix = "projects/" + std::string(projectID) + "/";
  auto clean = cleanStoredPath(stored);
  // Cleaning has to come before the prefix test: for project p1, "projects/p1/../p2/a.mp4" becomes
  // "projects/p2/a.mp4" and fails. The slash ending the prefix keeps p1 from matching p10.
  if (!clean || !hasPrefix(*clean, prefix) || lowerExt(*clean) != ".mp4") return fail("成片路径无效");
  TRY(fs::path root, workspace::absolutePath(storageRoot));
  TRY(fs::path file, workspace::ResolveMediaPath(root, *clean));
  std::error_code ec;
  fs::path realRoot = fs::canonical(root, ec);
  if (ec) return fail(Error(ec.message()));
  // The file as it really lies, relative to the real root.
  fs::path realFile = fs::weakly_canonical(file, ec);
  if (ec) return fail("成片路径不属于当前项目");
  fs::path rel = realFile.lexically_relative(realRoot);
  std::string relText = rel.generic_string();
  // The same prefix test again, now on the real location: a link inside the project's folder may
  // point into another project.
  if (rel.empty() || hasPrefix(relText, "..") || !hasPrefix(relText, prefix)) return fail("成片路径不属于当前项目");
  struct stat st{};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail("成片文件不存在");
  return file;
}

AssetResponse mediaHandler(App& app, const AssetRequest& req) {
  if (req.method != "GET" && req.method != "HEAD") return emptyResponse(405);
  if (hasPrefix(req.path, "/hot-cover/")) {
    auto& hooks = mediaFeatureHooks(app);
    if (hooks.serveHotCover) return hooks.serveHotCover(app, req);
    return textResponse(404, kNotFound);
  }
  if (hasPrefix(req.path, "/creation-image/")) {
    return serveCreationImage(app, req, std::string_view(req.path).substr(std::string_view("/creation-image/").size()));
  }
  // Drops the leading slash, so "/media/p1/asset/a7" gives exactly the four parts wanted. An empty
  // path is cut at 0 because substr(1) on it would throw.
  auto parts = split(std::string_view(req.path).substr(req.path.empty() ? 0 : 1), '/');
  auto src = mediaSource(app);
  if (parts.size() != 4 || parts[0] != "media" || !src || !src->ready()) return textResponse(404, kNotFound);
  std::string projectID(parts[1]);
  std::string id(parts[3]);
  Selected sel = select(*src, projectID, parts[2], id);
  auto clean = cleanStoredPath(sel.stored);
  if (sel.stored.empty() || !clean || !hasPrefix(*clean, "projects/" + projectID + "/") || !allowedExtension(*clean))
    return textResponse(404, kNotFound);
  fs::path root = src->storageRoot();
  Result<fs::path> file = sel.outputRule ? resolveLongVideoOutput(root, projectID, sel.stored)
                                         : workspace::ResolveMediaPath(root, *clean);
  if (!file) return textResponse(404, kNotFound);
  struct stat st{};
  // With the output rule the real file must lie in the project's folder as well; the other kinds
  // need just lie below the storage root.
  auto opened = openResolved(root, *file, sel.outputRule ? "projects/" + projectID + "/" : std::string(), st);
  if (!opened) return textResponse(404, kNotFound);
  AssetResponse base;
  base.setHeader("X-Content-Type-Options", "nosniff");
  base.setHeader("Cache-Control", "no-cache");
  return serveFile(req, file->string(), std::move(*opened), st, std::move(base));
}

// ---- wiring ----

namespace {
struct MediaWiring {
  std::mutex mu;
  std::shared_ptr<MediaSource> source;
  MediaFeatureHooks hooks;
};
}  // namespace

void setMediaSource(App& app, std::shared_ptr<MediaSource> source) {
  auto& w = app.state<MediaWiring>();
  std::lock_guard lock(w.mu);
  w.source = std::move(source);
}

// Hands out a shared owner taken under the lock, so a request keeps its source alive even if
// setMediaSource replaces it meanwhile. Null until one is set.
std::shared_ptr<MediaSource> mediaSource(App& app) {
  auto& w = app.state<MediaWiring>();
  std::lock_guard lock(w.mu);
  return w.source;
}

// The reference is returned without taking mu, which guards `source` alone, so hooks need to be in
// place before requests run concurrently.
MediaFeatureHooks& mediaFeatureHooks(App& app) { return app.state<MediaWiring>().hooks; }

}  // namespace tavio::app
