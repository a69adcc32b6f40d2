// A small PNG encoder (8-bit RGB, zlib-compressed, filter 0 or "up") and the
// deterministic pictures the demo service hands out.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavio::demo {

// rgb holds width*height*3 bytes, rows top to bottom.
std::string encodePNG(int width, int height, std::string_view rgb);

// A picture of the given size whose colours and bands follow from the seed
// text's SHA-256: the same seed always gives the same bytes.
std::string renderPicture(int width, int height, std::string_view seed);

// Width and height read from a PNG header; {0, 0} when it is none.
std::pair<int, int> pngSize(std::string_view bytes);

}  // namespace tavio::demo
