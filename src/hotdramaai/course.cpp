/*
 * Turns a course file or ZIP package on disk into a checked course, and copies a package's
 * materials out on request. openTeachingCourse picks the route by extension; both routes end in
 * readTeachingManifest and then validateTeachingCourse, so they share the same content rules.
 * libarchive reads forwards, so a package is opened afresh for each step: one pass lists the
 * entries, another reads course.json, and each unpack makes its own. An entry's position in the
 * archive ties these passes together, so the package must stay unchanged on disk between opening
 * and unpacking.
 */
#include "hotdramaai/course.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <memory>
#include <set>

#include "core/files.h"
#include "core/format.h"
#include "core/json.h"
#include "core/utf8.h"

namespace tavio::hotdramaai {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MsgCourseUnreadable = "课程分镜 JSON 无法读取或超过大小上限";
constexpr std::string_view kMaterialsDir = "materials/";

Status decodeShot(const Json& j, store::HotDramaShot& s) {
  if (j.is_null()) return {};
  if (!j.is_object()) return fail(Error("json: shot is not an object", json::ErrType));
  json::Fields f(j, json::Mode::Lenient, true);
  TRY_STATUS(f.get("id", s.id));
  TRY_STATUS(f.get("duration_seconds", s.duration_seconds));
  TRY_STATUS(f.get("scene", s.scene));
  TRY_STATUS(f.get("line", s.line));
  TRY_STATUS(f.get("prompt", s.prompt));
  TRY_STATUS(f.get("image_prompt", s.image_prompt));
  TRY_STATUS(f.get("video_prompt", s.video_prompt));
  TRY_STATUS(f.get("clip_asset_id", s.clip_asset_id));
  TRY_STATUS(f.get("clip_source", s.clip_source));
  return {};
}

Status decodeCourse(const Json& j, TeachingCourse& c) {
  if (j.is_null()) return {};
  if (!j.is_object()) return fail(Error("json: course is not an object", json::ErrType));
  json::Fields f(j, json::Mode::Lenient, true);
  TRY_STATUS(f.get("stage", c.stage));
  TRY_STATUS(f.get("title", c.title));
  TRY_STATUS(f.get("script", c.script));
  // A missing or null list leaves c.shots empty, which decoding accepts and validateTeachingCourse
  // then refuses. A null element still becomes a shot, so shot numbers in later messages match
  // positions in the file.
  if (const Json* shots = f.find("shots"); shots && !shots->is_null()) {
    if (!shots->is_array()) return fail(Error("json: shots is not a list", json::ErrType));
    for (const Json& s : *shots) {
      store::HotDramaShot shot;
      TRY_STATUS(decodeShot(s, shot));
      c.shots.push_back(std::move(shot));
    }
  }
  return {};
}

// Takes everything from the last dot, lower-cased: "Lesson.ZIP" gives ".zip". Unlike
// fs::path::extension, a file named just ".zip" also counts as having that extension.
std::string lowerExtension(const fs::path& p) {
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  return utf8::toLowerASCII(name.substr(dot));
}

struct ArchiveCloser {
  void operator()(struct archive* a) const {
    archive_read_close(a);
    archive_read_free(a);
  }
};
using ArchivePtr = std::unique_ptr<struct archive, ArchiveCloser>;

Error archiveError(struct archive* a) {
  const char* text = archive_error_string(a);
  return Error(std::string("课程包无法读取：") + (text ? text : "未知错误"));
}

// Enables ZIP alone, so libarchive does not recognise other formats. On failure the error text is
// copied into the Error before the handle that owns it is freed.
Result<ArchivePtr> openArchive(const fs::path& path) {
  ArchivePtr a(archive_read_new());
  if (!a) return fail("课程包无法读取");
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) return fail(archiveError(a.get()));
  return a;
}

// The archive positioned at the data of entry `index`.
Result<ArchivePtr> openEntry(const fs::path& path, std::size_t index) {
  TRY(ArchivePtr a, openArchive(path));
  struct archive_entry* e = nullptr;
  // Counts every header, directories included, exactly as the listing pass in readTeachingArchive
  // does; skipping some kinds here would shift all stored positions. An index past the end runs
  // into ARCHIVE_EOF and fails.
  for (std::size_t i = 0;; ++i) {
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) return fail("课程包无法读取");
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archiveError(a.get()));
    if (i == index) return a;
  }
}

