#include "shell/site_window.h"

#include <sys/stat.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "app/app.h"
#include "core/clock.h"
#include "shell/site_downloads.h"

namespace tavio::shell {

namespace fs = std::filesystem;

PixelRect placementRect(const app::DramaBrowserBounds& b, double ratio) {
  auto px = [&](double v) { return static_cast<int>(std::round(v * ratio)); };
  int left = px(b.x), top = px(b.y);
  int right = px(static_cast<double>(b.x) + b.width), bottom = px(static_cast<double>(b.y) + b.height);
  return PixelRect{left, top, right - left, bottom - top};
}

namespace {

constexpr std::chrono::milliseconds kScriptPeriod{1500};
constexpr int kMaxReloads = 2;
constexpr const char* kWindowKey = "tavio-site-window";
constexpr const char* kRectKey = "tavio-site-rect";

// Runs fn on the GTK thread, later (never inline).
void postGtk(std::function<void()> fn) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// The main window the child windows are laid over (GTK thread only).
struct MainWindow {
  GtkWindow* window = nullptr;
  GtkOverlay* overlay = nullptr;
};
MainWindow gMain;

// One web context per profile folder: two contexts must not share a data folder.
std::map<std::string, WebKitWebContext*> gContexts;

class SiteWindow;
void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer);

WebKitWebContext* contextFor(const fs::path& profile) {
  auto it = gContexts.find(profile.string());
  if (it != gContexts.end()) return it->second;
  std::error_code ec;
  fs::create_directories(profile, ec);
  ::chmod(profile.c_str(), 0700);
  std::string data = profile.string(), cache = (profile / "cache").string();
  WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                  "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(mgr);
  g_object_unref(mgr);
  g_signal_connect(context, "download-started", G_CALLBACK(onDownloadStarted), nullptr);
  gContexts.emplace(profile.string(), context);
  return context;
}

class SiteWindow : public app::SiteWindowBackend, public std::enable_shared_from_this<SiteWindow> {
 public:
  ~SiteWindow() override = default;

  void start(std::shared_ptr<app::DramaBrowser> browser) override {
    postGtk([self = shared_from_this(), browser] { self->create(browser); });
  }
  void layout() override { later(&SiteWindow::doLayout); }
  void show() override { later(&SiteWindow::doShow); }
  void close() override { later(&SiteWindow::doClose); }
  void goHome() override { later(&SiteWindow::doHome); }
  void applyZoom() override { later(&SiteWindow::doZoom); }
  void runFill() override { later(&SiteWindow::doFill); }

  // GTK thread.
  void downloadStarted(WebKitDownload* download) {
    ++downloadsSeen_;
    if (!browser_ || browser_->settings().siteBrowser || !downloads_ || closing_) {
      webkit_download_cancel(download);  // no place for downloads of a site-kind window
      return;
    }
    downloads_->started(download);
  }

 private:
  void later(void (SiteWindow::*fn)()) {
    postGtk([w = weak_from_this(), fn] {
      if (auto self = w.lock()) ((*self).*fn)();
    });
  }

