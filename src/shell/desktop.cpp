#include "shell/desktop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/methods.h"
#include "app/tray.h"
#include "core/json.h"
#include "shell/assets.h"
#include "shell/embedded.h"
#include "shell/instance.h"
#include "shell/media_port.h"
#include "shell/site_window.h"
#include "core/workers.h"

namespace tavio::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kTitle = "TavioAI漫剧 - 视频全智能平台";
constexpr const char* kPageURI = "tavio://app/";

// ---- the GTK thread ----

std::thread::id gUiThread;

bool onUiThread() { return std::this_thread::get_id() == gUiThread; }

// Runs fn on the GTK thread (later, never inline).
void post(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

// One answer that is given once: by the GTK thread, or as cancelled at shutdown.
template <class T>
class Answer {
 public:
  std::future<T> future() { return prom_.get_future(); }
  bool given() const { return given_.load(); }
  void give(T v) {
    if (!given_.exchange(true)) prom_.set_value(std::move(v));
  }

 private:
  std::promise<T> prom_;
  std::atomic<bool> given_{false};
};

// Every call that waits for the GTK thread (dialogs included) is registered
// here with the way to answer it as cancelled. When the program begins to
// end, every pending one is answered so, and later ones at once: no worker
// stays blocked on a dialog or on a loop that no longer turns.
class PendingUiCalls {
 public:
  // False once the program is ending (the caller answers cancelled itself).
  bool add(std::uint64_t& id, std::function<void()> cancel) {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    id = ++next_;
    pending_.emplace(id, std::move(cancel));
    return true;
  }
  void remove(std::uint64_t id) {
    std::lock_guard lock(mu_);
    pending_.erase(id);
  }
  // On the GTK thread.
  void cancelAll() {
    std::map<std::uint64_t, std::function<void()>> all;
    {
      std::lock_guard lock(mu_);
      ended_ = true;
      all.swap(pending_);
    }
    for (auto& [id, cancel] : all) cancel();
  }

 private:
  std::mutex mu_;
  bool ended_ = false;
  std::uint64_t next_ = 0;
  std::map<std::uint64_t, std::function<void()>> pending_;
};

PendingUiCalls gPendingUi;

// Runs fn on the GTK thread and waits for its value (inline when already
// there); `cancelled` when the program ends first.
template <class T>
T call(std::function<T()> fn, T cancelled) {
  if (onUiThread()) return fn();
  auto answer = std::make_shared<Answer<T>>();
  auto fut = answer->future();
  std::uint64_t id = 0;
  if (!gPendingUi.add(id, [answer, cancelled] { answer->give(cancelled); })) return cancelled;
  post([answer, fn = std::move(fn)] {
    if (!answer->given()) answer->give(fn());
  });
  T v = fut.get();
  gPendingUi.remove(id);
  return v;
}

// What a GTK-thread call answers when the program ends before it ran.
Status endingStatus() { return fail(Error("程序正在退出")); }

std::string errText(GError* e) {
  std::string s = e && e->message ? e->message : "unknown error";
  if (e) g_error_free(e);
  return s;
}

// A GTK file pattern that matches without regard to letter case ("*.mp4" → "*.[mM][pP]4").
std::string caseBlindPattern(std::string_view p) {
  std::string out;
  for (char c : p) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalpha(u)) {
      out += '[';
      out += static_cast<char>(std::tolower(u));
      out += static_cast<char>(std::toupper(u));
      out += ']';
    } else {
      out += c;
    }
  }
  return out;
}

void addFilters(GtkFileChooser* chooser, const std::vector<app::FileFilter>& filters) {
  for (const auto& f : filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, f.name.c_str());
    std::string_view rest = f.pattern;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view one = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
      while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
      if (!one.empty()) gtk_file_filter_add_pattern(filter, caseBlindPattern(one).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);
  }
}

class DesktopHost;

// The tray icon over AppIndicator (StatusNotifierItem).
class IndicatorTray : public app::TrayBackend {
 public:
  void start(app::DesktopTray& tray) override {
    post([this, &tray] { create(tray); });
  }
  void stop() override {
    post([this] {
      if (!indicator_) return;
      app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
      g_object_unref(indicator_);
      indicator_ = nullptr;
    });
  }

