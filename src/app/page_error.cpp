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
#include "core/format.h"
#include "core/http.h"
#include "store/db.h"

namespace tavio::app {

Error argContentError(std::size_t index) {
  return Error(format("第 %d 个参数的内容格式不正确，无法读取", static_cast<int>(index + 1)));
}

namespace {

bool jsonText(const Error& e) { return e.message().starts_with("json: "); }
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
// sentence keeps it, as the user's own. Two paths (rename, link) or more
// words are a developer's and are left out.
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
  return sentence + std::string(kWide) + std::string(head);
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

std::string pageErrorText(const Error& err) {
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

}  // namespace tavio::app