  void create(const std::shared_ptr<app::DramaBrowser>& b) {
    const auto& s = b->settings();
    if (s.child && !gMain.overlay) {
      b->offerReady(fail(app::kNoMainWindow));
      b->markEnded();
      return;
    }
    WebKitWebContext* context = contextFor(s.profile);
    // An empty content manager: no bridge, no script of ours in the site's pages.
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    GtkWidget* widget = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    if (!widget) {
      b->offerReady(fail(app::kBrowserCannotStart));
      b->markEnded();
      return;
    }
    view_ = WEBKIT_WEB_VIEW(widget);
    // Painted without GPU compositing: a GL context and its buffers would
    // cost the site's web process more memory than the site's page itself.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(view_),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    browser_ = b;
    downloads_ = std::make_unique<SiteDownloads>(b);
    g_object_set_data(G_OBJECT(view_), kWindowKey, this);
    g_signal_connect(view_, "destroy", G_CALLBACK(+[](GtkWidget*, SiteWindow* w) { w->ended(); }), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent ev, SiteWindow* w) {
                       if (ev == WEBKIT_LOAD_STARTED) {
                         w->loadFailed_ = false;
                         // Only a load of the window's own (never the site's
                         // navigations, which may turn into downloads).
                         w->loading_ = std::exchange(w->ownLoad_, false);
                         w->downloadsAtLoad_ = w->downloadsSeen_;
                         w->committed_ = false;
                         const char* uri = webkit_web_view_get_uri(v);
                         w->loadingURI_ = uri ? uri : "";
                       }
                       if (ev == WEBKIT_LOAD_COMMITTED) w->committed_ = true;
                       if (ev != WEBKIT_LOAD_FINISHED) return;
                       w->loading_ = false;
                       if (!w->loadFailed_) w->reloads_ = 0;
                       if (!w->loadFailed_ && w->browser_ && w->browser_->settings().siteBrowser)
                         w->browser_->setStatus(app::kBrowserPageOpened);
                     }),
                     this);
    // A load can also end with no answer at all: the web engine ends a
    // hidden view's page process on some faults of its own (its network
    // process refusing the process's first request when both have just
    // started, as on a busy machine), tells nobody and loads the page again
    // only once the view is shown. The window loads it again itself.
    g_signal_connect(view_, "notify::is-loading", G_CALLBACK(+[](WebKitWebView* v, GParamSpec*, SiteWindow* w) {
                       if (w->dropped()) w->later(&SiteWindow::reloadDropped);
                     }),
                     this);
    g_signal_connect(view_, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar*, GError*, SiteWindow* w) -> gboolean {
                       w->loadFailed_ = true;
                       return FALSE;
                     }),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, SiteWindow* w) {
                       if (w->browser_) w->browser_->setStatus(app::kBrowserLoadFailed);
                       w->doClose();
                     }),
                     this);

    if (s.child) {
      gtk_overlay_add_overlay(gMain.overlay, widget);  // hidden until its first layout
    } else {
      top_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
      gtk_window_set_title(GTK_WINDOW(top_), s.title.c_str());
      gtk_window_set_default_size(GTK_WINDOW(top_), 1100, 780);
      gtk_container_add(GTK_CONTAINER(top_), widget);
      g_signal_connect(top_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, SiteWindow* w) -> gboolean {
                         w->doClose();
                         return TRUE;
                       }),
                       this);
      gtk_widget_show_all(top_);
    }
    keep_ = b;
    b->setExists(true);
    doZoom();
    b->setStatus(s.siteBrowser ? app::kBrowserSiteLoading : app::kBrowserDoubaoReady);
    load(s.startURL);
    if (!s.script.empty()) {
      scriptTimer_ = g_timeout_add_full(
          G_PRIORITY_DEFAULT, static_cast<guint>(clock::scaled(kScriptPeriod).count()),
          [](gpointer p) -> gboolean {
            if (auto self = static_cast<std::weak_ptr<SiteWindow>*>(p)->lock()) self->runScript();
            return G_SOURCE_CONTINUE;
          },
          new std::weak_ptr<SiteWindow>(weak_from_this()),
          [](gpointer p) { delete static_cast<std::weak_ptr<SiteWindow>*>(p); });
    }
    b->offerReady({});
  }

  void doLayout() {
    if (!view_ || !browser_ || !browser_->settings().child) return;
    app::DramaBrowserBounds b = browser_->bounds();
    GtkWidget* widget = GTK_WIDGET(view_);
    if (b.visible && b.width > 0 && b.height > 0) {
      // GTK places widgets in logical pixels and applies the screen's scale
      // itself: a page pixel is a logical pixel times the main page's zoom.
      double ratio = 1;
      if (GtkWidget* page = gtk_bin_get_child(GTK_BIN(gMain.overlay)); page && WEBKIT_IS_WEB_VIEW(page))
        ratio = webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(page));
      g_object_set_data_full(G_OBJECT(widget), kRectKey, new PixelRect(placementRect(b, ratio)),
                             [](gpointer p) { delete static_cast<PixelRect*>(p); });
      gtk_overlay_reorder_overlay(gMain.overlay, widget, -1);
      gtk_widget_show(widget);
      gtk_widget_queue_resize(GTK_WIDGET(gMain.overlay));
    } else {
      gtk_widget_hide(widget);
    }
  }

  // A load no longer loading that neither came to its page nor failed: it
  // was dropped with its page process (a failure or a new load has said so
  // by the time a later turn of the loop looks).
  bool dropped() const {
    return view_ && !closing_ && loading_ && !committed_ && downloadsSeen_ == downloadsAtLoad_ &&
           !webkit_web_view_is_loading(view_);
  }
  void load(const std::string& uri) {
    ownLoad_ = true;
    webkit_web_view_load_uri(view_, uri.c_str());
  }
  void reloadDropped() {
    if (!dropped()) return;
    loading_ = false;
    if (loadingURI_.empty() || reloads_ >= kMaxReloads) {
      if (browser_) browser_->setStatus(app::kBrowserLoadFailed);
      return;
    }
    ++reloads_;
    load(loadingURI_);
  }

  void doShow() {
    if (top_) gtk_window_present(GTK_WINDOW(top_));
  }

  void doHome() {
    if (!view_ || !browser_ || !browser_->settings().siteBrowser) return;
    std::string home = browser_->settings().homeURL.empty() ? app::douyinDeveloperHomeURL() : browser_->settings().homeURL;
    load(home);
  }

  void doZoom() {
    if (!view_ || !browser_) return;
    double z = browser_->zoom();
    if (z > 0) webkit_web_view_set_zoom_level(view_, z);
  }

  void doFill() {
    if (!browser_) return;
    std::string script = browser_->takeFillScript();
    if (script.empty() || !view_) return;
    webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  // At most one run in flight: a tick is skipped while the last has not answered.
  void runScript() {
    if (scriptPending_ || !view_ || !browser_) return;
    scriptPending_ = true;
    const std::string& script = browser_->settings().script;
    webkit_web_view_evaluate_javascript(
        view_, script.c_str(), -1, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer p) {
          std::unique_ptr<std::weak_ptr<SiteWindow>> w(static_cast<std::weak_ptr<SiteWindow>*>(p));
          GError* err = nullptr;
          JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
          std::string text;
          if (v) {
            if (jsc_value_is_undefined(v)) {
              text = "null";
            } else if (char* j = jsc_value_to_json(v, 0)) {
              text = j;
              g_free(j);
            }
            g_object_unref(v);
          }
          if (err) g_error_free(err);
          auto self = w->lock();
          if (!self) return;
          self->scriptPending_ = false;
          if (self->browser_ && self->browser_->settings().onScript) self->browser_->settings().onScript(text);
        },
        new std::weak_ptr<SiteWindow>(weak_from_this()));
  }

  // The close path of every window: downloads cancelled first (a web view's
  // end does not stop them), then the window destroyed and the end announced.
  void doClose() {
    if (!view_ || closing_) return;
    closing_ = true;
    gtk_widget_hide(top_ ? top_ : GTK_WIDGET(view_));
    if (scriptTimer_) g_source_remove(scriptTimer_);
    scriptTimer_ = 0;
    if (downloads_) {
      // The widget outlives this window while a download still runs.
      GtkWidget* widget = top_ ? top_ : GTK_WIDGET(view_);
      auto pending = std::make_shared<GtkWidget*>(nullptr);
      downloads_->abandonAll(
          [w = weak_from_this(), widget, pending](bool allEnded) {
            auto self = w.lock();
            if (allEnded) {
              if (self) self->destroyView();
              return;
            }
            *pending = GTK_WIDGET(g_object_ref(widget));
            if (self) self->endKeepingWidget();
          },
          [pending] {
            if (!*pending) return;
            gtk_widget_destroy(*pending);
            g_object_unref(*pending);
            *pending = nullptr;
          });
    } else {
      destroyView();
    }
  }

  void destroyView() {
    if (!view_) return;
    auto self = shared_from_this();
    GtkWidget* widget = GTK_WIDGET(view_);
    GtkWidget* top = top_;
    top_ = nullptr;
    g_signal_handlers_disconnect_by_data(widget, this);
    ended();
    gtk_widget_destroy(top ? top : widget);
  }

  // Closed while a download still winds down: the window ends now, its
  // hidden widget goes once the download has.
  void endKeepingWidget() {
    if (!view_) return;
    g_signal_handlers_disconnect_by_data(GTK_WIDGET(view_), this);
    top_ = nullptr;
    ended();
  }

  // The web view is gone (closed by us, or destroyed with the main window).
  void ended() {
    if (!view_) return;
    auto self = shared_from_this();  // the last reference may go below
    if (scriptTimer_) g_source_remove(scriptTimer_);
    scriptTimer_ = 0;
    if (downloads_) downloads_->abandonAll(nullptr);
    g_object_set_data(G_OBJECT(view_), kWindowKey, nullptr);
    view_ = nullptr;
    auto b = std::move(keep_);
    browser_.reset();
    if (b) b->markEnded();
  }

  std::shared_ptr<app::DramaBrowser> browser_;  // set once the window exists
  std::shared_ptr<app::DramaBrowser> keep_;     // holds the window while it is open
  std::unique_ptr<SiteDownloads> downloads_;
  WebKitWebView* view_ = nullptr;
  GtkWidget* top_ = nullptr;
  guint scriptTimer_ = 0;
  bool scriptPending_ = false;
  bool loadFailed_ = false;
  bool loading_ = false;         // a load started and has not finished
  bool committed_ = false;       // it has come to its page
  std::string loadingURI_;       // what it loads
  int reloads_ = 0;              // dropped loads loaded again since the last that finished
  bool ownLoad_ = false;         // the window has asked for a load not yet started
  int downloadsSeen_ = 0;      // downloads the window's pages started
  int downloadsAtLoad_ = 0;      // ... when the load started
  bool closing_ = false;
};

void onDownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto* w = view ? static_cast<SiteWindow*>(g_object_get_data(G_OBJECT(view), kWindowKey)) : nullptr;
  if (!w) {
    webkit_download_cancel(download);
    return;
  }
  w->downloadStarted(download);
}

gboolean onChildPosition(GtkOverlay*, GtkWidget* widget, GdkRectangle* alloc, gpointer) {
  auto* r = static_cast<PixelRect*>(g_object_get_data(G_OBJECT(widget), kRectKey));
  if (!r) return FALSE;
  *alloc = GdkRectangle{r->left, r->top, r->width, r->height};
  return TRUE;
}

}  // namespace

void installSiteWindows(app::App& app, GtkWindow* main, GtkOverlay* overlay) {
  gMain = MainWindow{main, overlay};
  g_signal_connect(overlay, "get-child-position", G_CALLBACK(onChildPosition), nullptr);
  g_signal_connect(overlay, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { gMain = MainWindow{}; }), nullptr);
  app::setSiteWindowFactory(app, [] { return std::static_pointer_cast<app::SiteWindowBackend>(std::make_shared<SiteWindow>()); });
}

}  // namespace tavio::shell
