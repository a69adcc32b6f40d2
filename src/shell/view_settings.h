// Web view settings shared by the main window and the site windows.
#pragma once

#include <webkit2/webkit2.h>

namespace tavio::shell {

// Painted without GPU compositing (a GL context and its buffers cost each
// web process about as much memory as the page itself, and the pages shown
// are documents, not games) and without a back/forward cache.
inline void leanViewSettings(WebKitSettings* settings) {
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
}

}  // namespace tavio::shell
