// Start-up of the media tool manager; missing tools do not stop the start-up.
#include "app/app.h"
#include "app/lifecycle.h"
#include "media/manager.h"

namespace tavio::app {
namespace {
Status buildMedia(App& app) {
  app.media = media::Manager::New().manager;
  return {};
}
}  // namespace
TAVIO_STARTUP_STEP(Media, buildMedia);
}  // namespace tavio::app
