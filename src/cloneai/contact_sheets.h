// Contact sheets: the shot keyframes laid out nine to a JPEG in a 3 x 3 grid,
// each cell stamped with its shot number, small enough together for one model
// request. Everything is drawn in memory with plain pixel operations.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "cloneai/shots.h"
#include "core/error.h"

namespace tavio::cloneai {

inline constexpr int kMaxSheetFrames = 36;
inline constexpr std::size_t kSheetBytesLimit = 716'800;
inline constexpr int kSheetQualities[] = {62, 48, 36};

// An opaque RGBA picture, rows top to bottom.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4

  Image() = default;
  Image(int w, int h, std::uint8_t r, std::uint8_t g, std::uint8_t b);
  std::uint8_t* at(int x, int y) { return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4; }
  const std::uint8_t* at(int x, int y) const {
    return rgba.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  }
};

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;  // right and bottom exclusive
  int width() const { return right - left; }
  int height() const { return bottom - top; }
};

struct ContactSheetSet {
  std::vector<std::string> images;        // "data:image/jpeg;base64,..." in sheet order
  std::vector<std::vector<int>> numbers;  // the shot numbers of each sheet, in cell order
  std::size_t jpegBytes = 0;              // of all sheets together
};

// Sheets of the shots that have a keyframe (at most 36, sampled evenly),
// at the first JPEG quality whose sheets together stay within the limit.
// limitBytes bounds the JPEG bytes of all sheets together.
Result<ContactSheetSet> ContactSheets(const std::vector<Shot>& shots, bool portrait,
                                      std::size_t limitBytes = kSheetBytesLimit);

// The positions of the frames taken from n candidates.
std::vector<std::size_t> sampleFrames(std::size_t n);
// Decodes a JPEG file by its content; the file is closed before returning.
Result<Image> loadImage(const std::filesystem::path& path);
Result<std::string> encodeJPEG(const Image& img, int quality);
// The image scaled to fit r, keeping its aspect ratio, centred, box-sampled.
void drawFit(Image& sheet, Rect r, const Image& img);
// The shot number in yellow 3 x 5 pixel-font digits on a black box at (x, y).
void drawNumber(Image& sheet, int x, int y, int number);
// Every pixel from (r.left, r.top) inclusive to (r.right, r.bottom) exclusive, clipped.
void fillRect(Image& sheet, Rect r, std::uint8_t red, std::uint8_t green, std::uint8_t blue);

}  // namespace tavio::cloneai
