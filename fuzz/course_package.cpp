// Teaching courses from outside: a course file (JSON) or a course package
// (ZIP with course.json and materials/), read through the real file reader,
// and the package's materials unpacked.
#include "fuzz_support.h"
#include "hotdramaai/course.h"

using namespace tavio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  bool zip = (in.byte() & 1) == 0;
  std::string_view bytes = in.rest();
  auto path = fuzz::writeScratch(zip ? "course.zip" : "course.json", bytes);
  auto opened = hotdramaai::openTeachingCourse(path);
  if (!opened) {
    FUZZ_CHECK(!opened.error().message().empty());
    return 0;
  }
  FUZZ_CHECK(hotdramaai::validateTeachingCourse(opened->course, opened->materials.size()).has_value());
  const auto dir = fuzz::scratch() / "project";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir / "assets");
  for (std::size_t i = 0; i < opened->materials.size(); ++i) {
    // Materials are unpacked up to their declared size; keep the disk use of a run small.
    if (opened->materials[i].size > (1 << 20)) continue;
    auto target = hotdramaai::teachingMaterialPath(dir, i);
    auto st = opened->unpack(i, target);
    if (st) FUZZ_CHECK(std::filesystem::file_size(target) == static_cast<std::uintmax_t>(opened->materials[i].size));
    else FUZZ_CHECK(!st.error().message().empty());
  }
  return 0;
}
