/*
 * Serves the page over loopback HTTP and stands in for the desktop host when there is no window.
 * Events and dialog requests go through push into a short numbered backlog, which each event
 * stream reads with its own cursor. A dialog blocks the worker running the call in choose, while
 * the page uploads files and posts its answer through other requests; answerChoice then wakes it.
 * The ticket route trades a one-time address for the key that the page's later calls must show.
 * When a call ends, finishCall decides which staged files stay, go or become downloads.
 */
#include "shell/browser_road.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include "app/app.h"
#include "app/methods.h"
#include "config/config.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/format.h"
#include "core/id.h"
#include "core/json.h"
#include "shell/assets.h"
#include "shell/http_adapter.h"
#include "workspace/storage.h"

namespace tavio::shell {

namespace {

// A stream that falls more than 64 messages behind loses the oldest ones and goes on from the
// first one still kept.
constexpr std::size_t kKeptMessages = 64;
// The longest silence on a stream that has nothing to send. The write at its end also gives a
// provider the chance to fail and so end a stream whose page has gone.
constexpr std::chrono::seconds kKeepAlive{15};
// How long a choice waits for its page to reconnect its event stream.
constexpr std::chrono::seconds kPageGone{4};
// The largest body of anything but an upload.
constexpr std::size_t kMaxBody = 64u << 20;
constexpr const char* kKeyHeader = "X-Tavio-Key";
constexpr const char* kTabHeader = "X-Tavio-Tab";

bool isLoopback(const std::string& address) {
  in_addr v4{};
  if (inet_pton(AF_INET, address.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, address.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// The library adds a header beside one of the same name: these are sent once.
void setOnce(httplib::Response& res, const std::string& name, const std::string& value) {
  res.headers.erase(name);
  res.set_header(name, value);
}

// Call it after the answer's own headers are set: a Cache-Control already there is kept, such as
// the "no-cache" of the embedded files, while the other three are replaced.
void commonHeaders(httplib::Response& res) {
  if (!res.has_header("Cache-Control")) res.set_header("Cache-Control", "no-store");
  setOnce(res, "X-Content-Type-Options", "nosniff");
  setOnce(res, "X-Frame-Options", "DENY");
  setOnce(res, "Referrer-Policy", "no-referrer");
}

void refuse(httplib::Response& res, int status) {
  res.status = status;
  setOnce(res, "Cache-Control", "no-store");
  setOnce(res, "X-Content-Type-Options", "nosniff");
  res.set_content(status == 405 ? "method not allowed\n" : "forbidden\n", "text/plain; charset=utf-8");
}

// A refusal the bridge can show: {"ok":false,"error":...}.
void refuseWith(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(json::encode(Json{{"ok", false}, {"error", text}}), "application/json");
  commonHeaders(res);
}

// What a used or expired ticket address answers.
constexpr std::string_view kTicketUsedPage = R"(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>页面地址已失效 - TavioAI漫剧</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>body{font-family:"Noto Sans CJK SC",sans-serif;max-width:36rem;margin:4rem auto;padding:0 1.5rem;line-height:1.7;color:#1e293b}h1{font-size:1.4rem}code{background:#f1f5f9;padding:0 .3rem;border-radius:.25rem}</style>
</head><body>
<h1>此页面地址已使用或已过期</h1>
<p>每个页面地址只能打开一次，并且要在程序打印它之后 60 秒内打开。</p>
<p>获取新地址：在终端再次运行 <code>tavio-ai-drama</code>。程序已在运行时，它不会再启动一个，而是在终端打印一个新的一次性页面地址；用浏览器打开那个地址即可。</p>
</body></html>
)";

// Works byte by byte, so a UTF-8 character becomes several escapes: "剧" is E5 89 A7 and gives
// "%E5%89%A7". The loop variable must be unsigned, because a negative char would index hex before
// its start.
std::string percentEncode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Content-Disposition of a download named `name` (UTF-8).
std::string attachment(const std::string& name) {
  // The plain filename is a fallback in which each byte outside printable ASCII becomes "_", so
  // "剧.mp4" gives "___.mp4". Quotes, backslashes and line breaks are replaced too, as they would
  // end the quoted value or the header. The full name travels in filename*.
  std::string ascii;
  for (unsigned char c : name) ascii += (c >= 0x20 && c < 0x7f && c != '"' && c != '\\') ? static_cast<char>(c) : '_';
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + percentEncode(name);
}

// The longest common first element of relative upload paths ("剧集" of
// "剧集/1.mp4" and "剧集/2.mp4"), or empty.
std::string commonFolder(const std::vector<std::string>& rel) {
  // One path without a slash, or one with another first element, makes the whole answer empty:
  // "剧集/1.mp4" with "2.mp4" has no common folder. An empty list gives an empty name as well.
  std::string first;
  for (const auto& r : rel) {
    auto slash = r.find('/');
    if (slash == std::string::npos) return {};
    std::string head = r.substr(0, slash);
    if (first.empty()) first = head;
    if (head != first) return {};
  }
  return first;
}

// The accept attribute of a file input for the dialog's filters.
std::string acceptOf(const app::FileDialogOptions& o) {
  // Turns patterns such as "*.mp4;*.mov" into ".mp4,.mov". A pattern that does not begin with "*."
  // or has nothing after it is left out.
  std::string out;
  for (const auto& f : o.filters) {
    std::string_view p = f.pattern;
    while (!p.empty()) {
      auto semi = p.find(';');
      std::string_view one = p.substr(0, semi);
      p = semi == std::string_view::npos ? std::string_view() : p.substr(semi + 1);
      if (one.rfind("*.", 0) == 0 && one.size() > 2) {
        if (!out.empty()) out += ',';
        out += std::string(one.substr(1));
      }
    }
  }
  return out;
}

}  // namespace

// ---- HeadlessHost ----

Status HeadlessHost::clipboardSetText(const std::string& text) {
  std::lock_guard lock(mu_);
  clipboard_ = text;
  return {};
}

// Nothing can be opened without a display: the answer names what the user
// may open by hand.
Status HeadlessHost::openURL(const std::string& url) {
  return fail(format("当前为浏览器访问模式，无法打开系统浏览器，请手动访问：%s", url));
}
// Reports a failure in both cases, with the path in the text. The error_code form of is_directory
// does not throw, so a path that is missing or cannot be read takes the file wording.
Status HeadlessHost::openPath(const std::string& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) {
    std::function<std::string(const std::string&)> name;
    {
      std::lock_guard lock(mu_);
      // Copied under the lock and called after it is released, so the naming function may use this
      // host without blocking on mu_.
      name = folderName_;
    }
    return fail(format("当前为浏览器访问模式，无法打开文件管理器：%s", name ? name(path) : files::shownPath(path)));
  }
  return fail(format("当前为浏览器访问模式，无法用系统程序打开文件，请手动打开：%s", files::shownPath(path)));
}

void HeadlessHost::nameFoldersWith(std::function<std::string(const std::string& path)> name) {
  std::lock_guard lock(mu_);
  folderName_ = std::move(name);
}

void HeadlessHost::push(std::string msg) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    messages_.push_back(std::move(msg));
    // Dropping the oldest message leaves next_ counting all that were pushed, so messages_[i] has
    // the number next_ - messages_.size() + i. nextMessage relies on this, so change the two
    // together.
    if (messages_.size() > kKeptMessages) messages_.pop_front();
    ++next_;
  }
  cv_.notify_all();
}

