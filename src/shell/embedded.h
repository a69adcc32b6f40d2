// Files compiled into the program by the build (the page, the bridge script).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace tavio::shell {

struct EmbeddedFile {
  const char* path;  // "/index.html", "/src/frame/main.js", ...
  const unsigned char* data;
  std::size_t size;

  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

// The page's files (frontend/).
std::span<const EmbeddedFile> frontendFiles();
// The shell's own scripts (the bridge).
std::span<const EmbeddedFile> shellScripts();

// The file of that exact path, or nullptr.
const EmbeddedFile* findEmbedded(std::span<const EmbeddedFile> files, std::string_view path);

}  // namespace tavio::shell
