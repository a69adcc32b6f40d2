// The page's text for a bound method's error: developer texts (a JSON
// reader's, the database engine's, the transport's, the system's own text for
// a failed file operation) become sentences of the page's own; declared in
// app/methods.h.
#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include "app/methods.h"
#include "core/files.h"
#include "core/format.h"
#include "core/http.h"
#include "core/json.h"
#include "core/utf8.h"
#include "store/db.h"

namespace tavio::app {

Error argContentError(std::size_t index) {
  return Error(format("第 %d 个参数的内容格式不正确，无法读取", static_cast<int>(index + 1)));
}

namespace {

// A JSON reader's own text: its field errors ("json: …"), and the reader's
// refusal of a malformed text, which quotes the parser ("invalid JSON: [json.
// exception.parse_error.101] …"). Its refusals of a text too deep, too large
// or with a number out of range are sentences of their own and stay.
bool jsonText(const Error& e) {
  return e.message().starts_with("json: ") || e.id() == &json::ErrSyntax || e.id() == &json::ErrEmpty ||
         e.id() == &json::ErrTrailing;
}
bool engineText(const Error& e) {
  return e.message().starts_with("sql: ") || dynamic_cast<const store::SQLiteError*>(e.detail().get()) != nullptr;
}

const http::TransportError* transportText(const Error& e) {
  return dynamic_cast<const http::TransportError*>(e.detail().get());
}

// The innermost error of the chain that holds a developer's text, or null.
const Error* developerCause(const Error& err) {
  const Error* found = nullptr;
  for (const Error* e = &err; e; e = e->cause()) {
    if (jsonText(*e) || engineText(*e) || transportText(*e)) found = e;
  }
  return found;
}

std::string transportSentence(const http::TransportError& t) {
  using K = http::FailKind;
  switch (t.kind) {
    case K::Timeout: return "连接超时，请检查网络后重试";
    case K::Certificate: return "无法验证对方网站的安全证书";
    case K::TLS: return "无法建立安全连接，请稍后重试";
    case K::DNS: return "找不到对方网站，请检查网络和链接";
    case K::Network: return "网络连接失败，请检查网络后重试";
    case K::EndOfStream: return "对方网站没有完整回应，请稍后重试";
    case K::Canceled: return "操作已取消";
    case K::Redirect: return "对方网站跳转到了不允许的地址";
    default: return "网络请求没有完成，请稍后重试";
  }
}

std::string engineSentence(const Error& e) {
  const auto* d = dynamic_cast<const store::SQLiteError*>(e.detail().get());
  if (is(e, store::ErrNoRows)) return "所指的内容已不存在，可能已被删除";
  if (!d) return "数据库暂时无法使用，操作没有完成";
  switch (d->extended) {
    case SQLITE_CONSTRAINT_FOREIGNKEY: return "所指的项目或记录不存在，操作没有完成";
    case SQLITE_CONSTRAINT_UNIQUE:
    case SQLITE_CONSTRAINT_PRIMARYKEY: return "同样的记录已经存在，操作没有完成";
    default: break;
  }
  switch (d->code) {
    case SQLITE_CONSTRAINT: return "内容不完整或不符合要求，操作没有完成";
    case SQLITE_BUSY:
    case SQLITE_LOCKED: return "数据库正忙，请稍后重试";
    case SQLITE_FULL: return "磁盘空间不足，操作没有完成";
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_CANTOPEN:
    case SQLITE_IOERR: return "无法读写数据库，请检查存储位置的空间和权限";
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB: return "数据库文件已损坏，操作没有完成";
    default: return "数据库操作失败，操作没有完成";
  }
}

// ---- the system's own texts (strerror, std::error_code::message())

struct SystemText {
  int code;
  std::string text;
};

// Every errno's text as this C library words it, the longest first so that a
// text ending in another's is told by its own code.
const std::vector<SystemText>& systemTexts() {
  static const std::vector<SystemText> all = [] {
    std::vector<SystemText> v;
    for (int code = 1; code < 200; ++code) {
      std::string text = std::generic_category().message(code);
      if (text.empty() || text.starts_with("Unknown error")) continue;
      v.push_back({code, std::move(text)});
    }
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.text.size() > b.text.size(); });
    return v;
  }();
  return all;
}

