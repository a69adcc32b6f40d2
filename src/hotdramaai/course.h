// Teaching courses: a course file (JSON: stage, title, script, shots) or a
// course package (ZIP: "course.json" plus up to 40 files under "materials/"),
// read under fixed limits, validated, and its materials unpacked into a
// project's "assets" folder.
//
//   TRY(auto opened, hotdramaai::openTeachingCourse(path));   // by extension
//   for (size_t i = 0; i < opened.materials.size(); ++i)
//     TRY_STATUS(opened.unpack(i, hotdramaai::teachingMaterialPath(dir, i)));
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "store/hot_drama_repo.h"

namespace tavio::hotdramaai {

inline constexpr std::size_t kMaxCourseBytes = 512 * 1024;
inline constexpr std::size_t kMaxCourseScriptBytes = 80'000;
inline constexpr std::size_t kMaxCourseShots = 40;
inline constexpr std::size_t kMaxCourseMaterials = 40;
inline constexpr std::int64_t kMaxCourseMaterialBytes = 200LL * 1024 * 1024;

struct TeachingCourse {
  int stage = 0;
  std::string title;
  std::string script;
  std::vector<store::HotDramaShot> shots;
};

// A course file's bytes (at most 512 KiB) as a course.
Result<TeachingCourse> readTeachingManifest(std::string_view bytes);
// The content rules; materials is 0 for a bare course file.
Status validateTeachingCourse(const TeachingCourse& c, std::size_t materials);
bool validTeachingMaterialName(std::string_view name);
// assets/teaching-material-NN of the project folder (NN = index + 1).
std::filesystem::path teachingMaterialPath(const std::filesystem::path& projectDir, std::size_t index);

// One material of a package: its name after "materials/" and declared size.
struct TeachingMaterial {
  std::string name;
  std::int64_t size = 0;
  std::size_t entry = 0;  // position in the archive
};

// A validated course with the package's materials (none for a course file).
struct OpenedCourse {
  TeachingCourse course;
  std::vector<TeachingMaterial> materials;
  std::filesystem::path archive;  // empty for a course file
  // Writes material i to a new owner-only file at target.
  Status unpack(std::size_t i, const std::filesystem::path& target) const;
};

// ".zip" reads a package, ".json" a course file (extension in any case).
Result<OpenedCourse> openTeachingCourse(const std::filesystem::path& path);
// The package at path (entries walked in archive order).
Result<OpenedCourse> readTeachingArchive(const std::filesystem::path& path);

// The built-in example course (stage 1, no materials).
TeachingCourse exampleTeachingCourse();

}  // namespace tavio::hotdramaai