 private:
  void create(app::DesktopTray& tray) {
    if (indicator_ || tray.exiting()) return;
    indicator_ = app_indicator_new("tavio-ai-drama", iconPath().c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(indicator_, app::DesktopTray::kTip);
    GtkWidget* menu = gtk_menu_new();
    GtkWidget* open = gtk_menu_item_new_with_label(app::DesktopTray::kOpenItem);
    GtkWidget* quit = gtk_menu_item_new_with_label(app::DesktopTray::kExitItem);
    g_signal_connect_swapped(open, "activate", G_CALLBACK(+[](app::DesktopTray* t) { t->show(); }), &tray);
    g_signal_connect_swapped(quit, "activate", G_CALLBACK(+[](app::DesktopTray* t) { t->exitFromMenu(); }), &tray);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
    gtk_widget_show_all(menu);
    app_indicator_set_menu(indicator_, GTK_MENU(menu));
    app_indicator_set_secondary_activate_target(indicator_, open);
    // Shown only once a StatusNotifier host takes the icon; again after a panel restart.
    g_signal_connect(indicator_, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                     G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer t) {
                       static_cast<app::DesktopTray*>(t)->setReady(connected);
                     }),
                     &tray);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  static std::string iconPath() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
      fs::path icon = exe.parent_path().parent_path() / "share" / "tavio-ai-drama" / "tavio-ai-drama.svg";
      if (fs::exists(icon, ec)) return icon.string();
    }
    return "applications-multimedia";
  }

  AppIndicator* indicator_ = nullptr;
};

// The shell services of the desktop road.
class DesktopHost : public Host {
 public:
  DesktopHost(app::App& app) : app_(app) {}

  void attach(GtkWindow* window, WebKitWebView* view) {
    window_ = window;
    view_ = view;
  }
  void setShutdown(std::function<void()> begin) { beginShutdown_ = std::move(begin); }

  Result<std::string> openFileDialog(const app::FileDialogOptions& o) override {
    auto r = runChooser(o, GTK_FILE_CHOOSER_ACTION_OPEN, false);
    if (!r) return fail(r.error());
    return r->empty() ? std::string() : r->front();
  }
  Result<std::vector<std::string>> openMultipleFilesDialog(const app::FileDialogOptions& o) override {
    return runChooser(o, GTK_FILE_CHOOSER_ACTION_OPEN, true);
  }
  Result<std::string> openDirectoryDialog(const app::FileDialogOptions& o) override {
    auto r = runChooser(o, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false);
    if (!r) return fail(r.error());
    return r->empty() ? std::string() : r->front();
  }
  Result<std::string> saveFileDialog(const app::FileDialogOptions& o) override {
    auto r = runChooser(o, GTK_FILE_CHOOSER_ACTION_SAVE, false);
    if (!r) return fail(r.error());
    return r->empty() ? std::string() : r->front();
  }

  Status clipboardSetText(const std::string& text) override {
    return call<Status>(
        [text]() -> Status {
          GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
          gtk_clipboard_set_text(cb, text.c_str(), static_cast<gint>(text.size()));
          gtk_clipboard_store(cb);
          return {};
        },
        endingStatus());
  }

  Status openURL(const std::string& url) override { return launch(url); }