// Reads at most `limit` bytes of the open entry through `sink`; the count read.
Result<std::int64_t> copyEntry(struct archive* a, std::int64_t limit, const std::function<Status(const char*, size_t)>& sink) {
  std::int64_t total = 0;
  char buf[64 * 1024];
  while (total < limit) {
    // The last request shrinks to what the limit leaves, so total can never exceed limit. Callers
    // pass their real maximum plus one and recognise oversized data by the extra byte.
    auto want = static_cast<size_t>(std::min<std::int64_t>(sizeof buf, limit - total));
    la_ssize_t n = archive_read_data(a, buf, want);
    if (n < 0) return fail(archiveError(a));
    if (n == 0) break;
    TRY_STATUS(sink(buf, static_cast<size_t>(n)));
    total += n;
  }
  return total;
}

}  // namespace

Result<TeachingCourse> readTeachingManifest(std::string_view bytes) {
  if (bytes.size() > kMaxCourseBytes) return fail(std::string(MsgCourseUnreadable));
  auto j = json::parse(bytes);
  if (!j) return fail(std::string(MsgCourseUnreadable));
  TeachingCourse c;
  // A JSON null decodes without error to a course with stage 0, which the stage check in
  // validateTeachingCourse refuses.
  if (!decodeCourse(*j, c)) return fail(std::string(MsgCourseUnreadable));
  return c;
}

Status validateTeachingCourse(const TeachingCourse& c, std::size_t materials) {
  if (c.stage < 1 || c.stage > 3) return fail("课程阶段应为 1、2 或 3");
  // The script is measured in bytes, not characters: 80,000 bytes hold about 26,600 Chinese
  // characters at three bytes each.
  if (c.shots.empty() || c.shots.size() > kMaxCourseShots || utf8::trimSpace(c.script).empty() ||
      c.script.size() > kMaxCourseScriptBytes)
    return fail("请填写完整剧本和分镜，最多 40 个镜头");
  // A bare course file is validated with 0 materials, so it can only be stage 1 or 3.
  if (c.stage == 2 && materials == 0) return fail("第二阶段请使用包含配套素材的 ZIP 课程包");
  for (std::size_t i = 0; i < c.shots.size(); ++i) {
    const auto& s = c.shots[i];
    if (utf8::trimSpace(s.scene).empty() || utf8::trimSpace(s.prompt).empty() || s.duration_seconds < 2 ||
        s.duration_seconds > 12)
      return fail(format("分镜 %d 需要画面描述、镜头提示词和 2 至 12 秒时长", i + 1));
  }
  return {};
}

