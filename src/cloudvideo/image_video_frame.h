// The picture that an image-to-video job animates: a PNG or JPEG reference
// fitted, without filtering, on the fixed canvas of the project's aspect
// ratio and sent as a JPEG data URL of at most 650,000 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavio::cloudvideo {

inline constexpr std::int64_t kReferenceFileLimit = 12 * 1024 * 1024;
inline constexpr std::int64_t kReferencePixelLimit = 32'000'000;
inline constexpr std::size_t kFrameJPEGLimit = 650'000;
inline constexpr int kFrameQualities[] = {85, 70, 55};

// Width and height of the canvas of a ratio ("1:1", "16:9", "9:16").
struct CanvasSize {
  int width = 0, height = 0;
};
Result<CanvasSize> canvasForRatio(std::string_view ratio);

// Where a dx × dy picture lands on a W × H canvas: `columns` × `rows`
// pixels, centred at (x, y).
struct Placement {
  int columns = 0, rows = 0, x = 0, y = 0;
};
Placement fitOnCanvas(std::int64_t dx, std::int64_t dy, int W, int H);

// An 8-bit RGB picture, rows top to bottom.
struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

// The picture fitted on the canvas (black margins, nearest sampling).
Picture placeOnCanvas(const Picture& source, CanvasSize canvas);

// Baseline JPEG of the picture at the quality (1..100).
Result<std::string> encodeJPEG(const Picture& picture, int quality);

// The reference file as "data:image/jpeg;base64,…" on the ratio's canvas.
Result<std::string> prepareImageVideoFrame(const std::string& picturePath, std::string_view ratio);

}  // namespace tavio::cloudvideo