// The errno whose text ends `s` as a whole phrase, or 0.
int systemCode(std::string_view s) {
  for (const auto& t : systemTexts()) {
    if (!s.ends_with(t.text)) continue;
    const std::string_view before = s.substr(0, s.size() - t.text.size());
    if (before.empty() || before.ends_with(' ') || before.ends_with("：")) return t.code;
  }
  return 0;
}

std::string systemSentence(int code) {
  switch (code) {
    case ENOENT: return "找不到所指的文件或文件夹";
    case EACCES:
    case EPERM: return "没有读写该位置的权限";
    case ENOSPC:
    case EDQUOT: return "磁盘空间不足";
    case EROFS: return "该位置只读，无法写入";
    case ENOTDIR: return "路径中有一项不是文件夹";
    case EISDIR: return "所指的是文件夹，不是文件";
    case EEXIST: return "同名的文件或文件夹已经存在";
    case ENOTEMPTY: return "文件夹不是空的";
    case ELOOP: return "路径中的链接过多或指向自身";
    case ENAMETOOLONG: return "文件名或路径太长";
    case EMFILE:
    case ENFILE: return "打开的文件过多，请稍后重试";
    case EIO: return "读写磁盘时出错";
    default: return "文件操作失败";
  }
}

constexpr std::string_view kWide = "：";

// What follows a message's last full-width colon, or the whole message: the
// part a developer wrote, after any Chinese the message starts with.
std::size_t developerStart(std::string_view s) {
  const auto at = s.rfind(kWide);
  return at == std::string_view::npos ? 0 : at + kWide.size();
}

// "<path>: <text>" or "<verb> <path>: <text>" name one absolute path; the
// sentence keeps it, as the user's own, cut to a readable length. Two paths
// (rename, link) or more words are a developer's and are left out.
std::string systemPart(std::string_view dev, int code) {
  std::string sentence = systemSentence(code);
  std::string_view head = dev.substr(0, dev.size() - std::generic_category().message(code).size());
  if (!head.ends_with(": ")) return sentence;
  head.remove_suffix(2);
  if (!head.starts_with('/')) {
    const auto space = head.find(' ');
    if (space == std::string_view::npos || space == 0) return sentence;
    const std::string_view verb = head.substr(0, space);
    if (verb == "rename" || verb == "link") return sentence;
    for (char c : verb)
      if (c < 'a' || c > 'z') return sentence;
    head.remove_prefix(space + 1);
  }
  if (!head.starts_with('/') || head.find(": ") != std::string_view::npos) return sentence;
  return sentence + std::string(kWide) + files::shownPath(head);
}

// The innermost error of the chain whose text ends in the system's own text.
const Error* systemCause(const Error& err) {
  const Error* found = nullptr;
  for (const Error* e = &err; e; e = e->cause()) {
    if (systemCode(e->message()) != 0) found = e;
  }
  return found;
}

std::string systemPageText(const Error& err, const Error& cause) {
  const std::string& raw = cause.message();
  const std::size_t start = developerStart(raw);
  const std::string_view dev = std::string_view(raw).substr(start);
  const std::string told = raw.substr(0, start) + systemPart(dev, systemCode(dev));
  const std::string& whole = err.message();
  const auto at = whole.find(raw);
  if (at == std::string::npos) return whole;
  return whole.substr(0, at) + told + whole.substr(at + raw.size());
}

}  // namespace

bool isDeveloperText(const Error& err) { return developerCause(err) != nullptr; }

