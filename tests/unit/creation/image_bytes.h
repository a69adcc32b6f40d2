// The first bytes of PNG and JPEG files of a given size: enough for readers
// of image headers, padded to a chosen length.
#pragma once

#include <cstdint>
#include <string>

namespace tavio::test {

inline std::string bigEndian(std::uint32_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

inline std::string pngHeader(std::uint32_t w, std::uint32_t h, std::size_t padTo = 0) {
  std::string b("\x89PNG\r\n\x1a\n", 8);
  b += bigEndian(13, 4) + "IHDR" + bigEndian(w, 4) + bigEndian(h, 4) + std::string("\x08\x02\x00\x00\x00", 5);
  b += bigEndian(0, 4);  // checksum (not read)
  if (b.size() < padTo) b.resize(padTo, '\0');
  return b;
}

inline std::string jpegHeader(std::uint32_t w, std::uint32_t h, unsigned char sof = 0xC0, std::size_t padTo = 0) {
  std::string b("\xFF\xD8", 2);
  b += std::string("\xFF\xE0", 2) + bigEndian(16, 2) + std::string("JFIF\0\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14);
  b += std::string("\xFF", 1) + static_cast<char>(sof) + bigEndian(17, 2) + std::string("\x08", 1) + bigEndian(h, 2) +
       bigEndian(w, 2) + std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  if (b.size() + 2 < padTo) b.resize(padTo - 2, '\0');
  b += std::string("\xFF\xD9", 2);
  return b;
}

}  // namespace tavio::test
