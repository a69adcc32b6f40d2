// The application object: one per process. Every bound method of the page is
// a function over `App` registered in the method table (app/methods.h); the
// shell (desktop window or browser road) calls `App::call` for each request.
//
// Fields follow the subsystem that owns them; each shared state has its own
// lock, named after the field it guards. Module types are only declared here
// so that this header stays light: include the module's own header where you
// use the field.
//
// How another engineer plugs a module in, without editing this file:
//  * Bound methods: add src/app/<area>_methods.cpp and register them there
//    (see app/methods.h).
//  * Start-up and shutdown: register a step for your stage from your own file
//    in src/app (see app/lifecycle.h); the order of the stages is fixed here.
//  * State of your own that the table below does not list: `app.state<T>()`
//    gives one lazily made T per App (T must be default-constructible and
//    carry its own locks).
// Fields that the table lists are declared below; define the named type in
// your module and the field is yours.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>

#include "core/context.h"
#include "core/error.h"
#include "core/json.h"

namespace tavio {

namespace config { struct Config; }
namespace store { class DB; class ProjectRepo; }
namespace workspace { class Service; }
namespace media { class Manager; class ToolsDownload; }
namespace scheduler { class Scheduler; }
namespace apiclient { class Client; struct DesktopCloudConfig; }
namespace aiclient { class Client; class SherpaModels; }
namespace drama { class Service; }

namespace app {

class DramaBrowser;   // a site window (shell)
class DesktopTray;    // app/tray.h
class ShellServices;  // app/shell_services.h
class Lifecycle;      // app/lifecycle.h
class MethodTable;    // app/methods.h

// Build settings of the edition. Release builds fix them at build time; test
// builds may take them at run time.
struct BuildSettings {
  std::string version;           // without the leading "v", e.g. "0.5.49"
  std::string builtinServerURL;  // non-empty: the cloud edition
  std::string builtinCA;         // base64 of PEM certificates, usually empty
};
// The settings this program was built with.
BuildSettings defaultBuildSettings();

// Progress of a desktop self-update; all zero at start.
struct DesktopUpdateProgress {
  bool active = false;
  std::string stage;  // "download", "verify", "restart" or "error"
  std::int64_t done = 0;
  std::int64_t total = 0;
  int percent = 0;
  std::string message;
  std::string error;
};
Json toJson(const DesktopUpdateProgress& p);

// What a bound call answers: the result as JSON text, or the error text.
struct CallOutcome {
  bool ok = false;
  std::string result;  // JSON text when ok
  std::string error;   // the method's exact error text otherwise
};

// The text of a call that cannot be taken (not started yet, shutting down).
inline constexpr std::string_view kNotReadyText = "本地服务尚未就绪，请稍后重试";
// The refusal of a call whose method failed in a way it does not tell (an
// exception of a library); the log names what happened.
inline constexpr std::string_view kInternalErrorText = "程序内部出错，操作没有完成";

// The longest text one argument of a bound call may hold, as written in its
// JSON: far above every text a method takes (a path, a prompt, a script).
inline constexpr std::size_t kMaxArgumentText = 16u << 20;

// Reads the arguments of a bound call: a JSON array of positional values
// (empty text: no arguments). Refuses with the page's own text anything else,
// nesting deeper than json::kMaxDepth and a text longer than kMaxArgumentText
// included, before any method sees it (a text too long before it is read).
Result<Json> decodeCallArguments(std::string_view argsJson);

class App {
 public:
  explicit App(BuildSettings build = defaultBuildSettings());
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  const BuildSettings& build() const { return build_; }
  bool isCloudBuild() const { return !build_.builtinServerURL.empty(); }

  // The shell's start hook: makes the application context from `shellCtx`
  // and runs the start-up stages in their order (app/lifecycle.h).
  void startup(const Context& shellCtx);
  // The shell's shutdown hook (after the tray's stop). Runs on a worker, never
  // on the GTK thread. Stops taking calls, and waits for the calls in flight
  // before the database closes. Runs once.
  void shutdown();
  // The shell's before-close hook: true keeps the window open (hidden to the tray).
  bool desktopBeforeClose();

  // One bound call from the page: `argsJson` is the JSON array of positional
  // arguments. Never throws; counted as in flight while it runs.
  CallOutcome call(std::string_view method, std::string_view argsJson);
  // Refuses further calls with kNotReadyText.
  void stopIntake();
  // Waits until no call is in flight, at most `limit`; true when drained.
  bool drainCalls(std::chrono::milliseconds limit);
  int callsInFlight() const;

