// The size limit of an import, named in its file dialog so that a shell that
// receives the chosen files (the browser road) refuses a larger file while
// it arrives, with the import's own text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/shell_services.h"
#include "core/format.h"
#include "workspace/asset_rules.h"

namespace tavio::app {

inline void limitDialog(FileDialogOptions& o, std::int64_t maxBytes, std::string tooLarge) {
  o.maxBytes = maxBytes;
  o.tooLarge = std::move(tooLarge);
}

// The limit of a project asset of this role (the asset import's rule).
inline void limitDialogToAsset(FileDialogOptions& o, std::string_view role) {
  auto cls = workspace::assetRoleClass(role);
  if (!cls) return;
  std::int64_t limit = workspace::assetClassLimit(*cls);
  limitDialog(o, limit, format("%s 资产必须大于 0 且不超过 %d MiB", std::string(role), limit / workspace::kMiB));
}

}  // namespace tavio::app