// The payload is embedded as a JSON value, not as a quoted string; text that does not parse is
// sent as null, so the page still gets the event's name.
void HeadlessHost::emit(const std::string& name, const std::string& dataJson) {
  auto data = json::parse(dataJson);
  Json m = Json::object();
  m["name"] = name;
  m["data"] = data ? *data : Json();
  push(json::encode(m));
}

void HeadlessHost::fileDrop(double x, double y, const std::vector<std::string>& paths) {
  Json m = Json::object();
  m["drop"] = Json{{"x", x}, {"y", y}, {"paths", paths}};
  push(json::encode(m));
}

// Points to the scope of the call running on this thread, or is null. A dialog opened from another
// thread finds null: its batch is not recorded for finishCall, its choice has no tab, and
// saveFileDialog answers as if cancelled.
thread_local CallScope* HeadlessHost::currentCall = nullptr;

void HeadlessHost::attachStaging(std::shared_ptr<UploadStaging> staging) {
  std::lock_guard lock(mu_);
  staging_ = std::move(staging);
}

std::shared_ptr<UploadStaging> HeadlessHost::staging() const {
  std::lock_guard lock(mu_);
  return staging_;
}

// The empty name counts every stream beside its tab's own count: one stream each from tabs a and b
// gives a=1, b=1 and ""=2. A choice without a tab can so wait on whichever page is there. A stream
// without a tab is counted once.
void HeadlessHost::streamOpened(const std::string& tab) {
  std::lock_guard lock(mu_);
  ++streams_[tab];
  if (!tab.empty()) ++streams_[""];
}

// True when the whole wait passed undisturbed, false as soon as the host is closed or asked to
// quit.
bool HeadlessHost::stayOpen(std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, wait, [&] { return closed_ || quit_; });
}

// Must get the same tab as the matching streamOpened. Entries are erased at zero because choose
// tests for the entry's presence, not for its count.
void HeadlessHost::streamClosed(const std::string& tab) {
  {
    std::lock_guard lock(mu_);
    if (--streams_[tab] <= 0) streams_.erase(tab);
    if (!tab.empty() && --streams_[""] <= 0) streams_.erase("");
  }
  cv_.notify_all();
}

// Blocks the calling thread until the page answers, the page stays away too long, or the host
// closes or quits. The last three give an empty list, which callers treat as nothing chosen.
// "place" asks for a path on this machine and has no upload batch; the other kinds open one, and
// its id is also the choice's id.
Result<std::vector<std::string>> HeadlessHost::choose(std::string_view kind, const app::FileDialogOptions& o) {
  auto staging = this->staging();
  if (!staging) return std::vector<std::string>{};
  std::string id;
  if (kind == "place") {
    id = randomHex(16);
  } else {
    TRY(id, staging->open(o.maxBytes, o.tooLarge));
    // Lets finishCall release the batch when the call's answer does not mention it.
    if (currentCall) currentCall->chosen.push_back(id);
  }
  std::string tab = currentCall ? currentCall->tab : std::string();
  Json c = Json::object();
  c["id"] = id;
  c["kind"] = std::string(kind);
  c["title"] = o.title;
  c["accept"] = acceptOf(o);
  c["tab"] = tab;
  c["max_bytes"] = o.maxBytes > 0 ? o.maxBytes : UploadStaging::kDefaultMaxBytes;
  c["too_large"] = o.tooLarge.empty() ? std::string("文件超过大小上限") : o.tooLarge;
  // Tells the page which names and sizes the caller has already. It may then answer with no files
  // and a positive "held" count, which answerChoice accepts for a folder.
  if (kind == "folder" && !o.held.empty()) {
    Json held = Json::array();
    for (const auto& [name, size] : o.held) held.push_back(Json::array({name, size}));
    c["held"] = std::move(held);
  }
  {
    std::lock_guard lock(mu_);
    // Registered before the message is pushed, because a quick page could otherwise answer a
    // choice that does not exist yet.
    choices_[id] = Choice{std::string(kind), tab};
  }
  Json m = Json::object();
  m["choose"] = c;
  push(json::encode(m));

  std::unique_lock lock(mu_);
  // The maximum time point means that the page is connected; any other value is the moment it was
  // first found missing.
  auto pageGoneSince = std::chrono::steady_clock::time_point::max();
  for (;;) {
    Choice& ch = choices_[id];
    // Tested before the closing and missing-page cases, so an answer that has already arrived wins
    // over them.
    if (ch.done) break;
    if (closed_ || quit_) {
      ch.answer = std::vector<std::string>{};
      break;
    }
    auto now = std::chrono::steady_clock::now();
    // The clock starts on the first round without a stream and is cleared by a reconnect. A page
    // gone for 3 seconds that returns gets a full 4 seconds again on its next absence; one that
    // stays away ends the choice with an empty answer.
    if (!streams_.contains(tab)) {
      if (pageGoneSince == std::chrono::steady_clock::time_point::max()) pageGoneSince = now;
      if (now - pageGoneSince >= kPageGone) {
        ch.answer = std::vector<std::string>{};
        break;
      }
    } else {
      pageGoneSince = std::chrono::steady_clock::time_point::max();
    }
    // The time limit makes the loop look again even when nobody notifies; otherwise the 4 seconds
    // would pass unnoticed. A missing page is so acted on roughly a quarter second late at worst.
    cv_.wait_for(lock, std::chrono::milliseconds(250));
  }
  // Answer and entry are taken under one hold of the lock, so a later answerChoice finds no entry
  // and is refused.
  auto answer = std::move(choices_[id].answer);
  choices_.erase(id);
  lock.unlock();
  // A failed or empty choice has no use for its uploads. Within a call finishCall names the same
  // batch again, so release has to accept an id a second time.
  if ((!answer || answer->empty()) && kind != "place") staging->release(id);
  return answer;
}

