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

// JavaScript strings may hold lone surrogates, which JSON.stringify writes as
// \uD8xx escapes that no JSON reader accepts. Replace such escapes by U+FFFD.
std::string replaceLoneSurrogateEscapes(std::string_view s) {
  auto hexAt = [&](std::size_t i, unsigned& out) {
    if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
    out = 0;
    for (std::size_t k = i + 2; k < i + 6; ++k) {
      char c = s[k];
      unsigned d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      out = out * 16 + d;
    }
    return true;
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] != 'u') {
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    unsigned u;
    if (hexAt(i, u)) {
      if (u >= 0xD800 && u <= 0xDBFF) {
        unsigned lo;
        if (hexAt(i + 6, lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
          out.append(s.substr(i, 12));
          i += 12;
          continue;
        }
        out.append("\\ufffd");
        i += 6;
        continue;
      }
      if (u >= 0xDC00 && u <= 0xDFFF) {
        out.append("\\ufffd");
        i += 6;
        continue;
      }
      out.append(s.substr(i, 6));
      i += 6;
      continue;
    }
    out.push_back(s[i]);
    ++i;
  }
  return out;
}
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
  if (shutdownDone_.exchange(true)) return;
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
  return callCv_.wait_for(lock, limit, [&] { return inFlight_ == 0; });
}

int App::callsInFlight() const {
  std::lock_guard lock(callMu_);
  return inFlight_;
}

CallOutcome App::call(std::string_view method, std::string_view argsJson) {
  {
    std::lock_guard lock(callMu_);
    if (!intake_) return {false, "", std::string(kNotReadyText)};
    ++inFlight_;
  }
  struct Leave {
    App& a;
    ~Leave() {
      std::lock_guard lock(a.callMu_);
      if (--a.inFlight_ == 0) a.callCv_.notify_all();
    }
  } leave{*this};

  const MethodFn* fn = methods().find(method);
  if (!fn) return {false, "", format("未知的方法：%s", std::string(method))};
  Json args = Json::array();
  if (!argsJson.empty()) {
    auto parsed = json::parse(argsJson);
    if (!parsed) parsed = json::parse(replaceLoneSurrogateEscapes(argsJson));
    if (!parsed || !parsed->is_array()) return {false, "", "调用参数必须是 JSON 数组"};
    args = std::move(*parsed);
  }
  try {
    auto out = (*fn)(*this, args);
    if (!out) return {false, "", pageErrorText(out.error())};
    return {true, json::encode(*out), ""};
  } catch (const std::exception& e) {
    return {false, "", format("内部错误：%s", e.what())};
  }
}

}  // namespace tavio::app