  Status openPath(const std::string& path) override {
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, &err);
    if (!uri) return fail(Error(errText(err)));
    std::string u = uri;
    g_free(uri);
    return launch(u);
  }

  void emit(const std::string& name, const std::string& dataJson) override {
    std::string script = "window.__tavio&&window.__tavio._emit(" + json::encode(Json(name)) + "," +
                         (dataJson.empty() ? std::string("null") : dataJson) + ")";
    post([this, script] {
      if (view_) webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  void fileDrop(double x, double y, const std::vector<std::string>& paths) override {
    Json p = paths;
    std::string script = "window.__tavio&&window.__tavio._fileDrop(" + json::formatNumber(x) + "," +
                         json::formatNumber(y) + "," + json::encode(p) + ")";
    post([this, script] {
      if (view_) webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
  }

  void showWindow() override {
    post([this] {
      if (!window_ || quitting_) return;
      gtk_widget_show(GTK_WIDGET(window_));
      gtk_window_deiconify(window_);
      gtk_window_present(window_);
    });
  }
  void hideWindow() override {
    post([this] {
      if (window_) gtk_widget_hide(GTK_WIDGET(window_));
    });
  }
  // The close button and every quit ask the before-close hook first.
  void quit() override {
    post([this] { closeRequested(); });
  }

  // On the GTK thread.
  void closeRequested() {
    if (quitting_) return;
    if (app_.desktopBeforeClose()) return;  // hidden to the tray
    quitting_ = true;
    if (beginShutdown_) beginShutdown_();
  }
  bool quitting() const { return quitting_; }

 private:
  Status launch(const std::string& uri) {
    return call<Status>(
        [uri]() -> Status {
          GError* err = nullptr;
          if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err)) return fail(Error(errText(err)));
          return {};
        },
        endingStatus());
  }

  // One open file dialog (GTK thread only, except the answer).
  struct Chooser {
    Answer<std::vector<std::string>> answer;
    GtkFileChooserNative* dlg = nullptr;
    // Closes the dialog, then answers (a cancelled or ending one answers
    // nothing chosen); the waiting worker may drop the chooser once answered.
    void finish(std::vector<std::string> chosen) {
      if (GtkFileChooserNative* d = dlg) {
        dlg = nullptr;
        g_signal_handlers_disconnect_by_data(d, this);
        gtk_native_dialog_destroy(GTK_NATIVE_DIALOG(d));
        g_object_unref(d);
      }
      answer.give(std::move(chosen));
    }
  };

  Result<std::vector<std::string>> runChooser(const app::FileDialogOptions& o, GtkFileChooserAction action,
                                              bool multiple) {
    auto chooser = std::make_shared<Chooser>();
    auto fut = chooser->answer.future();
    std::uint64_t id = 0;
    // At shutdown the open dialog closes and answers as cancelled (on the GTK thread).
    if (!gPendingUi.add(id, [chooser] { chooser->finish({}); })) return std::vector<std::string>{};
    post([this, o, action, multiple, chooser] {
      if (chooser->answer.given()) return;
      const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "保存" : "打开";
      GtkFileChooserNative* dlg = gtk_file_chooser_native_new(o.title.c_str(), window_, action, accept, "取消");
      chooser->dlg = dlg;
      GtkFileChooser* ch = GTK_FILE_CHOOSER(dlg);
      gtk_file_chooser_set_select_multiple(ch, multiple);
      if (action == GTK_FILE_CHOOSER_ACTION_SAVE) {
        gtk_file_chooser_set_do_overwrite_confirmation(ch, TRUE);
        if (!o.defaultFilename.empty()) gtk_file_chooser_set_current_name(ch, o.defaultFilename.c_str());
      }
      if (!o.defaultDirectory.empty()) gtk_file_chooser_set_current_folder(ch, o.defaultDirectory.c_str());
      addFilters(ch, o.filters);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
      // The chooser outlives its signal: the pending call holds it until answered.
      g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint resp, gpointer data) {
                         std::vector<std::string> out;
                         if (resp == GTK_RESPONSE_ACCEPT) {
                           GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                           for (GSList* l = files; l; l = l->next) {
                             out.emplace_back(static_cast<char*>(l->data));
                             g_free(l->data);
                           }
                           g_slist_free(files);
                         }
                         static_cast<Chooser*>(data)->finish(std::move(out));
                       }),
                       chooser.get());
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
    });
    std::vector<std::string> chosen = fut.get();
    gPendingUi.remove(id);
    return chosen;
  }

  app::App& app_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::function<void()> beginShutdown_;
  bool quitting_ = false;  // GTK thread only
};

// Everything the main window needs while it lives.
struct Desktop {
  app::App* app = nullptr;
  std::shared_ptr<DesktopHost> host;
  std::shared_ptr<Host> services;  // host, possibly decorated
  std::unique_ptr<AssetHandler> assets;
  std::unique_ptr<MediaPort> mediaPort;
  Workers workers;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
  std::thread shutdownThread;
};

// ---- the tavio:// scheme ----