bool validTeachingMaterialName(std::string_view name) {
  if (name.empty() || name.size() > 180 || utf8::trimSpace(name) != name) return false;
  // The unsigned type matters: as signed char, UTF-8 bytes from 0x80 up would be negative and fail
  // the control character test. Refusing slashes also rules out subfolders such as
  // "materials/a/b.png".
  for (unsigned char c : name) {
    if (c < 0x20 || std::string_view("/\\:\"<>|?*").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = utf8::toLowerASCII(name.substr(dot));
  for (std::string_view ok : {".jpg", ".jpeg", ".png", ".webp", ".mp3", ".mp4", ".wav", ".srt", ".txt"})
    if (ext == ok) return true;
  return false;
}

// The name comes from the index alone, never from the package: index 0 gives
// "teaching-material-01", without an extension.
fs::path teachingMaterialPath(const fs::path& projectDir, std::size_t index) {
  return projectDir / "assets" / format("teaching-material-%02d", index + 1);
}

Result<OpenedCourse> readTeachingArchive(const fs::path& path) {
  struct Entry {
    std::string name;
    unsigned type = 0;
    std::int64_t size = 0;
  };
  std::vector<Entry> entries;
  {
    // The inner scope closes this first handle before the package is opened again for course.json.
    TRY(ArchivePtr a, openArchive(path));
    struct archive_entry* e = nullptr;
    for (;;) {
      int r = archive_read_next_header(a.get(), &e);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(archiveError(a.get()));
      const char* name = archive_entry_pathname(e);
      // An undeclared size is stored as -1, so the size check below refuses it for a material.
      entries.push_back(Entry{name ? name : "", static_cast<unsigned>(archive_entry_filetype(e)),
                              archive_entry_size_is_set(e) ? archive_entry_size(e) : -1});
      // The two extra entries are course.json and the "materials/" folder itself, so 42 pass and
      // the 43rd stops the listing early.
      if (entries.size() > kMaxCourseMaterials + 2) return fail("课程包最多包含 40 个素材");
    }
  }
  OpenedCourse out;
  out.archive = path;
  std::optional<std::size_t> course;
  std::set<std::string> seen;
  std::int64_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const Entry& e = entries[i];
    if (e.name == kMaterialsDir && e.type == AE_IFDIR) continue;
    if (e.type != AE_IFREG) return fail("课程包包含不支持的文件类型");
    // A second course.json falls through to the prefix check and is refused there.
    if (e.name == "course.json" && !course) {
      course = i;
      continue;
    }
    std::string_view rest(e.name);
    if (!rest.starts_with(kMaterialsDir)) return fail("素材应放在 materials/，文件名须唯一");
    rest.remove_prefix(kMaterialsDir.size());
    // Names are compared in lower case, so "A.png" and "a.png" count as duplicates.
    std::string lower = utf8::toLowerASCII(rest);
    if (!validTeachingMaterialName(rest) || seen.contains(lower)) return fail("素材应放在 materials/，文件名须唯一");
    if (e.size <= 0 || total + e.size > kMaxCourseMaterialBytes) return fail("课程素材不能为空，总大小最多 200 MB");
    seen.insert(lower);
    out.materials.push_back(TeachingMaterial{std::string(rest), e.size, i});
    total += e.size;
  }
  // Still needed after the entry limit: 41 materials plus course.json make 42 entries without a
  // folder entry.
  if (!course || out.materials.size() > kMaxCourseMaterials)
    return fail("课程包需要根目录的 course.json，最多包含 40 个素材");
  TRY(ArchivePtr a, openEntry(path, *course));
  std::string bytes;
  // One byte above the maximum is enough for readTeachingManifest to see that the file is too
  // large, whatever size the archive declares.
  TRY_STATUS(copyEntry(a.get(), kMaxCourseBytes + 1, [&](const char* p, size_t n) -> Status {
    bytes.append(p, n);
    return {};
  }));
  TRY(out.course, readTeachingManifest(bytes));
  TRY_STATUS(validateTeachingCourse(out.course, out.materials.size()));
  return out;
}

Status OpenedCourse::unpack(std::size_t i, const fs::path& target) const {
  const TeachingMaterial& m = materials.at(i);
  // Positioned before the target is created, so an unreadable package leaves no new file behind.
  // An i outside the list makes materials.at throw.
  TRY(ArchivePtr a, openEntry(archive, m.entry));
  // O_EXCL makes an existing target an error instead of overwriting it.
  int fd = ::open(target.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return fail(Error("无法创建课程素材文件：" + std::string(std::strerror(errno))));
  // Reading up to one byte past the declared size exposes surplus data: declared 100 with 150
  // present copies 101 and fails the comparison below.
  auto copied = copyEntry(a.get(), m.size + 1, [&](const char* p, size_t n) -> Status {
    // write may accept only part of the buffer, so the rest is offered again.
    while (n > 0) {
      ssize_t w = ::write(fd, p, n);
      if (w < 0) return fail(Error("写入课程素材失败：" + std::string(std::strerror(errno))));
      p += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  });
  // Closed before any result is examined, so the descriptor is released on failure too; a copy
  // error then takes precedence over a close error.
  int closed = ::close(fd);
  if (!copied) return fail(copied.error());
  if (*copied != m.size) return fail("课程素材大小不符，请重新获取课程包");
  if (closed != 0) return fail(Error("写入课程素材失败：" + std::string(std::strerror(errno))));
  return {};
}

Result<OpenedCourse> openTeachingCourse(const fs::path& path) {
  std::string ext = lowerExtension(path);
  if (ext == ".zip") return readTeachingArchive(path);
  if (ext != ".json") return fail("请选择 JSON 课程分镜或 ZIP 课程包");
  auto bytes = files::readFile(path, kMaxCourseBytes);
  if (!bytes) {
    // Only the size error gets the course message; other read errors reach the caller unchanged.
    if (is(bytes.error(), files::ErrTooLarge)) return fail(std::string(MsgCourseUnreadable));
    return fail(bytes.error());
  }
  OpenedCourse out;
  TRY(out.course, readTeachingManifest(*bytes));
  TRY_STATUS(validateTeachingCourse(out.course, 0));
  return out;
}

// Returned without a validation call, so edits must keep to the rules of validateTeachingCourse
// themselves. The shots' ids are not set.
TeachingCourse exampleTeachingCourse() {
  TeachingCourse c;
  c.stage = 1;
  c.title = "示例练习·雨停了吗";
  c.script = "室内，A 看向窗外：“雨停了吗？” B 望向 A：“停了，我们走吧。”";
  store::HotDramaShot a;
  a.duration_seconds = 4;
  a.scene = "室内靠窗，A 看向窗外";
  a.line = "雨停了吗？";
  a.prompt = "使用项目中的人物和环境资产。固定机位中近景，人物 A 转头看窗外，轻声问“雨停了吗？”。保持参考图的外观、服装和室内光线。";
  store::HotDramaShot b;
  b.duration_seconds = 4;
  b.scene = "同一室内，B 望向 A";
  b.line = "停了，我们走吧。";
  b.prompt = "延续前镜的室内布置、人物服装和光线，切换到人物 B 的中近景，人物 B 望向 A，回答“停了，我们走吧。”";
  c.shots = {a, b};
  return c;
}

}  // namespace tavio::hotdramaai