// Checks the page's answer without holding the lock, then stores it and wakes choose. An answer
// refused here leaves the choice open, so the page can send another.
Status HeadlessHost::answerChoice(const std::string& id, const Json& a) {
  // Fetched before the block below because staging() locks mu_ itself.
  auto staging = this->staging();
  std::string kind;
  std::string failure;
  {
    std::lock_guard lock(mu_);
    auto it = choices_.find(id);
    if (it == choices_.end() || it->second.done) return fail("选择已结束或已取消");
    kind = it->second.kind;
    failure = it->second.failure;
  }
  Result<std::vector<std::string>> answer = std::vector<std::string>{};
  if (a.is_object() && a.contains("files") && a["files"].is_array() && kind != "place" && staging) {
    std::vector<std::string> rel;
    for (const auto& f : a["files"])
      if (f.is_string()) rel.push_back(f.get<std::string>());
    // A folder whose every file the caller holds already: nothing was
    // uploaded, and the answer is the batch's folder, empty.
    const bool allHeld = kind == "folder" && rel.empty() && a.contains("held") && a["held"].is_number_integer() &&
                         a["held"].get<std::int64_t>() > 0;
    // "file" needs exactly one path; "files" and "folder" need at least one, apart from a folder
    // whose files are all held.
    if ((rel.empty() && !allHeld) || (kind == "file" && rel.size() != 1)) return fail("选择的文件数目不对");
    answer = staging->paths(id, rel);
    if (answer && kind == "folder") {
      // Uploads "剧集/1.mp4" and "剧集/2.mp4" give the batch folder's "剧集". With no common folder top
      // is empty and the answer is the batch folder itself; joining an empty name leaves a
      // trailing slash, which is taken off below.
      std::string top = commonFolder(rel);
      answer = std::vector<std::string>{(*staging->dir(id) / top).lexically_normal().string()};
      if (!answer->front().empty() && answer->front().back() == '/') answer->front().pop_back();
    }
    if (!answer) return fail(answer.error());
  } else if (a.is_object() && a.contains("path") && a["path"].is_string() && kind == "place") {
    std::string path = a["path"].get<std::string>();
    if (path.empty() || path.front() != '/' || files::hasNul(path)) return fail("请填写本机文件夹的完整路径");
    answer = std::vector<std::string>{path};
  } else if (a.is_object() && a.contains("refused") && a["refused"].is_string()) {
    // The text recorded by the upload route is preferred, as it states what the server found; the
    // page's own reason or the default fills in when there is none.
    answer = fail(failure.empty() ? std::string(a.value("reason", std::string("文件超过大小上限"))) : failure);
  } else if (a.is_object() && a.value("failed", false)) {
    answer = fail(failure.empty() ? std::string("文件上传失败，请重试") : failure);
  } else if (!(a.is_object() && a.value("cancel", false))) {
    // A cancel passes the condition above and keeps the empty list that answer began with; any
    // other shape is refused.
    return fail("选择的答复无效");
  }
  {
    std::lock_guard lock(mu_);
    // Looked up again because choose may have given up while the answer was being checked, and the
    // earlier iterator is not valid knowledge after the lock was released.
    auto it = choices_.find(id);
    if (it == choices_.end() || it->second.done) return fail("选择已结束或已取消");
    it->second.answer = std::move(answer);
    it->second.done = true;
  }
  cv_.notify_all();
  return {};
}

// Keeps the reason without ending the choice: the page still has to report the failure through
// answerChoice. Dropped files have no choice entry, so for them this does nothing.
void HeadlessHost::uploadFailed(const std::string& id, const std::string& text) {
  std::lock_guard lock(mu_);
  auto it = choices_.find(id);
  if (it != choices_.end()) it->second.failure = text;
}

Result<std::string> HeadlessHost::openFileDialog(const app::FileDialogOptions& o) {
  TRY(auto paths, choose("file", o));
  return paths.empty() ? std::string() : paths.front();
}

Result<std::vector<std::string>> HeadlessHost::openMultipleFilesDialog(const app::FileDialogOptions& o) {
  return choose("files", o);
}

Result<std::string> HeadlessHost::openDirectoryDialog(const app::FileDialogOptions& o) {
  // A destination is a folder on this machine that the page names by path; any other folder is
  // uploaded, and the result is its staged copy.
  TRY(auto paths, choose(o.destination ? "place" : "folder", o));
  return paths.empty() ? std::string() : paths.front();
}