void finishScheme(WebKitURISchemeRequest* request, const app::AssetResponse& a, bool head) {
  GInputStream* stream = nullptr;
  gint64 length = head ? 0 : a.contentLength;
  if (!head && a.file) {
    // A region of the file the handler opened: from memory, read here (the
    // scheme serves pages and images, not video).
    std::string bytes(static_cast<std::size_t>(a.fileLength), '\0');
    ssize_t got = ::pread(a.file->fd(), bytes.data(), bytes.size(), a.fileOffset);
    if (got != static_cast<ssize_t>(bytes.size())) {
      GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_FAILED, "read failed");
      webkit_uri_scheme_request_finish_error(request, err);
      g_error_free(err);
      return;
    }
    GBytes* b = g_bytes_new(bytes.data(), bytes.size());
    stream = g_memory_input_stream_new_from_bytes(b);
    g_bytes_unref(b);
  } else {
    std::string body = head ? std::string() : a.body;
    GBytes* b = g_bytes_new(body.data(), body.size());
    stream = g_memory_input_stream_new_from_bytes(b);
    g_bytes_unref(b);
    if (!head) length = static_cast<gint64>(body.size());
  }
  WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(resp, static_cast<guint>(a.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string contentType;
  for (const auto& [k, v] : a.headers) {
    if (g_ascii_strcasecmp(k.c_str(), "Content-Type") == 0) {
      contentType = v;
      continue;
    }
    soup_message_headers_append(headers, k.c_str(), v.c_str());
  }
  if (!contentType.empty()) {
    // WebKit takes the bare media type here (with parameters it matches no
    // type, and style sheets and scripts are refused); the full value stays
    // in the headers, where the charset is read.
    std::string essence = contentType.substr(0, contentType.find(';'));
    while (!essence.empty() && essence.back() == ' ') essence.pop_back();
    webkit_uri_scheme_response_set_content_type(resp, essence.c_str());
    soup_message_headers_append(headers, "Content-Type", contentType.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(resp, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* d = static_cast<Desktop*>(data);
  app::AssetRequest req;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  req.method = method ? method : "GET";
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed || g_strcmp0(g_uri_get_host(parsed), "app") != 0) {
    if (parsed) g_uri_unref(parsed);
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  req.path = g_uri_get_path(parsed);
  if (req.path.empty()) req.path = "/";
  if (const char* q = g_uri_get_query(parsed)) req.query = q;
  g_uri_unref(parsed);
  if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        h, [](const char* name, const char* value, gpointer out) {
          static_cast<app::AssetRequest*>(out)->headers.emplace_back(name, value);
        },
        &req);
  }
  g_object_ref(request);
  d->workers.submit([d, request, req = std::move(req)] {
    app::AssetResponse a = d->assets->handle(req);
    bool head = req.method == "HEAD";
    post([request, a = std::move(a), head] {
      finishScheme(request, a, head);
      g_object_unref(request);
    });
  });
}

// ---- bound calls ----

// The JavaScript context the answers to the page are made in: one for the
// program's life (GTK thread). A message's own context is the web engine's
// shared one, which the engine drops after some seconds without messages and
// makes anew: held across a long call, the answer was made in a dropped
// context and the engine behind it ended from inside the answer, which could
// bring the program down.
JSCContext* replyContext() {
  static JSCContext* context = jsc_context_new();
  return context;
}

gboolean onScriptMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* d = static_cast<Desktop*>(data);
  std::string method, args;
  if (jsc_value_is_object(value)) {
    JSCValue* m = jsc_value_object_get_property(value, "m");
    JSCValue* a = jsc_value_object_get_property(value, "a");
    if (jsc_value_is_string(m)) {
      char* s = jsc_value_to_string(m);
      method = s;
      g_free(s);
    }
    if (jsc_value_is_string(a)) {
      char* s = jsc_value_to_string(a);
      args = s;
      g_free(s);
    }
    g_object_unref(m);
    g_object_unref(a);
  }
  webkit_script_message_reply_ref(reply);
  d->workers.submit([d, method, args, reply] {
    app::CallOutcome out = d->app->call(method, args);
    std::string text = callReply(out);
    post([reply, text] {
      JSCValue* v = jsc_value_new_string(replyContext(), text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
    });
  });
  return TRUE;
}

// ---- navigation, drops, close ----

gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* r = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(r);
    if (!uri || !g_str_has_prefix(uri, kPageURI)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void onDragData(GtkWidget* widget, GdkDragContext*, gint x, gint y, GtkSelectionData* sel, guint, guint, gpointer data) {
  auto* d = static_cast<Desktop*>(data);
  gchar** uris = gtk_selection_data_get_uris(sel);
  if (!uris) return;
  std::vector<std::string> paths;
  for (gchar** u = uris; *u; ++u) {
    if (!g_str_has_prefix(*u, "file://")) continue;
    gchar* p = g_filename_from_uri(*u, nullptr, nullptr);
    if (p) {
      paths.emplace_back(p);
      g_free(p);
    }
  }
  g_strfreev(uris);
  if (paths.empty()) return;
  double zoom = webkit_web_view_get_zoom_level(WEBKIT_WEB_VIEW(widget));
  if (zoom <= 0) zoom = 1;
  d->services->fileDrop(x / zoom, y / zoom, paths);
}

gboolean onDeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  static_cast<DesktopHost*>(data)->closeRequested();
  return TRUE;  // the window is hidden or destroyed by the shutdown, never here
}

WebKitWebView* createView(Desktop& d, const DesktopOptions& opts) {
  std::error_code ec;
  fs::create_directories(opts.dataDir, ec);
  ::chmod(opts.dataDir.c_str(), 0700);
  std::string data = opts.dataDir.string();
  std::string cache = (opts.dataDir / "cache").string();
  WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                  "base-cache-directory", cache.c_str(), nullptr);
  // The view talks only to the page's scheme and to loopback; no proxy may see them.
  webkit_website_data_manager_set_network_proxy_settings(mgr, WEBKIT_NETWORK_PROXY_MODE_NO_PROXY, nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(mgr);
  g_object_unref(mgr);
  // One local document that never navigates away: the smallest memory
  // caches and no back/forward cache.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_register_uri_scheme(context, "tavio", onSchemeRequest, &d, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "tavio");

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  BridgeConfig bc{"webkit", d.app->methods().names(), d.mediaPort ? d.mediaPort->base() : std::string()};
  std::string bridge = bridgeScript(bc);
  WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  if (!opts.extraPageScript.empty()) {
    WebKitUserScript* extra = webkit_user_script_new(opts.extraPageScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                     WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, extra);
    webkit_user_script_unref(extra);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "tavio", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::tavio", G_CALLBACK(onScriptMessage), &d);

  auto* view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", ucm, nullptr));
  g_object_unref(context);
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Painted without GPU compositing: a GL context and its buffers cost the web
  // process about as much memory as the page itself, and the page is a
  // document, not a game. It never navigates away: no back/forward cache.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  // Nothing the page does not use: no WebGL, Web Audio or camera and microphone.
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  GdkRGBA bg{7 / 255.0, 10 / 255.0, 19 / 255.0, 1.0};
  webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), nullptr);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(onDragData), &d);
  return view;
}

}  // namespace

