/*
 * Builds the JavaScript expression that reads a work's video details from its page, and turns the
 * text the page answers into a checked Result. Script picks the work function by the link's
 * platform, fills in the id and puts the function into the common wrapper, which keeps its state
 * on the page's window object between runs. The first run therefore starts the work and answers
 * wait, and a later run hands out the outcome. DecodeScriptResult unwraps the reported value;
 * ParseResult reads it, shortens the texts and filters the video addresses of an ok answer.
 */
#include "linkfetch/script.h"

#include "core/http_url.h"
#include "core/utf8.h"

namespace tavio::linkfetch {

namespace {

// The common wrapper: the platform function runs once in the background; a
// finished answer is handed out, and one that is neither ok nor fatal is
// dropped afterwards so that the next run asks the page again.
constexpr const char* kWrapper = R"JS((() => {
  const S = window.__tavioFetch || (window.__tavioFetch = {});
  if (S.result) {
    const r = S.result;
    if (!r.ok && !r.fatal) { S.result = null; S.started = false; }
    return JSON.stringify(r);
  }
  if (!S.started) {
    S.started = true;
    const work = __WORK__;
    Promise.resolve().then(() => work(__ID__)).then(
      (v) => { S.result = v || { wait: true }; },
      (e) => { S.result = { wait: true, message: (e && e.message) || String(e) }; });
  }
  return JSON.stringify({ wait: true });
})())JS";

// A captcha element or an empty reply needs the user, so both answer login and the wrapper tries
// again later; a stated reason or an image post is fatal. Addresses are collected from the highest
// bit rate down, without duplicates, and play_addr comes last. Order matters because ParseResult
// keeps just the first few. The division turns milliseconds into seconds: 15000 becomes 15.
constexpr const char* kDouyinWork = R"JS(async (id) => {
  if (document.getElementById('captcha_container') || document.querySelector('.captcha_verify_container') ||
      document.querySelector('[id^="captcha"]'))
    return { login: true, message: '抖音要求完成验证，请在窗口中完成后自动继续' };
  const needLogin = { login: true, message: '抖音没有返回作品信息，请在窗口中登录后自动继续' };
  const resp = await fetch('/aweme/v1/web/aweme/detail/?device_platform=webapp&aid=6383&channel=channel_pc_web&aweme_id=' + id,
    { credentials: 'include' });
  const text = await resp.text();
  if (!text) return needLogin;
  const data = JSON.parse(text);
  const d = data && data.aweme_detail;
  if (!d) {
    const f = (data && data.filter_detail) || {};
    const reason = f.notice || f.detail_msg;
    return reason ? { fatal: true, message: '作品不可用：' + reason } : needLogin;
  }
  const v = d.video || {};
  if (Array.isArray(d.images) && d.images.length > 0 && !v.play_addr)
    return { fatal: true, message: '这是抖音图文作品，不是视频' };
  const urls = [];
  const add = (list) => { for (const u of (Array.isArray(list) ? list : [])) if (u && !urls.includes(u)) urls.push(u); };
  const rates = Array.isArray(v.bit_rate) ? v.bit_rate.slice() : [];
  rates.sort((a, b) => ((b && b.bit_rate) || 0) - ((a && a.bit_rate) || 0));
  for (const r of rates) add(r && r.play_addr && r.play_addr.url_list);
  add(v.play_addr && v.play_addr.url_list);
  const cover = (v.cover && Array.isArray(v.cover.url_list) && v.cover.url_list[0]) || '';
  return {
    ok: urls.length > 0, fatal: urls.length === 0, message: urls.length ? '' : '作品没有可播放的视频地址',
    id: id, title: d.desc || d.preview_title || '', author: (d.author && d.author.nickname) || '',
    duration: (d.duration || v.duration || 0) / 1000, cover: cover, urls: urls,
  };
})JS";

