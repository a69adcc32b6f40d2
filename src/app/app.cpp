/*
 * Runs the life of the application object and the gate for page calls. startup derives the context
 * and walks the registered steps stage by stage; call counts each accepted request while its
 * method runs. shutdown closes the gate, cancels the context, runs its stages and waits, up to a
 * limit, for that count to reach 0 before the database stage. The count and the intake flag share
 * callMu_, which is what makes the waiting reliable.
 */
#include "app/app.h"

#include <cstdio>
#include <exception>

#include "app/lifecycle.h"
#include "app/methods.h"
#include "app/tray.h"
#include "core/clock.h"
#include "core/format.h"

#ifndef TAVIO_APP_VERSION
#define TAVIO_APP_VERSION "0.5.49"
#endif
#ifndef TAVIO_BUILTIN_SERVER_URL
#define TAVIO_BUILTIN_SERVER_URL ""
#endif
#ifndef TAVIO_BUILTIN_CA
#define TAVIO_BUILTIN_CA ""
#endif

namespace tavio::app {

namespace {
// How long the shutdown waits for bound calls still running before the
// database closes. The application context is already cancelled by then, so
// well-behaved calls end quickly.
constexpr std::chrono::milliseconds kCallDrainLimit{10000};

}  // namespace

BuildSettings defaultBuildSettings() {
  return BuildSettings{TAVIO_APP_VERSION, TAVIO_BUILTIN_SERVER_URL, TAVIO_BUILTIN_CA};
}

Json toJson(const DesktopUpdateProgress& p) {
  Json j = Json::object();
  j["active"] = p.active;
  j["stage"] = p.stage;
  j["done"] = p.done;
  j["total"] = p.total;
  j["percent"] = p.percent;
  j["message"] = p.message;
  j["error"] = p.error;
  return j;
}

App::App(BuildSettings build) : build_(std::move(build)) {}

App::~App() = default;

const MethodTable& App::methods() const { return methods_ ? *methods_ : globalMethods(); }

std::shared_ptr<workspace::Service> App::work() const {
  // The caller gets its own shared_ptr, so a service replaced by setWork stays alive until the
  // last user lets go of it.
  std::lock_guard lock(workMu_);
  return work_;
}

void App::setWork(std::shared_ptr<workspace::Service> w) {
  std::lock_guard lock(workMu_);
  work_ = std::move(w);
}

std::string App::currentTokenText() const {
  std::shared_lock lock(tokenMu);
  return token;
}

void App::setToken(std::string t) {
  std::unique_lock lock(tokenMu);
  token = std::move(t);
}

void App::startup(const Context& shellCtx) {
  ctx = shellCtx.child();
  const Lifecycle& steps = lifecycle_ ? *lifecycle_ : globalLifecycle();
  auto run = [&](StartupStage stage) {
    for (const StartupStep* step : steps.steps(stage)) {
      // A failing step ends its own stage only. The result is ignored for every stage but
      // Database, so a failed Config step does not keep the Cloud steps from running.
      if (!(*step)(*this)) return false;
    }
    return true;
  };
  run(StartupStage::Config);
  run(StartupStage::Cloud);
  // Without the database nothing below it can work: each step of that stage
  // printed its own message, and the bound methods report their not-ready texts.
  if (!run(StartupStage::Database)) return;
  run(StartupStage::Workspace);
  run(StartupStage::Media);
  run(StartupStage::MediaTools);
  run(StartupStage::Scheduler);
}

void App::shutdown() {
  // exchange returns the old value: the first caller sees false and goes on, a later one sees true
  // and returns at once, even if the first is still working.
  if (shutdownDone_.exchange(true)) return;
  // Intake closes before the context is cancelled, so no new call starts on a cancelled context
  // and the in-flight count can only fall from here.
  stopIntake();
  ctx.cancel();
  const Lifecycle& steps = lifecycle_ ? *lifecycle_ : globalLifecycle();
  auto run = [&](ShutdownStage stage) {
    for (const ShutdownStep* step : steps.steps(stage)) (*step)(*this);
  };
  run(ShutdownStage::CloseBrowsers);
  run(ShutdownStage::CloseDouyin);
  run(ShutdownStage::PauseRecognition);
  run(ShutdownStage::StopScheduler);
  // No bound call may use the database once it is closed.
  drainCalls(clock::scaled(kCallDrainLimit));
  run(ShutdownStage::CloseDatabase);
  setToken("");
}

bool App::desktopBeforeClose() {
  {
    std::lock_guard lock(updateMu);
    // While an update is restarting the program, false lets the window really close instead of
    // being hidden to the tray.
    if (updateProgress.active && updateProgress.stage == "restart") return false;
  }
  return tray ? tray->beforeClose() : false;
}

void App::stopIntake() {
  std::lock_guard lock(callMu_);
  intake_ = false;
}

bool App::drainCalls(std::chrono::milliseconds limit) {
  std::unique_lock lock(callMu_);
  // The predicate is tested before waiting, so an idle application returns true at once; at the
  // limit the result is whatever the predicate then says.
  return callCv_.wait_for(lock, limit, [&] { return inFlight_ == 0; });
}

int App::callsInFlight() const {
  std::lock_guard lock(callMu_);
  return inFlight_;
}


CallOutcome App::call(std::string_view method, std::string_view argsJson) {
  {
    std::lock_guard lock(callMu_);
    // The flag is tested and the count raised under one lock. Otherwise stopIntake and drainCalls
    // could both run in between and miss this call.
    if (!intake_) return {false, "", std::string(kNotReadyText)};
    ++inFlight_;
  }
  // The destructor lowers the count on every way out, exceptions included. It is declared after
  // the refusal above, so a call that was never counted is not subtracted.
  struct Leave {
    App& a;
    ~Leave() {
      std::lock_guard lock(a.callMu_);
      if (--a.inFlight_ == 0) a.callCv_.notify_all();
    }
  } leave{*this};

  const MethodFn* fn = methods().find(method);
  if (!fn) return {false, "", format("未知的方法：%s", std::string(method))};
  auto args = decodeCallArguments(argsJson);
  if (!args) return {false, "", args.error().message()};
  // Encoding the result sits inside the try as well, so an exception thrown there also becomes the
  // internal-error answer instead of reaching the shell.
  try {
    auto out = (*fn)(*this, std::move(*args));
    if (!out) return {false, "", pageErrorText(out.error())};
    tellStoredErrors(*out);
    return {true, json::encode(*out), ""};
  } catch (const std::exception& e) {
    // The exception's own text is a library's: the log keeps it, the page
    // gets a sentence.
    std::fprintf(stderr, "bound method %s threw: %s\n", std::string(method).c_str(), e.what());
    return {false, "", std::string(kInternalErrorText)};
  } catch (...) {
    std::fprintf(stderr, "bound method %s threw\n", std::string(method).c_str());
    return {false, "", std::string(kInternalErrorText)};
  }
}

}  // namespace tavio::app