static std::string chainErrorText(const Error& err) {
  const Error* cause = developerCause(err);
  if (!cause) {
    if (const Error* sys = systemCause(err)) return systemPageText(err, *sys);
    return err.message();
  }
  std::string sentence;
  if (const auto* t = transportText(*cause)) sentence = transportSentence(*t);
  else if (jsonText(*cause)) sentence = "内容格式不正确，无法读取";
  else sentence = engineSentence(*cause);
  const std::string& whole = err.message();
  const std::string& raw = cause->message();
  auto at = raw.empty() ? std::string::npos : whole.find(raw);
  // A wrap names what was being done ("无法打开分享链接：…"): it stays, and
  // so does a wrap that tells the failure in its own words.
  if (at != std::string::npos) return whole.substr(0, at) + sentence + whole.substr(at + raw.size());
  if (jsonText(err) || engineText(err) || transportText(err)) return sentence;
  return whole;
}

// ---- texts already made: a task's stored error, an event log line

namespace {

constexpr std::string_view kMediaFailed = "媒体命令失败: ";

bool upper(char c) { return c >= 'A' && c <= 'Z'; }
bool digit(char c) { return c >= '0' && c <= '9'; }
bool hexDigit(char c) { return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool holdsLongHex(std::string_view s) {
  int run = 0;
  for (char c : s) {
    run = hexDigit(c) ? run + 1 : 0;
    if (run >= 16) return true;
  }
  return false;
}

// A service's code ("SERVER_UNAVAILABLE: ") at `at`: its length with the
// colon and space, or 0. A code is capitals, digits and underscores, with at
// least one underscore, or three capitals or more before a Chinese text.
std::size_t codeAt(std::string_view s, std::size_t at) {
  std::size_t i = at;
  bool underscore = false;
  if (i >= s.size() || !upper(s[i])) return 0;
  while (i < s.size() && (upper(s[i]) || digit(s[i]) || s[i] == '_')) underscore |= s[i++] == '_';
  if (s.substr(i, 2) != ": " || i + 2 >= s.size()) return 0;
  const bool chineseAfter = static_cast<unsigned char>(s[i + 2]) >= 0x80;
  if (!underscore && !(i - at >= 3 && chineseAfter)) return 0;
  return i + 2 - at;
}

// Drops every code that opens the text or follows a colon.
std::string withoutCodes(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const bool opens = i == 0 || std::string_view(out).ends_with(": ") || std::string_view(out).ends_with("：");
    if (opens) {
      if (std::size_t n = codeAt(s, i)) {
        i += n;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// A transport's own text: `GET "https://…": Could not resolve host: …`.
std::size_t requestAt(std::string_view s) {
  for (std::string_view verb : {"GET \"", "POST \"", "PUT \"", "DELETE \"", "HEAD \"", "PATCH \""}) {
    for (std::size_t at = s.find(verb); at != std::string_view::npos; at = s.find(verb, at + 1)) {
      if (at == 0 || s.substr(0, at).ends_with(": ") || s.substr(0, at).ends_with("：")) return at;
    }
  }
  return std::string_view::npos;
}

bool mentions(std::string_view s, std::initializer_list<std::string_view> words) {
  std::string low(s);
  for (char& c : low) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto w : words)
    if (low.find(w) != std::string::npos) return true;
  return false;
}

std::string requestSentence(std::string_view told) {
  if (mentions(told, {"resolve", "name or service"})) return "找不到对方网站，请检查网络和链接";
  if (mentions(told, {"timed out", "timeout", "time limit"})) return "连接超时，请检查网络后重试";
  if (mentions(told, {"certificate"})) return "无法验证对方网站的安全证书";
  if (mentions(told, {"ssl", "tls"})) return "无法建立安全连接，请稍后重试";
  if (mentions(told, {"redirect"})) return "对方网站跳转到了不允许的地址";
  if (mentions(told, {"cancel", "aborted"})) return "操作已取消";
  if (mentions(told, {"no http answer", "empty reply", "end of"})) return "对方网站没有完整回应，请稍后重试";
  if (mentions(told, {"connect", "refused", "reset", "unreachable", "send", "recv", "receive"}))
    return "网络连接失败，请检查网络后重试";
  return "网络请求没有完成，请稍后重试";
}

// Absolute paths in a tool's line become their file's name; a name the
// program made (an id) becomes "文件".
std::string withoutPaths(std::string_view line) {
  std::string out;
  std::size_t i = 0;
  while (i < line.size()) {
    const bool starts = line[i] == '/' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\'' || line[i - 1] == '"');
    if (!starts) {
      out += line[i++];
      continue;
    }
    std::size_t end = i;
    while (end < line.size() && line[end] != ' ' && line[end] != '\'' && line[end] != '"' &&
           !(line[end] == ':' && (end + 1 == line.size() || line[end + 1] == ' ')))
      ++end;
    std::string_view path = line.substr(i, end - i);
    while (path.ends_with('.') || path.ends_with(',')) path.remove_suffix(1), --end;
    std::string_view name = path.substr(path.rfind('/') + 1);
    out += name.empty() || holdsLongHex(name) ? "文件" : std::string(name);
    i = end;
  }
  return out;
}

// A tool's line after its "[mov,mp4 @ 0x…] " and "<path>: " heads.
std::string_view lineBody(std::string_view line) {
  line = utf8::trimSpace(line);
  if (line.starts_with('[')) {
    const auto close = line.find("] ");
    if (close != std::string_view::npos) line = utf8::trimSpace(line.substr(close + 2));
  }
  if (line.starts_with('/')) {
    const auto colon = line.find(": ");
    if (colon != std::string_view::npos) line = utf8::trimSpace(line.substr(colon + 2));
  }
  return line;
}

// A closing line that says only that the run ended.
bool closingLine(std::string_view body) {
  return body.empty() || body == "Conversion failed!" || body.starts_with("Exiting") ||
         body.starts_with("Error opening input files") || body.starts_with("Error opening output files") ||
         body.starts_with("frame=") || body.starts_with("size=") || body.starts_with("video:");
}

// `known` tells whether the sentence is one of ours or the tool's own line.
std::string toolSentence(std::string_view body, bool& known) {
  known = true;
  if (mentions(body, {"invalid data found", "moov atom not found", "could not find codec"}))
    return "文件内容无法识别，可能已损坏或不是可用的视频";
  if (mentions(body, {"does not contain any stream", "matches no streams", "output file is empty"}))
    return "文件里没有可用的画面或声音";
  // The tool's "Invalid argument" is about its own options, not a file.
  if (int code = systemCode(body); code != 0 && code != EINVAL) return systemSentence(code);
  known = false;
  std::string line = withoutPaths(body);
  if (utf8::count(line) > 160) line = std::string(utf8::prefix(line, 160)) + "…";
  return line;
}

// What follows "媒体命令失败: " (the run error, then the tool's error output)
// told by the tool's last line that says what went wrong, without its banner
// and paths; empty when the tool said nothing of use.
std::string mediaCause(std::string_view told, bool& known) {
  known = false;
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at <= told.size();) {
    auto nl = told.find('\n', at);
    if (nl == std::string_view::npos) nl = told.size();
    lines.push_back(told.substr(at, nl - at));
    at = nl + 1;
  }
  // The first line is the run error ("exit status 1: …"): the tool's text
  // follows its colon.
  if (!lines.empty()) {
    std::string_view first = lines.front();
    for (std::string_view head : {"exit status ", "signal: "}) {
      if (!first.starts_with(head)) continue;
      const auto colon = first.find(": ", head.size());
      first = colon == std::string_view::npos ? std::string_view() : first.substr(colon + 2);
    }
    lines.front() = first;
  }
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const std::string_view body = lineBody(*it);
    if (closingLine(body) || it->starts_with("  ") || body.starts_with("ffmpeg version") ||
        body.starts_with("ffprobe version"))
      continue;
    return toolSentence(body, known);
  }
  return {};
}

// "<what failed>: 媒体命令失败: <run error>: <output>" as one sentence: what
// failed and the tool's cause.
std::string mediaText(std::string_view head, std::string_view told) {
  bool known = false;
  const std::string cause = mediaCause(told, known);
  std::string_view what = head;
  for (std::string_view sep : {": ", "：", ":"})
    if (what.ends_with(sep)) what.remove_suffix(sep.size());
  // "ffmpeg 不可用": the tool does not run at all; what it printed, if
  // anything, is no cause a user can act on.
  if (what.ends_with("不可用")) {
    const std::string_view tool = what.substr(0, what.find(' '));
    return std::string(what) + "：" + (known ? cause : "无法正常运行，请重新安装 " + std::string(tool));
  }
  if (!what.ends_with("失败")) return std::string(head) + (cause.empty() ? "媒体处理失败，请检查文件后重试" : "媒体处理失败：" + cause);
  return std::string(what) + (cause.empty() ? "，请检查文件后重试" : "：" + cause);
}

// A JSON reader's own text, opening the text or after a colon: its field
// errors and its refusals of a malformed text.
std::size_t readerAt(std::string_view s) {
  for (std::string_view head : {"json: ", "invalid JSON: ", "unexpected end of JSON input",
                                "invalid character after top-level value"}) {
    for (std::size_t at = s.find(head); at != std::string_view::npos; at = s.find(head, at + 1)) {
      if (at == 0 || s.substr(0, at).ends_with(": ") || s.substr(0, at).ends_with("：")) return at;
    }
  }
  return std::string_view::npos;
}

// A text's developer parts told as sentences; a service's code stays, for
// the page knows some codes by name.
std::string toldText(std::string text) {
  if (const auto at = text.find(kMediaFailed); at != std::string::npos)
    return mediaText(std::string_view(text).substr(0, at), std::string_view(text).substr(at + kMediaFailed.size()));
  if (const auto at = requestAt(text); at != std::string::npos)
    return text.substr(0, at) + requestSentence(std::string_view(text).substr(at));
  if (const auto at = readerAt(text); at != std::string::npos) return text.substr(0, at) + "内容格式不正确，无法读取";
  const std::size_t start = developerStart(text);
  const std::string_view dev = std::string_view(text).substr(start);
  if (dev.starts_with("sql: ")) return text.substr(0, start) + "数据库暂时无法使用，操作没有完成";
  if (int code = systemCode(dev)) return text.substr(0, start) + systemPart(dev, code);
  return text;
}

}  // namespace

