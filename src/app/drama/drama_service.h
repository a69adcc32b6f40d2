// The drama service of the application, built on first use and again after
// the workspace service was replaced (a moved storage root). Every drama
// method, and every other feature that works on drama series or videos,
// obtains it here.
#pragma once

#include <memory>
#include <string_view>

#include "app/app.h"
#include "core/error.h"

namespace tavio::app {

inline constexpr std::string_view MsgDramaNotReady = "本地创作服务尚未就绪";

// The kept service; a new build first turns interrupted import and
// recognition runs into resumable states (a failure keeps nothing, so the
// next call tries again). "本地创作服务尚未就绪" without the workspace,
// database or media manager.
Result<std::shared_ptr<drama::Service>> dramaService(App& app);

}  // namespace tavio::app
