// The storage root as the page and the features read it: the configured
// path ("./user_data" while none is configured) and the size of its files.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tavio::workspace {

// The configured root as text, "./user_data" when it is empty.
std::string StoragePath(std::string_view configured);

// The total size in MiB (bytes / 1048576, not rounded) of every entry under
// the root that is not a folder; 0 when the walk fails.
double StorageSizeMB(const std::filesystem::path& root);

}  // namespace tavio::workspace
