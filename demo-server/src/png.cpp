/*
 * Builds PNG files in memory and reads the size back from a PNG header. renderPicture derives
 * colours and bands from a hash of the seed, fills an RGB buffer and passes it to encodePNG, which
 * filters the rows, compresses them with zlib and wraps the result in chunks. pngSize stands apart
 * and looks only at the first 24 bytes.
 */
#include "png.h"

#include <zlib.h>

#include <stdexcept>
#include <vector>

#include "core/crypto.h"

namespace tavio::demo {

namespace {

// PNG stores its integers with the highest byte first, whatever the byte order of the machine.
void put32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// The length counts the data alone, but the CRC covers type and data, which is why both are joined
// in body first. IEND has length 0 and still gets a CRC over its type.
void chunk(std::string& out, const char type[4], std::string_view data) {
  put32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type, 4);
  body.append(data);
  out += body;
  put32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

}  // namespace

std::string encodePNG(int width, int height, std::string_view rgb) {
  if (width <= 0 || height <= 0 || rgb.size() != static_cast<size_t>(width) * height * 3)
    throw std::invalid_argument("encodePNG: size does not match the pixels");
  const size_t stride = static_cast<size_t>(width) * 3;
  // Filter "up" for every row but the first: the banded pictures compress well.
  std::string raw;
  // Each row takes one byte more than its pixels, for the filter number in front of it.
  raw.reserve((stride + 1) * height);
  for (int y = 0; y < height; ++y) {
    const char* row = rgb.data() + y * stride;
    if (y == 0) {
      raw += '\0';
      raw.append(row, stride);
    } else {
      raw += '\2';
      const char* prev = row - stride;
      // Differences wrap modulo 256: 5 under 10 is stored as 251, and the decoder gets 5 back from
      // 251 + 10 = 261.
      for (size_t i = 0; i < stride; ++i) raw += static_cast<char>(row[i] - prev[i]);
    }
  }
  // cap goes in as the room available and comes back as the bytes written, so z must be cut to it
  // afterwards.
  uLongf cap = compressBound(raw.size());
  std::string z(cap, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &cap, reinterpret_cast<const Bytef*>(raw.data()), raw.size(),
                6) != Z_OK)
    throw std::runtime_error("encodePNG: zlib failed");
  z.resize(cap);

  std::string out("\x89PNG\r\n\x1a\n", 8);
  std::string ihdr;
  put32(ihdr, static_cast<std::uint32_t>(width));
  put32(ihdr, static_cast<std::uint32_t>(height));
  ihdr += '\x08';  // bit depth
  ihdr += '\x02';  // colour type RGB
  ihdr += std::string(3, '\0');  // compression, filter, interlace
  chunk(out, "IHDR", ihdr);
  chunk(out, "IDAT", z);
  chunk(out, "IEND", "");
  return out;
}

std::string renderPicture(int width, int height, std::string_view seed) {
  const std::string h = crypto::sha256(seed);
  // The cast keeps hash bytes in 0 to 255 where char is signed; a negative value would upset the
  // colours and the period.
  auto byte = [&](int i) { return static_cast<unsigned char>(h[i % h.size()]); };
  // Two colours blended top to bottom, with diagonal bands of a third.
  const int c0[3] = {byte(0), byte(1), byte(2)};
  const int c1[3] = {byte(3), byte(4), byte(5)};
  // Halving the byte keeps each band channel between 128 and 255, so bands are light. The period
  // below runs from 24 to 63.
  const int band[3] = {255 - byte(6) / 2, 255 - byte(7) / 2, 255 - byte(8) / 2};
  const int period = 24 + byte(9) % 40;
  std::string rgb(static_cast<size_t>(width) * height * 3, '\0');
  size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      // One diagonal strip in four is a band: with period 24, x + y from 0 to 23 is inside, 24 to
      // 95 outside, and 96 starts the next band.
      bool inBand = ((x + y) / period) % 4 == 0;
      for (int k = 0; k < 3; ++k) {
        // The first row is c0 and the last is c1. From 200 to 100 over 101 rows, row 50 gives 200
        // - 100 * 50 / 100 = 150. A picture one row high divides by 1 instead of 0.
        int v = inBand ? band[k] : c0[k] + (c1[k] - c0[k]) * y / (height > 1 ? height - 1 : 1);
        rgb[i++] = static_cast<char>(v);
      }
    }
  }
  return encodePNG(width, height, rgb);
}

std::pair<int, int> pngSize(std::string_view b) {
  // 24 bytes hold the signature (8), the chunk length (4), its type (4), then width at 16 and
  // height at 20. The length test comes first so the reads stay inside the data.
  if (b.size() < 24 || b.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8) || b.substr(12, 4) != "IHDR")
    return {0, 0};
  auto rd = [&](size_t o) {
    return static_cast<int>(static_cast<unsigned char>(b[o]) << 24 | static_cast<unsigned char>(b[o + 1]) << 16 |
                            static_cast<unsigned char>(b[o + 2]) << 8 | static_cast<unsigned char>(b[o + 3]));
  };
  return {rd(16), rd(20)};
}

}  // namespace tavio::demo
