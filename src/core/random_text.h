// Random texts over an alphabet (codes, keys), from the system's CSPRNG.
#pragma once

#include <string>
#include <string_view>

namespace tavio {

// n characters of alphabet (1 to 256 characters), each chosen uniformly.
std::string randomText(size_t n, std::string_view alphabet);

}  // namespace tavio
