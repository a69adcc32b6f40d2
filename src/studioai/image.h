// Pictures for the vision model: PNG and JPEG decoded into 8-bit RGBA (with a
// pixel cap checked from the header before any pixel is decoded), a sparse
// box-filter downscale composited over white, and a baseline JPEG encoder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace tavio::studioai {

// The largest picture decoded: more pixels are refused before decoding.
inline constexpr std::int64_t kMaxImagePixels = 32'000'000;

inline constexpr std::string_view MsgImageUnreadable = "图片无法读取，请换一张 PNG 或 JPEG 图片";

// Non-premultiplied 8-bit RGBA, rows top to bottom.
struct RGBAImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 4
};

// Decodes PNG (any bit depth, palette, grey, alpha; 16-bit reduced to its top
// 8 bits) or JPEG (grey, YCbCr, CMYK) by content. An unknown format, a broken
// file or more than maxPixels pixels gives "图片无法读取，请换一张 PNG 或 JPEG 图片".
Result<RGBAImage> decodeImage(std::string_view bytes, std::int64_t maxPixels = kMaxImagePixels);

// Baseline JPEG of the RGB channels (alpha ignored) at quality 1 to 100.
Result<std::string> encodeJPEG(const RGBAImage& img, int quality);

// The picture scaled so that its longer edge is at most longestEdge: each
// output pixel is the mean of a sparse sample of its source cell (every
// max(1, cell/3)-th row and column), each sample composited over white in
// 16-bit premultiplied values; the result is opaque.
RGBAImage downscaleOverWhite(const RGBAImage& src, int longestEdge);

// A downscaled JPEG (quality 80) of the image file as
// "data:image/jpeg;base64,...". Opening errors are returned as they are;
// a file that does not decode gives "图片无法读取，请换一张 PNG 或 JPEG 图片",
// an image without pixels "图片为空".
Result<std::string> ImageDataURL(const std::filesystem::path& path, int longestEdge);

}  // namespace tavio::studioai
