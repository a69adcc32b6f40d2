/*
 * Turns the configured root into a usable path and measures its files, both through config.
 */
#include "workspace/storage.h"

#include "config/config.h"

namespace tavio::workspace {

std::string StoragePath(std::string_view configured) {
  if (configured.empty()) return std::string(config::kDefaultStoragePath);
  return std::string(configured);
}

double StorageSizeMB(const std::filesystem::path& root) {
  auto size = config::GetDirSizeBytes(root);
  // A failed walk cannot be told from an empty root.
  if (size.err) return 0;
  return static_cast<double>(size.bytes) / 1048576.0;
}

}  // namespace tavio::workspace