bool initDisplay(int* argc, char*** argv) {
  gUiThread = std::this_thread::get_id();
  return gtk_init_check(argc, argv);
}

Status runDesktop(app::App& app, const DesktopOptions& opts, SingleInstance* instance) {
  Desktop d;
  d.app = &app;
  d.host = std::make_shared<DesktopHost>(app);
  d.services = opts.decorateHost ? opts.decorateHost(d.host) : d.host;
  app.shell = d.services;
  d.assets = std::make_unique<AssetHandler>(app);
  auto port = MediaPort::start(*d.assets);
  if (!port) return fail(port.error());
  d.mediaPort = std::move(*port);

  auto tray = std::make_unique<app::DesktopTray>(std::make_shared<IndicatorTray>(), d.services);
  app.tray = tray.get();

  // The window, hidden until the page is loading.
  d.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(d.window, kTitle);
  gtk_window_set_default_size(d.window, 1440, 900);
  gtk_widget_set_size_request(GTK_WIDGET(d.window), 1200, 760);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(d.window), overlay);
  d.view = createView(d, opts);
  gtk_container_add(GTK_CONTAINER(overlay), GTK_WIDGET(d.view));
  gtk_widget_show_all(overlay);
  d.host->attach(d.window, d.view);
  installSiteWindows(app, d.window, GTK_OVERLAY(overlay));
  g_signal_connect(d.window, "delete-event", G_CALLBACK(onDeleteEvent), d.host.get());

  Context shellCtx = Context::background().child();
  d.host->setShutdown([&d, &app, &tray, shellCtx, instance] {
    gtk_widget_hide(GTK_WIDGET(d.window));
    app.stopIntake();
    // A new launch no longer shows this window; open dialogs close as cancelled.
    if (instance) instance->setEnding();
    gPendingUi.cancelAll();
    d.shutdownThread = std::thread([&d, &app, &tray, shellCtx] {
      tray->stop();
      app.shutdown();
      shellCtx.cancel();
      post([&d] {
        gtk_widget_destroy(GTK_WIDGET(d.window));
        gtk_main_quit();
      });
    });
  });

  // A second launch shows this window.
  if (instance) instance->setOnShow([t = tray.get()] { t->show(); });
  // SIGTERM and SIGINT end the program as the tray's exit item does.
  static app::DesktopTray* signalTray;
  signalTray = tray.get();
  auto quitNow = +[](gpointer) -> gboolean {
    signalTray->exitFromMenu();
    return G_SOURCE_CONTINUE;
  };
  guint sigTerm = g_unix_signal_add(SIGTERM, quitNow, nullptr);
  guint sigInt = g_unix_signal_add(SIGINT, quitNow, nullptr);

  // The start hook runs here, before the page loads; then the tray.
  app.startup(shellCtx);
  tray->start(shellCtx);

  webkit_web_view_load_uri(d.view, kPageURI);
  if (!opts.startHidden) {
    gtk_widget_show(GTK_WIDGET(d.window));
    gtk_window_present(d.window);
  }
  gtk_main();

  g_source_remove(sigTerm);
  g_source_remove(sigInt);
  if (instance) instance->setOnShow(nullptr);
  if (d.shutdownThread.joinable()) d.shutdownThread.join();
  d.mediaPort->stop();
  d.workers.stop();
  app.tray = nullptr;
  return {};
}

}  // namespace tavio::shell