// Asks the page nothing: it hands out a path in staging at once, and finishCall turns the file
// written there into a download. Without a running call nobody could deliver the file, so the
// result is empty.
Result<std::string> HeadlessHost::saveFileDialog(const app::FileDialogOptions& o) {
  auto staging = this->staging();
  if (!staging || !currentCall) return std::string();
  TRY(auto target, staging->saveTarget(o.defaultFilename.empty() ? o.title : o.defaultFilename));
  currentCall->saved.push_back(target);
  return target.string();
}

// One path is enough to release its whole batch, so call it after the last file of that batch has
// been read.
void HeadlessHost::chosenFilesImported(const std::string& path) {
  auto staging = this->staging();
  if (!staging) return;
  if (auto id = staging->batchOf(path)) staging->release(*id);
}

// Waits for the message numbered cursor and moves the cursor past it. With next_ at 100 and 64
// kept, the oldest is 36: a cursor of 10 jumps to 36, reads messages_[0] and ends at 37. No value
// means that the wait ran out or the host was closed.
std::optional<std::string> HeadlessHost::nextMessage(std::uint64_t& cursor, std::chrono::milliseconds wait) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, wait, [&] { return closed_ || cursor < next_; })) return std::nullopt;
  if (closed_) return std::nullopt;
  std::uint64_t oldest = next_ - messages_.size();
  if (cursor < oldest) cursor = oldest;  // lost messages: loss is tolerable
  std::string m = messages_[static_cast<std::size_t>(cursor - oldest)];
  ++cursor;
  return m;
}

// The number the next pushed message will get, so a stream starting here sees none of the earlier
// ones.
std::uint64_t HeadlessHost::cursorNow() const {
  std::lock_guard lock(mu_);
  return next_;
}

// Ends open choices and waits, and makes push discard whatever comes later. It is not reversible
// here.
void HeadlessHost::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Unlike close, this leaves push working; it ends pending choices with an empty answer and
// releases waitForQuit.
void HeadlessHost::quit() {
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  cv_.notify_all();
}

bool HeadlessHost::quitRequested() const {
  std::lock_guard lock(mu_);
  return quit_;
}

// Also returns on close, so a thread waiting here does not hang when the road is stopped without a
// quit.
void HeadlessHost::waitForQuit() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return quit_ || closed_; });
}

// ---- BrowserRoad ----

bool BrowserRoad::takeTicket(std::string_view ticket) {
  // Test and clearing share one hold of the lock, so two requests with the same ticket cannot both
  // succeed. An empty ticket_ means used up and is refused before the comparison, which an empty
  // argument would otherwise match. A wrong ticket leaves the right one usable.
  std::lock_guard lock(ticketMu_);
  if (ticket_.empty() || std::chrono::steady_clock::now() > ticketDeadline_) return false;
  if (!crypto::constantTimeEqual(ticket, ticket_)) return false;
  ticket_.clear();  // single use
  return true;
}

std::string BrowserRoad::ticketURL() const {
  std::string host = address_.find(':') != std::string::npos ? "[" + address_ + "]" : address_;
  std::lock_guard lock(const_cast<std::mutex&>(ticketMu_));
  return "http://" + host + ":" + std::to_string(port_) + "/__tavio/ticket/" + ticket_;
}

// Replaces the current ticket, so an address handed out before stops working even if unused. The
// lock is released before ticketURL, which takes it again.
std::string BrowserRoad::freshTicketURL() {
  {
    std::lock_guard lock(ticketMu_);
    ticket_ = randomHex(32);
    ticketDeadline_ = std::chrono::steady_clock::now() + clock::scaled(kTicketLifetime);
  }
  return ticketURL();
}

// Builds the reply and settles the staged files the call touched: those it chose, those its
// arguments name and those it saved. Run it after the method has returned, since it may release
// the files the method was working on.
std::string BrowserRoad::finishCall(CallScope& scope, std::string_view args, app::CallOutcome&& out) {
  // Chosen files that the answer hands to the page stay for the call that
  // imports them; the others were imported (or refused) by this call.
  auto kept = out.ok ? staging_->mentioned(out.result) : std::vector<std::string>{};
  for (const auto& id : scope.chosen)
    if (std::ranges::find(kept, id) == kept.end()) staging_->release(id);
  if (!out.ok) {
    for (const auto& file : scope.saved)
      if (auto batch = staging_->batchOf(file.string())) staging_->release(*batch);
    // A failed call returns before the batches named in its arguments are released, so the page
    // can repeat the call with the same paths.
    return json::encode(Json{{"ok", false}, {"error", out.error}});
  }
  // Files handed out earlier (a drop, an answered choice) go once a call
  // that named them ends without handing them on.
  for (const auto& id : staging_->mentioned(args))
    if (std::ranges::find(kept, id) == kept.end()) staging_->release(id);
  if (scope.saved.empty()) {
    // The result goes out as the method encoded it, never read a second time.
    constexpr std::string_view head = R"({"ok":true,"result":)";
    // The result is spliced in unparsed, so it must already be valid JSON. Reserving the full size
    // avoids regrowing the string for a large result; the extra 1 is the closing brace.
    std::string reply;
    reply.reserve(head.size() + out.result.size() + 1);
    reply.append(head).append(out.result).push_back('}');
    // Frees the result's memory now; out is a reference, and the caller's object would otherwise
    // hold the second copy until its own scope ends.
    std::string().swap(out.result);
    return reply;
  }
  // A saved file: its name takes the place of its staging path.
  Json reply = Json::object();
  reply["ok"] = true;
  auto parsed = json::parse(out.result);
  reply["result"] = parsed ? std::move(*parsed) : Json();
  for (const auto& file : scope.saved) {
    auto batch = staging_->batchOf(file.string());
    struct stat st{};
    // A call may ask for a save target and write nothing. Such a target is released and gets no
    // download entry.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      if (batch) staging_->release(*batch);
      continue;
    }
    // The page learns the file's name, not the staging place.
    std::string name = file.filename().string();
    if (reply["result"].is_string() && reply["result"].get<std::string>() == file.string()) reply["result"] = name;
    std::string token = randomHex(32);
    {
      std::lock_guard lock(downloadMu_);
      // The token must be registered before the reply goes out: both the head check in start and
      // the download route look it up here.
      downloads_[token] = Download{file, name};
    }
    reply["download"] = Json{{"url", "/__tavio/download/" + token}, {"name", name}};
  }
  return json::encode(reply);
}

