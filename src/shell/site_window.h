// Site windows on WebKitGTK: each a web view of its own profile, without the
// page's bridge, laid over a slot of the main window's page (an overlay child)
// or in a top-level window. Everything here runs on the GTK thread; the
// application object reaches the windows through app/site/site_windows.h.
#pragma once

#include "app/site/site_windows.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkOverlay GtkOverlay;

namespace tavio::app {
class App;
}

namespace tavio::shell {

// Called on the GTK thread once the main window and its overlay exist: from
// then on the application object can open site windows over this window.
void installSiteWindows(app::App& app, GtkWindow* main, GtkOverlay* overlay);

// A slot of the page in the main window's coordinates: page pixels times
// `ratio`, each edge rounded to the nearest integer (halves away from zero).
struct PixelRect {
  int left = 0;
  int top = 0;
  int width = 0;
  int height = 0;
};
PixelRect placementRect(const app::DramaBrowserBounds& b, double ratio);

}  // namespace tavio::shell