std::string pageStoredText(std::string_view stored) { return toldText(withoutCodes(stored)); }

std::string pageErrorText(const Error& err) {
  // A media tool's output is told by its own last line, not by the system
  // text it may end with.
  if (err.message().find(kMediaFailed) != std::string::npos) return toldText(err.message());
  return toldText(chainErrorText(err));
}

namespace {

// A log line that ends in a file's whole path ("正在导入：/home/…/第1集.mp4")
// names the file alone.
std::string withoutFolder(std::string line) {
  const auto at = line.find("：/");
  if (at == std::string::npos) return line;
  const std::size_t start = at + std::string_view("：").size();
  const auto slash = line.rfind('/');
  if (slash + 1 >= line.size()) return line;
  return line.substr(0, start) + line.substr(slash + 1);
}

bool storedErrorKey(std::string_view key) {
  return key == "error_message" || key == "error" || key == "last_error" || key == "transcript_error";
}

}  // namespace

void tellStoredErrors(Json& value) {
  if (value.is_array()) {
    for (auto& v : value) tellStoredErrors(v);
    return;
  }
  if (!value.is_object()) return;
  const bool logLine = value.contains("level");
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it->is_string() && (storedErrorKey(it.key()) || (logLine && it.key() == "message"))) {
      const std::string& was = it->get_ref<const std::string&>();
      if (!was.empty()) *it = logLine && it.key() == "message" ? withoutFolder(pageStoredText(was)) : pageStoredText(was);
    } else {
      tellStoredErrors(*it);
    }
  }
}

}  // namespace tavio::app