// Creates the keys, the staging and the routes, binds the port and starts the serving thread. The
// routes hold app and assets by reference, so both must outlive the road. The keys are new on each
// start, so a page left from an earlier run needs a new ticket.
Result<std::unique_ptr<BrowserRoad>> BrowserRoad::start(app::App& app, const AssetHandler& assets,
                                                        std::shared_ptr<HeadlessHost> host,
                                                        const std::string& address, int port) {
  if (!isLoopback(address)) return fail("页面服务只能监听本机回环地址");
  std::unique_ptr<BrowserRoad> road(new BrowserRoad());
  road->host_ = std::move(host);
  road->address_ = address;
  road->secret_ = randomHex(32);
  road->mediaCap_ = randomHex(32);
  road->ticket_ = randomHex(32);
  road->ticketDeadline_ = std::chrono::steady_clock::now() + clock::scaled(kTicketLifetime);
  // Passed as a function, so the storage path is read from the configuration current at the time
  // of the call.
  road->staging_ = std::make_shared<UploadStaging>([&app] {
    auto cfg = app.currentCfg();
    return std::filesystem::path(workspace::StoragePath(cfg ? cfg->StoragePath : std::string()));
  });
  // Runs before the host or the server can reach the staging, so it cannot meet a batch of this
  // run.
  road->staging_->wipe();
  road->host_->attachStaging(road->staging_);
  // The handlers keep this raw pointer. The object lives on the heap, so its address holds when
  // the unique_ptr is moved to the caller, and the destructor stops the server before the members
  // go.
  BrowserRoad* self = road.get();
  // Requests that show the key, the media capability or a download's own
  // address are served by the many workers; the page's files by a few.
  road->svr_ = std::make_unique<LoopbackServer>([self](const RequestHead& h) {
    // The answer sorts the request by its head and grants nothing: the routes repeat their own
    // checks. A download token is looked up here but not used up.
    std::string host = self->address_.find(':') != std::string::npos ? "[" + self->address_ + "]" : self->address_;
    if (h.header("Host") != host + ":" + std::to_string(self->port_)) return false;
    if (crypto::constantTimeEqual(h.header(kKeyHeader), self->secret_)) return true;
    std::string_view path = h.path();
    const std::string media = "/__tavio/m/" + self->mediaCap_ + "/";
    if (path.size() > media.size() && crypto::constantTimeEqual(path.substr(0, media.size()), media)) return true;
    constexpr std::string_view downloadPrefix = "/__tavio/download/";
    if (!path.starts_with(downloadPrefix)) return false;
    std::lock_guard lock(self->downloadMu_);
    return self->downloads_.contains(std::string(path.substr(downloadPrefix.size())));
  });
  auto& svr = *road->svr_;
  // What the listener answers itself, in the words the bridge shows.
  svr.setRefusal("application/json", [](int status) {
    std::string text = status == 503   ? "程序繁忙，请稍后重试"
                       : status == 408 ? "请求数据发送超时，请重试"
                                       : "请求无效";
    return json::encode(Json{{"ok", false}, {"error", text}});
  });
  // Uploads are bounded by their import's limit as they arrive; everything
  // else by kMaxBody before its body is read.
  svr.set_payload_max_length(std::numeric_limits<std::size_t>::max());

  // Taken once: the script is built here and served unchanged, so a method registered after start
  // is not in it.
  std::vector<std::string> names = app.methods().names();
  std::string bridge = bridgeScript({"http", names, "/__tavio/m/"});

  auto hostName = [self] {
    return self->address_.find(':') != std::string::npos ? "[" + self->address_ + "]" : self->address_;
  };
  auto hostOK = [self, hostName](const httplib::Request& req) {
    return req.get_header_value("Host") == hostName() + ":" + std::to_string(self->port_);
  };
  auto origin = [self, hostName] { return "http://" + hostName() + ":" + std::to_string(self->port_); };
  // The page's own requests: the key, and (for anything that changes state)
  // the listener's own Origin.
  auto pageOwn = [self, hostOK, origin](const httplib::Request& req, bool changes) {
    // Browsers may leave Origin off a same-origin GET, so a read may lack it, while a change must
    // carry it. An Origin that is present has to match in both cases.
    if (!hostOK(req)) return false;
    if (!crypto::constantTimeEqual(req.get_header_value(kKeyHeader), self->secret_)) return false;
    std::string o = req.get_header_value("Origin");
    return changes ? o == origin() : (o.empty() || o == origin());
  };

  // Bodies are read only for the page's own requests, and bounded first; a
  // request refused here ends its connection with its body unread.
  svr.set_pre_routing_handler([self, hostOK](const httplib::Request& req, httplib::Response& res) {
    // A chunked body has no announced length, so outside uploads it is refused like one that is
    // too large.
    bool chunked = req.has_header("Transfer-Encoding");
    std::size_t length = 0;
    if (req.has_header("Content-Length")) length = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
    if ((chunked || length > 0) &&
        !(hostOK(req) && crypto::constantTimeEqual(req.get_header_value(kKeyHeader), self->secret_))) {
      refuse(res, 403);
      return httplib::Server::HandlerResponse::Handled;
    }
    // Left to the upload route, which makes its own check of the page and lets the staging bound
    // the size.
    if (req.path.rfind("/__tavio/upload/", 0) == 0) return httplib::Server::HandlerResponse::Unhandled;
    // A body of exactly 64 MiB, 67108864 bytes, passes; one byte more is refused.
    if (chunked || length > kMaxBody) {
      res.status = 413;
      // The unread body is still on the connection and would be taken for the start of the next
      // request if it were kept open.
      res.set_header("Connection", "close");
      res.set_content("payload too large\n", "text/plain; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    // The body is read into room for all of it, never into growing copies
    // (the request object is the server's own mutable one).
    if (length > 0) const_cast<httplib::Request&>(req).body.reserve(length);
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // An upload of a chosen or dropped file, written as it arrives.
  svr.Post(R"(/__tavio/upload/([0-9a-f]{32}))",
           [self, pageOwn](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& read) {
             // Set before any check, since each refusal below may leave part of the file unread on
             // the connection.
             res.set_header("Connection", "close");
             if (!pageOwn(req, true)) return refuse(res, 403);
             std::string id = req.matches[1];
             // -1 stands for a length that was not announced.
             std::int64_t declared = -1;
             if (req.has_header("Content-Length"))
               declared = std::strtoll(req.get_header_value("Content-Length").c_str(), nullptr, 10);
             auto receiver = self->staging_->receive(id, req.get_param_value("path"), declared);
             if (!receiver) {
               // Recorded before the refusal is sent: the page reacts to it by answering the
               // choice, and answerChoice then looks for this text.
               self->host_->uploadFailed(id, receiver.error().message());
               return refuseWith(res, 413, receiver.error().message());
             }
             Status st;
             bool whole = read([&](const char* data, std::size_t len) {
               // Returning false stops the reading at the first failed write, and st keeps the
               // reason for the reply.
               st = (*receiver)->write(data, len);
               return st.has_value();
             });
             // Tells a broken transfer from a failed write: st is still good when the sender
             // stopped early, and a write error keeps its own text. finish runs just for a body
             // that arrived whole.
             if (st && !whole) st = fail("文件上传中断，请重试");
             if (st) st = (*receiver)->finish();
             // Dropped before the answer, so the receiver's own ending is done by the time the
             // page learns the outcome.
             receiver->reset();
             if (!st) {
               self->host_->uploadFailed(id, st.error().message());
               return refuseWith(res, 413, st.error().message());
             }
             res.set_content(R"({"ok":true})", "application/json");
             commonHeaders(res);
           });

  // Handles the other addresses in a fixed order: ticket, bridge script, media and download first,
  // each with its own proof or none, then the rest of /__tavio/ under the page's key, and last the
  // page files. A new /__tavio/ route that needs the key belongs after the pageOwn check.
  auto handler = [self, &app, &assets, bridge, hostOK, origin, pageOwn](const httplib::Request& req,
                                                                         httplib::Response& res) {
    disableLibraryRanges(req);
    if (!hostOK(req)) return refuse(res, 403);
    if (req.method == "OPTIONS") return refuse(res, 405);

    constexpr std::string_view ticketPrefix = "/__tavio/ticket/";
    if (req.path.rfind(ticketPrefix, 0) == 0) {
      // The method is checked before takeTicket, so a HEAD request does not use the ticket up.
      if (req.method != "GET") return refuse(res, 405);
      if (!self->takeTicket(std::string_view(req.path).substr(ticketPrefix.size()))) {
        res.status = 403;
        res.set_content(std::string(kTicketUsedPage), "text/html; charset=utf-8");
        commonHeaders(res);
        return;
      }
      // The fragment never leaves the browser; the bridge moves it into the
      // origin's local storage and takes it off the address.
      res.status = 303;
      // Sends the key and the media capability joined by a dot. The page itself is served without
      // the key, so the redirect can land before the page has stored it.
      res.set_header("Location", "/#tavio-key=" + self->secret_ + "." + self->mediaCap_);
      commonHeaders(res);
      return;
    }
    // Holds method names and address prefixes but no key, so the Host check is enough for it.
    if (req.path == "/__tavio/bridge.js") {
      if (req.method != "GET" && req.method != "HEAD") return refuse(res, 405);
      res.set_content(bridge, "text/javascript; charset=utf-8");
      commonHeaders(res);
      return;
    }
    // Media addresses carry their own capability.
    const std::string mediaPrefix = "/__tavio/m/" + self->mediaCap_ + "/";
    if (req.path.rfind("/__tavio/m/", 0) == 0) {
      if (req.path.size() <= mediaPrefix.size() ||
          !crypto::constantTimeEqual(std::string_view(req.path).substr(0, mediaPrefix.size()), mediaPrefix))
        return refuse(res, 403);
      // Cutting one character short of the prefix keeps its last slash:
      // "/__tavio/m/<capability>/media/a.mp4" becomes "/media/a.mp4".
      auto areq = toAssetRequest(req, req.path.substr(mediaPrefix.size() - 1));
      writeAssetResponse(assets.handleMedia(areq), res);
      commonHeaders(res);
      return;
    }
    // A saved file, once, under its own single-use address.
    constexpr std::string_view downloadPrefix = "/__tavio/download/";
    if (req.path.rfind(downloadPrefix, 0) == 0) {
      if (req.method != "GET") return refuse(res, 405);
      Download d;
      {
        std::lock_guard lock(self->downloadMu_);
        auto it = self->downloads_.find(req.path.substr(downloadPrefix.size()));
        if (it == self->downloads_.end()) return refuse(res, 404);
        // Taken and erased under one lock, so of two simultaneous requests one gets the file and
        // the other a 404. The address is used up even if opening the file fails afterwards.
        d = it->second;
        self->downloads_.erase(it);
      }
      // Opened once, in its batch's folder and never through a link, and
      // measured as opened: a FIFO or a link put in its place is refused.
      struct stat st{};
      auto batch = self->staging_->batchOf(d.file.string());
      auto opened = self->staging_->openSaved(d.file, &st);
      if (!opened) {
        if (batch) self->staging_->release(*batch);
        return refuse(res, 404);
      }
      res.status = 200;
      res.set_header("Content-Disposition", attachment(d.name));
      commonHeaders(res);
      // The staged copy goes once the answer has been sent (or given up).
      auto staging = self->staging_;
      // Shares the descriptor's number between the two callbacks but does not close it; the
      // completion callback does, so it must stay the one place that closes.
      auto fd = std::make_shared<int>(*opened);
      res.set_content_provider(
          static_cast<std::size_t>(st.st_size), "application/octet-stream",
          [fd](std::size_t off, std::size_t len, httplib::DataSink& sink) {
            char buf[64 * 1024];
            // Reads at the given offset, at most 64 KiB a time; the library calls again for the
            // rest. A read error or a file that has become shorter gives no bytes and ends the
            // transfer.
            ssize_t n = ::pread(*fd, buf, std::min(len, sizeof buf), static_cast<off_t>(off));
            return n > 0 && sink.write(buf, static_cast<std::size_t>(n));
          },
          [staging, batch, fd](bool) {
            ::close(*fd);
            if (batch) staging->release(*batch);
          });
      return;
    }

    if (req.path.rfind("/__tavio/", 0) == 0) {
      // POST counts as a change and needs the Origin; other methods may come without it.
      if (req.method == "POST" ? !pageOwn(req, true) : !pageOwn(req, false)) return refuse(res, 403);
      std::string tab = req.get_header_value(kTabHeader);
      constexpr std::string_view callPrefix = "/__tavio/call/";
      if (req.path.rfind(callPrefix, 0) == 0) {
        if (req.method != "POST") return refuse(res, 405);
        if (req.get_header_value("X-Tavio-Bridge") != "1") return refuse(res, 403);
        CallScope scope{tab, {}, {}};
        // scope is a local, so the pointer is set just around the call and cleared before scope
        // goes. Dialogs opened by the method on this thread record their files in it.
        HeadlessHost::currentCall = &scope;
        // May block for as long as a dialog is open, while other workers take that dialog's
        // uploads and answer.
        auto out = app.call(std::string_view(req.path).substr(callPrefix.size()), req.body);
        HeadlessHost::currentCall = nullptr;
        // The answer is handed over, not copied (set_content copies).
        res.body = self->finishCall(scope, req.body, std::move(out));
        // Sent as it is: on a loopback connection compressing saves no time
        // and costs the program more than the call (the HTTP library
        // compresses a body typed exactly "application/json" whenever the
        // browser accepts it; a body with its charset named it leaves alone).
        res.set_header("Content-Type", "application/json; charset=utf-8");
        commonHeaders(res);
        return;
      }
      constexpr std::string_view choicePrefix = "/__tavio/choice/";
      if (req.path.rfind(choicePrefix, 0) == 0) {
        if (req.method != "POST") return refuse(res, 405);
        auto body = json::parse(req.body);
        // An answer that is invalid and one that came too late both get 409; the text tells them
        // apart.
        auto st = body ? self->host_->answerChoice(req.path.substr(choicePrefix.size()), *body)
                       : Status(fail("选择的答复无效"));
        if (!st) return refuseWith(res, 409, st.error().message());
        res.set_content(R"({"ok":true})", "application/json");
        commonHeaders(res);
        return;
      }
      // Files dropped on the page: a batch for their uploads, then their paths.
      if (req.path == "/__tavio/drop") {
        if (req.method != "POST") return refuse(res, 405);
        // A drop has no choice entry; this id is what links the uploads to the request that later
        // asks for their paths.
        auto id = self->staging_->open(0, "");
        if (!id) return refuseWith(res, 500, id.error().message());
        res.set_content(json::encode(Json{{"ok", true}, {"id", *id}}), "application/json");
        commonHeaders(res);
        return;
      }
      constexpr std::string_view dropPrefix = "/__tavio/drop/";
      if (req.path.rfind(dropPrefix, 0) == 0) {
        if (req.method != "POST") return refuse(res, 405);
        std::string id = req.path.substr(dropPrefix.size());
        auto body = json::parse(req.body);
        auto dir = self->staging_->dir(id);
        if (!body || !body->is_object() || !dir || !(*body)["files"].is_array() || !(*body)["items"].is_array())
          return refuseWith(res, 400, "拖入的文件无效");
        // "files" lists the uploaded paths and "items" the names that were dropped. Dropping the
        // folder "剧集" with two files gives two files but one item, and the reply holds one path,
        // the folder's.
        std::vector<std::string> rel, items;
        for (const auto& f : (*body)["files"])
          if (f.is_string()) rel.push_back(f.get<std::string>());
        for (const auto& f : (*body)["items"])
          if (f.is_string()) items.push_back(f.get<std::string>());
        auto received = self->staging_->paths(id, rel);
        std::vector<std::string> paths;
        for (const auto& item : items) {
          // Items must be single names directly in the batch folder. A bad one turns received into
          // a failure, which is acted on after the loop.
          bool valid = checkUploadPath(item).has_value() && item.find('/') == std::string::npos;
          if (!valid) received = fail("拖入的文件无效");
          paths.push_back((*dir / item).string());
        }
        // Refused as a whole: one bad item or an empty item list releases the batch with the files
        // that did arrive.
        if (!received || paths.empty()) {
          self->staging_->release(id);
          return refuseWith(res, 400, received ? std::string("拖入的文件无效") : received.error().message());
        }
        res.set_content(json::encode(Json{{"ok", true}, {"paths", paths}}), "application/json");
        commonHeaders(res);
        return;
      }
      if (req.path == "/__tavio/events") {
        if (req.method != "GET") return refuse(res, 405);
        commonHeaders(res);
        auto host = self->host_;
        // A new stream starts after the messages already sent, or after the
        // last one its page had (a stream that takes over from another tab's).
        std::uint64_t now = host->cursorNow();
        std::uint64_t from = now;
        if (std::string after = req.get_param_value("after"); !after.empty() && after.size() < 20 &&
                                                               std::ranges::all_of(after, ::isdigit)) {
          // Fewer than 20 digits fit in 64 bits. With now at 50, after=41 starts at 42; after=60,
          // perhaps from an earlier run, is ignored and the stream starts at 50. A start older
          // than the backlog is moved forward by nextMessage.
          std::uint64_t seen = std::strtoull(after.c_str(), nullptr, 10);
          if (seen < now) from = seen + 1;
        }
        // Shared because the provider is called once per chunk and the position has to last
        // between calls.
        auto cursor = std::make_shared<std::uint64_t>(from);
        // The stream first names the last message before it, so that a page
        // that got none yet knows where another tab's stream takes over.
        auto start = std::make_shared<std::string>("id: " + std::to_string(from - 1) + "\n\n");
        // Counted before the answer begins and taken off by the completion callback with the same
        // tab, so the two stay paired.
        host->streamOpened(tab);
        res.set_chunked_content_provider(
            "text/event-stream",
            [host, cursor, start](std::size_t, httplib::DataSink& sink) {
              if (host->quitRequested()) return false;
              // The first call sends an id without data, which in an event stream carries no
              // message, and empties start so that later calls go on to the messages.
              if (!start->empty()) {
                std::string first = std::exchange(*start, std::string());
                return sink.write(first.data(), first.size());
              }
              auto msg = host->nextMessage(*cursor, kKeepAlive);
              // nextMessage has already moved the cursor, so the message's own number is one less:
              // reading 42 leaves 43 and sends id 42, and a later after=42 resumes at 43. The JSON
              // must hold no raw line break, which would end the data line.
              std::string chunk = msg ? "id: " + std::to_string(*cursor - 1) + "\ndata: " + *msg + "\n\n"
                                      : std::string(": keep-alive\n\n");
              if (!msg && host->quitRequested()) return false;
              return sink.write(chunk.data(), chunk.size());
            },
            [host, tab](bool) { host->streamClosed(tab); });
        return;
      }
      // A tab's presence while one of its choices is open: no messages.
      if (req.path == "/__tavio/present") {
        if (req.method != "GET") return refuse(res, 405);
        commonHeaders(res);
        auto host = self->host_;
        // Counts like an event stream, so choose does not take the tab for gone while another tab
        // holds the messages.
        host->streamOpened(tab);
        res.set_chunked_content_provider(
            "text/event-stream",
            [host](std::size_t, httplib::DataSink& sink) {
              if (!host->stayOpen(kKeepAlive)) return false;
              // 14 is the length of the literal: 12 characters and two line breaks.
              return sink.write(": keep-alive\n\n", 14);
            },
            [host, tab](bool) { host->streamClosed(tab); });
        return;
      }
      // A key the page got from its address, tried before the page keeps it.
      if (req.path == "/__tavio/key") {
        // The pageOwn check above has already tested the key, so reaching this point is the
        // answer.
        if (req.method != "POST") return refuse(res, 405);
        res.set_content(R"({"ok":true})", "application/json");
        commonHeaders(res);
        return;
      }
      // Unknown addresses under /__tavio/ end here and are not looked up among the page files.
      writeAssetResponse(app::textResponse(404, "404 page not found"), res);
      commonHeaders(res);
      return;
    }
    // The local media addresses are answered only under their capability.
    for (std::string_view family : {"/media/", "/hot-cover/", "/creation-image/"})
      if (req.path.rfind(family, 0) == 0) return refuse(res, 403);

    auto areq = toAssetRequest(req, req.path);
    app::AssetResponse a = assets.handle(areq);
    // Both names of the page get the bridge. An answer with another status, such as a partial one,
    // is passed on as it is.
    if ((req.path == "/" || req.path == "/index.html") && a.status == 200) {
      // The bridge comes first, before any page script.
      std::string page = a.body;
      auto at = page.find("<head>");
      // 6 is the length of "<head>", so the script lands right behind the tag; a page without that
      // tag goes out without the bridge.
      if (at != std::string::npos) page.insert(at + 6, "\n  <script src=\"/__tavio/bridge.js\"></script>");
      a.body = page;
      // The length set before is that of the page without the inserted script and would cut the
      // answer short.
      a.contentLength = static_cast<std::int64_t>(page.size());
      if (req.method == "HEAD") a.body.clear();
      a.setHeader("Content-Security-Policy", pagePolicy());
      a.setHeader("Cache-Control", "no-store");
    }
    writeAssetResponse(a, res);
    commonHeaders(res);
  };
  routeAllMethods(svr, handler);

  // Port 0 lets the system pick one, and the result is stored in port_. The port must be set
  // before serving starts, because the Host check compares with it.
  bool bound = port == 0 ? (road->port_ = svr.bind_to_any_port(address)) > 0 : svr.bind_to_port(address, port);
  if (port != 0 && bound) road->port_ = port;
  // Returning here destroys the road, and its stop also closes the host, so the same host cannot
  // be used for a second attempt.
  if (!bound) return fail(format("无法监听页面服务地址 %s:%d", address, port));
  // Binding was done on the calling thread, so a port in use is reported by start and not lost in
  // this thread.
  road->thread_ = std::thread([self] { self->svr_->serve(); });
  return road;
}

// The host is closed first: workers blocked in a choice or a stream wake up, and shutdown does not
// have to wait for their timeouts. The serving thread is joined last. The destructor calls this
// again after an explicit stop, so each step must bear repeating.
void BrowserRoad::stop() {
  if (host_) host_->close();
  if (svr_) svr_->shutdown();
  if (thread_.joinable()) thread_.join();
}

BrowserRoad::~BrowserRoad() { stop(); }

}  // namespace tavio::shell