  // The methods this App binds (the global table unless a test gave another).
  const MethodTable& methods() const;
  void setMethods(const MethodTable* table) { methods_ = table; }
  // The start-up and shutdown steps (the global registry unless a test gave another).
  void setLifecycle(const Lifecycle* steps) { lifecycle_ = steps; }

  // Session token (memory only).
  std::string currentTokenText() const;
  void setToken(std::string token);

  // One T per App, made on first use (see the note at the top).
  template <class T>
  T& state() {
    std::lock_guard lock(stateMu_);
    auto& slot = states_[std::type_index(typeid(T))];
    if (!slot) slot = std::make_shared<T>();
    return *static_cast<T*>(slot.get());
  }

  // ---- fields, in the order of the application object's table ----
  Context ctx = Context::background();  // the application context (set by startup)
  std::shared_future<void> routeReady;  // valid() only while route selection exists

  // `cfg` is replaced by the storage-root migration: read it through
  // currentCfg() and replace it through setCfg() (atomic shared_ptr access).
  std::shared_ptr<config::Config> cfg;
  std::shared_ptr<config::Config> currentCfg() const { return std::atomic_load(&cfg); }
  void setCfg(std::shared_ptr<config::Config> c) { std::atomic_store(&cfg, std::move(c)); }
  // The program-wide storage lock: held by the storage-root migration, by
  // publishing operations on publish files and by the start of a transcription.
  std::mutex storageMu;
  std::shared_ptr<store::DB> db;
  std::shared_ptr<store::ProjectRepo> projectRepo;
  // `work` is replaced by the storage-root migration: read it through work().
  std::shared_ptr<workspace::Service> work() const;
  void setWork(std::shared_ptr<workspace::Service> w);
  std::shared_ptr<media::Manager> media;
  std::shared_ptr<media::ToolsDownload> mediaDownload;

  std::mutex dramaMu;       // guards drama
  std::mutex imageVideoMu;  // serialises the start of image-to-video tasks
  std::mutex cloneMu;       // clone documents, timelines and clone task starts
  std::mutex browserMu;     // guards browsers, browserZoom, accountBrowser
  std::map<std::string, std::shared_ptr<DramaBrowser>> browsers;  // "owner/target"
  double browserZoom = 0;   // 0 = unset (0.75 used)
  std::shared_ptr<DramaBrowser> accountBrowser;
  std::shared_ptr<drama::Service> drama;
  std::mutex speechMu;      // guards speechModels (built lazily)
  std::shared_ptr<aiclient::SherpaModels> speechModels;
  std::shared_ptr<scheduler::Scheduler> scheduler;

  std::shared_ptr<apiclient::Client> apiClient;
  std::shared_ptr<aiclient::Client> aiClient;
  std::string apiInitErr;
  std::mutex sessionMu;     // login, registration, session restore and logout
  mutable std::shared_mutex tokenMu;  // guards token
  std::string token;
  std::shared_mutex cloudConfigMu;    // guards cloudConfig and cloudConfigToken
  std::shared_ptr<const apiclient::DesktopCloudConfig> cloudConfig;
  std::string cloudConfigToken;
  mutable std::mutex updateMu;        // guards updateProgress
  DesktopUpdateProgress updateProgress;
  std::mutex coverMu;                 // guards covers and hotTopics
  std::map<std::string, std::string> covers;  // cached cover images by topic id
  std::map<std::string, Json> hotTopics;      // last listed hot topics by id

  // Platform services of the shell (dialogs, clipboard, links, events, window).
  // Set by the entry point before startup; absent in unit tests that need none.
  std::shared_ptr<ShellServices> shell;
  // The tray (set by the entry point); absent without one.
  DesktopTray* tray = nullptr;

 private:
  BuildSettings build_;
  const MethodTable* methods_ = nullptr;
  const Lifecycle* lifecycle_ = nullptr;

  mutable std::mutex workMu_;
  std::shared_ptr<workspace::Service> work_;

  mutable std::mutex callMu_;
  std::condition_variable callCv_;
  int inFlight_ = 0;
  bool intake_ = true;
  std::atomic<bool> shutdownDone_{false};

  std::mutex stateMu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace app
}  // namespace tavio
