// Contact sheets of 36 keyframes: the whole build (decode, box-sampled
// drawing, stamps, JPEG ladder), for small and full-HD keyframes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "cloneai/contact_sheets.h"

namespace {

namespace fs = std::filesystem;
using namespace tavio::cloneai;

// Writes one JPEG per frame into a new temporary directory and returns shots that point at those
// files, so the directory must outlive them and the caller removes it. The fixed seed gives the
// same pixels on each call with the same size.
std::vector<Shot> keyframes(int width, int height) {
  char pattern[] = "/tmp/clone-sheets-bench-XXXXXX";
  fs::path dir = ::mkdtemp(pattern);
  std::mt19937 rng(7);
  std::vector<Shot> shots;
  for (int i = 1; i <= kMaxSheetFrames; ++i) {
    Image img(width, height, 0, 0, 0);
    // Smooth gradients with some noise, like a video frame.
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        auto* p = img.at(x, y);
        // The mask wraps instead of clamping: at width 320, x = 319 gives 254, and with i = 1 and
        // no noise the sum 261 becomes 5.
        p[0] = static_cast<std::uint8_t>((x * 255 / width + i * 7 + (rng() & 15)) & 255);
        p[1] = static_cast<std::uint8_t>((y * 255 / height + (rng() & 15)) & 255);
        p[2] = static_cast<std::uint8_t>((i * 30) & 255);
      }
    fs::path file = dir / (std::to_string(i) + ".jpg");
    auto jpeg = encodeJPEG(img, 85);
    FILE* f = std::fopen(file.c_str(), "wb");
    std::fwrite(jpeg->data(), 1, jpeg->size(), f);
    std::fclose(f);
    shots.push_back({"s" + std::to_string(i), i, 0, 1, "", file.string()});
  }
  return shots;
}

void BM_ContactSheets(benchmark::State& state) {
  // Made before the timed loop, so encoding and writing the keyframes stays out of the figure.
  const auto shots = keyframes(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // The flag is true just for sizes taller than wide, here 1080 x 1920.
    auto set = ContactSheets(shots, state.range(1) > state.range(0));
    if (!set) state.SkipWithError(set.error().message().c_str());
    else bytes = set->jpegBytes;
  }
  state.counters["sheet_bytes"] = static_cast<double>(bytes);
  // The keyframes share one directory, so the first one's parent covers them all.
  fs::remove_all(fs::path(shots.front().keyframe).parent_path());
}
BENCHMARK(BM_ContactSheets)->Args({320, 180})->Args({1920, 1080})->Args({1080, 1920})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