// Nothing is requested here: the note comes from the state the page has already loaded, by key or
// else by its noteId. While that state is absent the answer is wait. Without a note the page text
// decides, and login words are tested before the words for a removed note. H.264 addresses go
// first, then H.265 and AV1, then the one built from originVideoKey.
constexpr const char* kXiaohongshuWork = R"JS(async (id) => {
  const state = window.__INITIAL_STATE__;
  if (!state) return { wait: true };
  const map = (state.note && state.note.noteDetailMap) || {};
  let entry = map[id];
  if (!entry) entry = Object.values(map).find((e) => e && e.note && e.note.noteId === id);
  const note = entry && entry.note;
  if (!note || !note.noteId) {
    const text = (document.body && document.body.innerText) || '';
    if (/登录|验证/.test(text)) return { login: true, message: '小红书要求登录，请在窗口中登录后自动继续' };
    if (/无法浏览|已被删除|不存在/.test(text)) return { fatal: true, message: '笔记无法浏览或已删除' };
    return { wait: true };
  }
  if (note.type !== 'video' || !note.video) return { fatal: true, message: '这是小红书图文笔记，不是视频' };
  const urls = [];
  const add = (u) => { if (u && !urls.includes(u)) urls.push(u); };
  const stream = (note.video.media && note.video.media.stream) || {};
  for (const kind of ['h264', 'h265', 'av1']) {
    for (const e of (Array.isArray(stream[kind]) ? stream[kind] : [])) {
      if (!e) continue;
      if (e.masterUrl) add(e.masterUrl);
      for (const b of (Array.isArray(e.backupUrls) ? e.backupUrls : [])) add(b);
    }
  }
  const key = note.video.consumer && note.video.consumer.originVideoKey;
  if (key) add(__VIDEO_ORIGIN__ + '/' + key);
  const first = Array.isArray(note.imageList) && note.imageList[0];
  return {
    ok: urls.length > 0, fatal: urls.length === 0, message: urls.length ? '' : '笔记没有可下载的视频地址',
    id: id, title: note.title || note.desc || '', author: (note.user && note.user.nickname) || '',
    duration: Number(note.video.capa && note.video.capa.duration) || 0,
    cover: (first && first.urlDefault) || '', urls: urls,
  };
})JS";

// Fatal keeps the wrapper from starting the work again, since a retry could not change the
// platform.
constexpr const char* kOtherWork = R"JS(async () => ({ fatal: true, message: '不支持的平台' }))JS";

// The search goes on behind the inserted text, so a replacement that contains the searched word
// cannot loop for ever.
void replaceAll(std::string& s, std::string_view from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

std::string cut(std::string_view s, size_t chars) { return std::string(utf8::prefix(utf8::trimSpace(s), chars)); }

}  // namespace

Json toJson(const Result& r) {
  Json urls = Json::array();
  for (const auto& u : r.urls) urls.push_back(u);
  return Json{{"ok", r.ok},         {"wait", r.wait},   {"login", r.login},       {"fatal", r.fatal},
              {"message", r.message}, {"id", r.id},       {"title", r.title},       {"author", r.author},
              {"duration", r.duration}, {"cover", r.cover}, {"urls", std::move(urls)}};
}

std::string Script(const Link& link) {
  std::string work;
  if (link.platform == kDouyin) {
    work = kDouyinWork;
  } else if (link.platform == kXiaohongshu) {
    work = kXiaohongshuWork;
    // Encoding yields a quoted JavaScript string literal, so the script can append '/' and the key
    // to it as an expression.
    replaceAll(work, "__VIDEO_ORIGIN__", json::encode(Json(hosts().xiaohongshu.videoOrigin)));
  } else {
    work = kOtherWork;
  }
  std::string s = kWrapper;
  // The id goes in first: the work function's text must not be searched again.
  replaceAll(s, "__ID__", json::encode(Json(link.id)));
  replaceAll(s, "__WORK__", work);
  return s;
}

std::string DecodeScriptResult(std::string_view raw) {
  auto v = json::parse(raw);
  if (v && v->is_string()) return v->get<std::string>();
  return std::string(raw);
}

tavio::Result<Result> ParseResult(std::string_view platform, std::string_view text) {
  Result r;
  // An empty or null report means the page gave no value, so it counts as wait and not as an
  // error.
  if (text.empty() || text == "null") {
    r.wait = true;
    return r;
  }
  auto unreadable = [] { return fail("页面返回的数据无法读取"); };
  auto v = json::parse(text);
  if (!v || !v->is_object()) return unreadable();
  json::Fields f(*v, json::Mode::Lenient, false);
  if (!f.get("ok", r.ok) || !f.get("wait", r.wait) || !f.get("login", r.login) || !f.get("fatal", r.fatal) ||
      !f.get("message", r.message) || !f.get("id", r.id) || !f.get("title", r.title) || !f.get("author", r.author) ||
      !f.get("duration", r.duration) || !f.get("cover", r.cover) || !f.get("urls", r.urls))
    return unreadable();
  r.title = cut(r.title, 300);
  r.author = cut(r.author, 80);
  r.message = cut(r.message, 300);
  if (!r.ok) return r;
  std::vector<std::string> kept;
  for (const auto& raw : r.urls) {
    // The cap counts kept addresses, not examined ones, so refused entries do not use up a place.
    if (static_cast<int>(kept.size()) == kMaxVideoURLs) break;
    auto u = http::parseUrl(raw);
    if (!u || (u->scheme != "https" && u->scheme != "http") || !cdnHost(platform, u->hostname())) continue;
    u->scheme = "https";
    kept.push_back(u->str());
  }
  if (kept.empty()) return fail("页面没有给出可下载的视频地址");
  r.urls = std::move(kept);
  // An implausible length is treated as unknown (0) and does not fail the answer: 21601 becomes 0,
  // 21600 stays.
  if (r.duration < 0 || r.duration > kMaxDurationSeconds) r.duration = 0;
  return r;
}

}  // namespace tavio::linkfetch
