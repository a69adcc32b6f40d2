// GetVersion: "v" and the build version.
#include "app/methods.h"

namespace tavio::app {
namespace {
Result<std::string> GetVersion(App& app) { return "v" + app.build().version; }
}  // namespace
TAVIO_BIND(GetVersion);
}  // namespace tavio::app
