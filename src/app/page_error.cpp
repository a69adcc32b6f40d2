// The page's text for a bound method's error: developer texts (a JSON
// reader's, the database engine's, the transport's) become sentences of the
// page's own; declared in app/methods.h.
#include <sqlite3.h>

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

}  // namespace

bool isDeveloperText(const Error& err) { return developerCause(err) != nullptr; }

std::string pageErrorText(const Error& err) {
  const Error* cause = developerCause(err);
  if (!cause) return err.message();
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
