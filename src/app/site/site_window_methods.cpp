// Site windows as the application object sees them: the window state shared
// between threads, the openers' start and wait, the registry of the Doubao
// windows and the page's controls over them.
#include <cmath>
#include <vector>

#include "app/app.h"
#include "app/lifecycle.h"
#include "app/methods.h"
#include "app/shell_services.h"
#include "app/site/site_windows.h"
#include "core/clock.h"
#include "core/utf8.h"

namespace tavio::app {

// Keeps the state of site windows that threads share, and carries out the page's controls over
// them. A control checks its arguments, takes app.browserMu to find windows in app.browsers, then
// calls DramaBrowser operations, which take that window's own mu_, store the value and notify the
// backend. So browserMu is taken before mu_, not the other way round. The backend reads the stored
// values back through bounds, zoom and takeFillScript, and reports through offerReady, setExists
// and markEnded. A window is first made by makeSiteWindow, then started by startSiteWindow.
Status fromJson(const Json& j, DramaBrowserBounds& b) {
  if (!j.is_object()) return fail(kBadBrowserBounds);
  // A missing or null key counts as success and leaves the field at its present value, so a
  // partial object is accepted; only a wrong type or value gives false.
  auto num = [&](const char* key, auto& out) -> bool {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_number()) return false;
    using T = std::decay_t<decltype(out)>;
    if constexpr (std::is_integral_v<T>) {
      double d = it->template get<double>();
      // 12.0 passes as 12, while 12.5 is refused. The limit of 1e9 comes before the cast because
      // converting a double outside int's range is undefined.
      if (d != std::floor(d) || d < -1e9 || d > 1e9) return false;
      out = static_cast<T>(d);
    } else {
      out = it->template get<double>();
    }
    return true;
  };
  if (!num("x", b.x) || !num("y", b.y) || !num("width", b.width) || !num("height", b.height) ||
      !num("pixel_ratio", b.pixel_ratio))
    return fail(kBadBrowserBounds);
  if (auto it = j.find("visible"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail(kBadBrowserBounds);
    b.visible = it->get<bool>();
  }
  return {};
}

Json toJson(const DramaBrowserBounds& b) {
  Json j = {{"x", b.x}, {"y", b.y}, {"width", b.width}, {"height", b.height}, {"visible", b.visible}};
  // 0 means unknown, so the key is left out; fromJson then leaves the default 0 in place.
  if (b.pixel_ratio != 0) j["pixel_ratio"] = b.pixel_ratio;
  return j;
}

Json toJson(const DramaBrowserState& s) { return Json{{"open", s.open}, {"status", s.status}}; }

std::string doubaoChatURL() { return "https://www.doubao.com/chat/"; }
namespace {
std::mutex gDouyinHomeMu;
std::string gDouyinHome = "https://developer.open-douyin.com/";
}  // namespace

std::string douyinDeveloperHomeURL() {
  std::lock_guard lock(gDouyinHomeMu);
  return gDouyinHome;
}

// An opener copies the address into its settings, so a change reaches only windows opened
// afterwards.
void setDouyinDeveloperHomeURL(std::string url) {
  std::lock_guard lock(gDouyinHomeMu);
  gDouyinHome = std::move(url);
}

// ---- one window ----

DramaBrowser::DramaBrowser(SiteWindowSettings settings, std::shared_ptr<SiteWindowBackend> backend)
    : settings_(std::move(settings)), backend_(std::move(backend)), status_(settings_.status), zoom_(settings_.zoom) {}

void DramaBrowser::place(const DramaBrowserBounds& b) {
  std::lock_guard lock(mu_);
  bounds_ = b;
  // The backend is called with mu_ held, so it must post and return: calling bounds() from inside
  // layout() would lock the same mutex twice. Before the window exists the bounds are only stored.
  if (exists_) backend_->layout();
}

void DramaBrowser::show() {
  std::lock_guard lock(mu_);
  if (exists_ && !settings_.child) backend_->show();
}

void DramaBrowser::close() {
  std::lock_guard lock(mu_);
  if (exists_) backend_->close();
}

void DramaBrowser::goToSiteHome() {
  std::lock_guard lock(mu_);
  if (exists_ && settings_.siteBrowser) backend_->goHome();
}

void DramaBrowser::setZoom(double factor) {
  std::lock_guard lock(mu_);
  zoom_ = factor;
  if (exists_) backend_->applyZoom();
}

bool DramaBrowser::fill(std::string script) {
  std::lock_guard lock(mu_);
  fillScript_ = std::move(script);
  if (!exists_) return false;
  backend_->runFill();
  return true;
}

std::string DramaBrowser::snapshot() const {
  std::lock_guard lock(mu_);
  return status_;
}

void DramaBrowser::setStatus(std::string text) {
  std::lock_guard lock(mu_);
  status_ = std::move(text);
}

bool DramaBrowser::exists() const {
  std::lock_guard lock(mu_);
  return exists_;
}

bool DramaBrowser::ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

bool DramaBrowser::waitEnded(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before sleeping, so a window that ended earlier answers true at once;
  // false means the limit passed first.
  return cv_.wait_for(lock, limit, [&] { return ended_; });
}

void DramaBrowser::beginImport() {
  std::lock_guard lock(mu_);
  ++imports_;
}

void DramaBrowser::endImport() {
  std::lock_guard lock(mu_);
  --imports_;
  cv_.notify_all();
}

void DramaBrowser::waitImports() const {
  std::unique_lock lock(mu_);
  // There is no time limit here: each beginImport needs its endImport, on failure too, or this
  // wait does not return.
  cv_.wait(lock, [&] { return imports_ <= 0; });
}

int DramaBrowser::importsRunning() const {
  std::lock_guard lock(mu_);
  return imports_;
}

// shared_from_this needs an owning shared_ptr, which makeSiteWindow provides. mu_ is not held, so
// the backend may call back into the window during start.
void DramaBrowser::start() { backend_->start(shared_from_this()); }

void DramaBrowser::offerReady(Status result) {
  std::lock_guard lock(mu_);
  if (ready_) return;
  ready_ = std::move(result);
  cv_.notify_all();
}

std::optional<Status> DramaBrowser::waitReady(std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  // An empty optional means time-out; a failed start comes back as a Status holding its error.
  if (!cv_.wait_for(lock, limit, [&] { return ready_.has_value(); })) return std::nullopt;
  return ready_;
}

DramaBrowserBounds DramaBrowser::bounds() const {
  std::lock_guard lock(mu_);
  return bounds_;
}

double DramaBrowser::zoom() const {
  std::lock_guard lock(mu_);
  return zoom_;
}

std::string DramaBrowser::takeFillScript() {
  std::lock_guard lock(mu_);
  // Taking the script empties the slot, so one fill is handed out once. If two fills arrive before
  // it is taken, only the later text is left.
  return std::exchange(fillScript_, std::string());
}

void DramaBrowser::setExists(bool e) {
  std::lock_guard lock(mu_);
  exists_ = e;
}

void DramaBrowser::markEnded() {
  std::lock_guard lock(mu_);
  // Both flags change under one lock, so no thread sees an ended window that still exists. From
  // here on, place and setZoom only store, and close does nothing.
  exists_ = false;
  ended_ = true;
  cv_.notify_all();
}

// ---- factory and openers ----

namespace {
struct FactorySlot {
  std::mutex mu;
  SiteWindowFactory factory;
  std::string unavailable;
};
}  // namespace

void setSiteWindowsUnavailable(App& app, std::string text) {
  auto& slot = app.state<FactorySlot>();
  std::lock_guard lock(slot.mu);
  slot.unavailable = std::move(text);
}

void setSiteWindowFactory(App& app, SiteWindowFactory factory) {
  auto& slot = app.state<FactorySlot>();
  std::lock_guard lock(slot.mu);
  slot.factory = std::move(factory);
}

Result<std::shared_ptr<DramaBrowser>> makeSiteWindow(App& app, SiteWindowSettings settings) {
  auto& slot = app.state<FactorySlot>();
  std::shared_ptr<SiteWindowBackend> backend;
  std::string unavailable;
  {
    std::lock_guard lock(slot.mu);
    // The factory runs under the slot's lock and so must not install another factory itself. It
    // may also return null, which is answered like a missing factory.
    if (slot.factory) backend = slot.factory();
    unavailable = slot.unavailable;
  }
  if (!backend) {
    if (!unavailable.empty()) return fail(unavailable);
    return fail(settings.noWindowText.empty() ? std::string(kNoMainWindow) : settings.noWindowText);
  }
  return std::make_shared<DramaBrowser>(std::move(settings), std::move(backend));
}

Status startSiteWindow(const std::shared_ptr<DramaBrowser>& w, const std::string& timeoutText) {
  w->start();
  auto ready = w->waitReady(clock::scaled(kBrowserReadyTimeout));
  if (!ready) {
    w->close();
    return fail(timeoutText);
  }
  return *ready;
}

double doubaoBrowserZoom(App& app) {
  std::lock_guard lock(app.browserMu);
  // 0 marks an unset zoom; SetDramaBrowserZoom stores only 0.5 to 1.5, so a chosen value is never
  // mistaken for it.
  return app.browserZoom == 0 ? 0.75 : app.browserZoom;
}

Result<std::string> openDoubaoBrowser(App& app, const std::string& key, SiteWindowSettings settings) {
  std::lock_guard lock(app.browserMu);
  // At most the requested window shows: every other one is hidden first.
  for (auto& [k, w] : app.browsers)
    if (w) w->placeHidden();
  // A live window is reused as it is and the new settings are dropped; an ended one is replaced
  // below.
  if (auto it = app.browsers.find(key); it != app.browsers.end() && it->second && !it->second->ended()) {
    it->second->show();
    return it->second->snapshot();
  }
  TRY(auto w, makeSiteWindow(app, std::move(settings)));
  // Registered before the start, so the entry stays even when the start fails, and
  // closeDramaBrowsers can reach it.
  app.browsers[key] = w;
  TRY_STATUS(startSiteWindow(w, kDoubaoStartTimeout));
  return w->snapshot();
}

// ---- the controls' rules ----

Status checkBrowserArea(const DramaBrowserBounds& b) {
  // The sum is made in long long, so two large int values cannot overflow. With x 19000, width
  // 1000 passes and 1001 is refused.
  auto inRange = [](long long v, long long extent) { return v >= 0 && extent >= 0 && v + extent <= 20000; };
  if (!inRange(b.x, b.width) || !inRange(b.y, b.height)) return fail(kBadBrowserBounds);
  return {};
}

Status checkBrowserBounds(const DramaBrowserBounds& b) {
  TRY_STATUS(checkBrowserArea(b));
  if (!(b.pixel_ratio >= 0 && b.pixel_ratio <= 32)) return fail(kBadBrowserBounds);  // NaN fails too
  return {};
}

Result<double> normalizeBrowserZoom(double factor) {
  if (!(factor >= 0.5 && factor <= 1.5)) return fail(kBadBrowserZoom);
  // Rounds to steps of 0.05: 0.77 * 20 = 15.4 becomes 15, giving 0.75, and 0.78 gives 0.8. Both
  // ends of the range are steps themselves, so the result stays within it.
  return std::round(factor * 20) / 20;  // std::round: halves away from zero
}

// The prompt is encoded as JSON, so quotes and line breaks in it cannot end the script's string.
// For a textarea the prototype's own value setter is called and an input event sent, so that a
// page framework which wraps the property notices the change; other boxes have their content
// selected and replaced.
std::string doubaoFillScript(const std::string& prompt) {
  return "(() => {\n"
         "  const text = " + json::encode(Json(prompt)) + ";\n"
         "  const shown = Array.from(document.querySelectorAll('textarea, [contenteditable=\"true\"], [role=\"textbox\"]'))\n"
         "    .filter(el => { const r = el.getBoundingClientRect(); const s = getComputedStyle(el);\n"
         "      return r.width > 80 && r.height > 12 && s.visibility !== 'hidden' && s.display !== 'none'; })\n"
         "    .sort((a, b) => b.getBoundingClientRect().width - a.getBoundingClientRect().width);\n"
         "  const el = shown[0];\n"
         "  if (!el) return 'no-input';\n"
         "  el.focus();\n"
         "  if (el instanceof HTMLTextAreaElement) {\n"
         "    Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(el, text);\n"
         "    el.dispatchEvent(new Event('input', { bubbles: true }));\n"
         "  } else {\n"
         "    document.execCommand('selectAll');\n"
         "    document.execCommand('insertText', false, text);\n"
         "  }\n"
         "  return 'ok';\n"
         "})()";
}

void closeDramaBrowsers(App& app) {
  // Shared pointers are collected so that browserMu is free during the waits. All closes are
  // requested before the first wait, so the windows can end side by side.
  std::vector<std::shared_ptr<DramaBrowser>> all;
  {
    std::lock_guard lock(app.browserMu);
    for (auto& [k, w] : app.browsers) {
      if (!w) continue;
      w->close();
      all.push_back(w);
    }
  }
  for (auto& w : all) {
    // The limit applies to each window in turn: three that never end take three full waits.
    // Imports are waited for only after the end is confirmed.
    if (w->waitEnded(clock::scaled(kBrowserCloseWait))) w->waitImports();
  }
}

// ---- bound methods ----

namespace {

std::string browserKey(const std::string& owner, const std::string& target) { return owner + "/" + target; }

Status SetDramaBrowserBounds(App& app, std::string ownerID, std::string targetID, DramaBrowserBounds bounds) {
  // Checked before the loop, so a refused request moves or hides no window.
  TRY_STATUS(checkBrowserBounds(bounds));
  std::string key = browserKey(ownerID, targetID);
  std::lock_guard lock(app.browserMu);
  for (auto& [k, w] : app.browsers) {
    if (!w) continue;
    if (k == key) {
      w->place(bounds);
    } else {
      // Every window but the named one is hidden, even when the key is not registered; the call
      // still succeeds then.
      w->placeHidden();
    }
  }
  return {};
}

Status HideDramaBrowsers(App& app) {
  std::lock_guard lock(app.browserMu);
  for (auto& [k, w] : app.browsers)
    if (w) w->placeHidden();
  return {};
}

Result<double> GetDramaBrowserZoom(App& app) { return doubaoBrowserZoom(app); }

Result<double> SetDramaBrowserZoom(App& app, double factor) {
  TRY(double z, normalizeBrowserZoom(factor));
  std::lock_guard lock(app.browserMu);
  app.browserZoom = z;
  for (auto& [k, w] : app.browsers)
    if (w) w->setZoom(z);
  // The rounded factor is answered, so the page learns what was applied: 0.77 comes back as 0.75.
  return z;
}

Result<DramaBrowserState> GetDramaBrowserState(App& app, std::string ownerID, std::string targetID) {
  std::lock_guard lock(app.browserMu);
  auto it = app.browsers.find(browserKey(ownerID, targetID));
  if (it == app.browsers.end() || !it->second) return DramaBrowserState{false, "尚未打开内置豆包窗口"};
  // Ended windows stay registered, so a closed one answers open = false with its last status,
  // unlike one that was never opened.
  return DramaBrowserState{!it->second->ended(), it->second->snapshot()};
}

Status CloseDramaBrowsers(App& app) {
  closeDramaBrowsers(app);
  return {};
}

Status FillDoubaoPrompt(App& app, std::string ownerID, std::string targetID, std::string prompt) {
  std::string text = utf8::trim(prompt);
  // Trimming comes first, so a prompt of blanks is refused before the clipboard is touched. A
  // count of 4000 still passes.
  if (text.empty() || utf8::count(text) > 4000) return fail("提示词为空或过长");
  // On the clipboard first, so the user can paste it whatever follows.
  if (app.shell) (void)app.shell->clipboardSetText(text);
  std::lock_guard lock(app.browserMu);
  auto it = app.browsers.find(browserKey(ownerID, targetID));
  if (it == app.browsers.end() || !it->second) return fail("请先打开豆包");
  // Tested before fill, which also answers false for an ended window and would have it reported as
  // still starting.
  if (it->second->ended()) return fail("豆包窗口已关闭，请重新打开");
  if (!it->second->fill(doubaoFillScript(text))) return fail("豆包窗口还在启动，请稍后再试");
  return {};
}

}  // namespace

TAVIO_BIND(SetDramaBrowserBounds);
TAVIO_BIND(HideDramaBrowsers);
TAVIO_BIND(GetDramaBrowserZoom);
TAVIO_BIND(SetDramaBrowserZoom);
TAVIO_BIND(GetDramaBrowserState);
TAVIO_BIND(CloseDramaBrowsers);
TAVIO_BIND(FillDoubaoPrompt);

// Shutdown takes the same path as the page's CloseDramaBrowsers, so it too holds until the imports
// of ended windows finish.
TAVIO_SHUTDOWN_STEP(CloseBrowsers, [](App& app) { closeDramaBrowsers(app); });

}  // namespace tavio::app
