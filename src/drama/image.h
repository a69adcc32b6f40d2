// Still pictures of the drama feature: PNG and JPEG read into RGBA, JPEG
// written, a normalised crop rectangle cut out, and a nearest-neighbour
// reduction for the pictures sent to the vision model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavio::drama {

// An RGBA picture, rows top to bottom, 4 bytes per pixel.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

// A rectangle in fractions of a picture (0 to 1, origin top left).
struct Crop {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The largest picture read (width × height).
inline constexpr std::int64_t kMaxImagePixels = 64LL * 1024 * 1024;

// Reads a PNG or a JPEG (recognised by its first bytes).
Result<Image> decodeImage(std::string_view bytes);
// JPEG of the given quality (1 to 100); the alpha channel is dropped.
Result<std::string> encodeJPEG(const Image& img, int quality);

// The rectangle of `crop` on the picture, copied into a new picture.
Result<Image> CropImage(const Image& img, const Crop& crop);

// The picture reduced so that its longer side is at most `longest` pixels
// (never enlarged), each side at least 1 pixel, by nearest-neighbour sampling.
Image scaleToFit(const Image& img, int longest);

}  // namespace tavio::drama
