#include "app/serve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cerrno>
#include <ctime>
#include <functional>

#include "core/files.h"
#include "core/scope.h"
#include "core/sniff.h"
#include "core/utf8.h"

namespace tavio::app {

namespace {


std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

struct Range {
  std::int64_t start;
  std::int64_t length;
};

enum class RangeParse { None, Ok, Unsatisfiable, Many };

bool parseInt(std::string_view s, std::int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// A Range header against content of `size` bytes.
RangeParse parseRange(std::string_view h, std::int64_t size, Range& out) {
  if (h.empty()) return RangeParse::None;
  constexpr std::string_view prefix = "bytes=";
  if (h.substr(0, prefix.size()) != prefix) return RangeParse::Unsatisfiable;
  std::string_view list = h.substr(prefix.size());
  std::vector<Range> ranges;
  bool anyValid = false;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string part = trim(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (part.empty()) continue;
    auto dash = part.find('-');
    if (dash == std::string::npos) return RangeParse::Unsatisfiable;
    std::string a = trim(std::string_view(part).substr(0, dash));
    std::string b = trim(std::string_view(part).substr(dash + 1));
    Range r{};
    if (a.empty()) {
      // suffix: the last b bytes
      std::int64_t n;
      if (!parseInt(b, n)) return RangeParse::Unsatisfiable;
      if (n == 0) continue;
      if (n > size) n = size;
      r.start = size - n;
      r.length = n;
    } else {
      std::int64_t s0;
      if (!parseInt(a, s0)) return RangeParse::Unsatisfiable;
      if (s0 >= size) continue;  // does not overlap
      r.start = s0;
      if (b.empty()) {
        r.length = size - s0;
      } else {
        std::int64_t e;
        if (!parseInt(b, e) || e < s0) return RangeParse::Unsatisfiable;
        if (e >= size) e = size - 1;
        r.length = e - s0 + 1;
      }
    }
    if (r.length <= 0) continue;
    anyValid = true;
    ranges.push_back(r);
  }
  if (!anyValid) return RangeParse::Unsatisfiable;
  if (ranges.size() > 1) return RangeParse::Many;
  out = ranges.front();
  return RangeParse::Ok;
}

std::chrono::system_clock::time_point truncSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::time_point_cast<std::chrono::seconds>(t);
}

// Conditional requests: 304/412 or 0 to go on. rangeAllowed is cleared when If-Range does not match.
int checkPreconditions(const AssetRequest& req, std::optional<std::chrono::system_clock::time_point> modTime,
                       bool& rangeAllowed) {
  rangeAllowed = true;
  if (!modTime) return 0;
  auto mt = truncSeconds(*modTime);
  if (auto ius = req.header("If-Unmodified-Since"); !ius.empty()) {
    if (auto t = parseHttpDate(ius); t && mt > *t) return 412;
  }
  if (req.header("If-None-Match").empty()) {
    if (auto ims = req.header("If-Modified-Since"); !ims.empty() && (req.method == "GET" || req.method == "HEAD")) {
      if (auto t = parseHttpDate(ims); t && mt <= *t) return 304;
    }
  }
  if (auto ir = req.header("If-Range"); !ir.empty()) {
    auto t = parseHttpDate(ir);
    if (!t || mt != *t) rangeAllowed = false;
  }
  return 0;
}

}  // namespace

std::string AssetRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (utf8::equalFoldASCII(k, name)) return v;
  return {};
}

std::string AssetRequest::queryValue(std::string_view name) const {
  std::string_view q = query;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = pair.find('=');
    auto k = percentDecode(pair.substr(0, eq), true);
    if (!k || *k != name) continue;
    if (eq == std::string_view::npos) return {};
    auto v = percentDecode(pair.substr(eq + 1), true);
    return v ? *v : std::string();
  }
  return {};
}

void AssetResponse::setHeader(std::string name, std::string value) {
  for (auto& [k, v] : headers) {
    if (utf8::equalFoldASCII(k, name)) {
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::string AssetResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (utf8::equalFoldASCII(k, name)) return v;
  return {};
}

AssetResponse textResponse(int status, std::string_view text) {
  AssetResponse r;
  r.status = status;
  r.body = std::string(text) + "\n";
  r.contentLength = static_cast<std::int64_t>(r.body.size());
  r.setHeader("Content-Type", "text/plain; charset=utf-8");
  r.setHeader("X-Content-Type-Options", "nosniff");
  return r;
}

AssetResponse emptyResponse(int status) {
  AssetResponse r;
  r.status = status;
  return r;
}

std::string contentTypeByName(std::string_view name) {
  auto slash = name.find_last_of('/');
  auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.find_last_of('.');
  if (dot == std::string_view::npos) return {};
  std::string ext = lower(base.substr(dot));
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".gif", "image/gif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".mp4", "video/mp4"},
      {".mov", "video/quicktime"},
      {".mkv", "video/x-matroska"},
      {".webm", "video/webm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
  };
  for (const auto& [e, t] : table)
    if (ext == e) return t;
  return {};
}

namespace {

AssetResponse serveContent(const AssetRequest& req, std::string_view name,
                           std::optional<std::chrono::system_clock::time_point> modTime, std::int64_t size,
                           AssetResponse base, const std::function<std::string()>& first512,
                           const std::function<void(AssetResponse&, std::int64_t, std::int64_t)>& setBody) {
  AssetResponse r = std::move(base);
  if (modTime) r.setHeader("Last-Modified", httpDate(*modTime));
  bool rangeAllowed = true;
  if (int pre = checkPreconditions(req, modTime, rangeAllowed)) {
    r.status = pre;
    std::vector<std::pair<std::string, std::string>> kept;
    for (auto& h : r.headers)
      if (!utf8::equalFoldASCII(h.first, "Content-Type") && !utf8::equalFoldASCII(h.first, "Content-Length")) kept.push_back(h);
    r.headers = std::move(kept);
    r.body.clear();
    r.file.reset();
    r.contentLength = 0;
    return r;
  }
  if (r.header("Content-Type").empty()) {
    std::string ct = contentTypeByName(name);
    if (ct.empty()) ct = sniffContentType(first512());
    r.setHeader("Content-Type", ct);
  }
  r.setHeader("Accept-Ranges", "bytes");
  std::int64_t start = 0, length = size;
  r.status = 200;
  Range rg{};
  RangeParse p = rangeAllowed ? parseRange(req.header("Range"), size, rg) : RangeParse::None;
  if (p == RangeParse::Unsatisfiable) {
    AssetResponse bad = textResponse(416, "invalid range: failed to overlap");
    bad.setHeader("Content-Range", "bytes */" + std::to_string(size));
    for (const auto& h : r.headers)
      if (!utf8::equalFoldASCII(h.first, "Content-Type") && !utf8::equalFoldASCII(h.first, "Accept-Ranges") &&
          !utf8::equalFoldASCII(h.first, "Last-Modified"))
        bad.setHeader(h.first, h.second);
    if (req.method == "HEAD") bad.body.clear();
    return bad;
  }
  if (p == RangeParse::Ok) {
    start = rg.start;
    length = rg.length;
    r.status = 206;
    r.setHeader("Content-Range",
                "bytes " + std::to_string(start) + "-" + std::to_string(start + length - 1) + "/" + std::to_string(size));
  }
  r.contentLength = length;
  if (req.method != "HEAD") setBody(r, start, length);
  return r;
}

}  // namespace

AssetResponse serveBytes(const AssetRequest& req, std::string_view name,
                         std::optional<std::chrono::system_clock::time_point> modTime, std::string bytes,
                         AssetResponse base) {
  auto size = static_cast<std::int64_t>(bytes.size());
  return serveContent(
      req, name, modTime, size, std::move(base), [&] { return bytes.substr(0, 512); },
      [&](AssetResponse& r, std::int64_t start, std::int64_t length) {
        r.body = bytes.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(length));
      });
}

OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

AssetResponse serveFile(const AssetRequest& req, std::string_view name, std::shared_ptr<const OpenFile> file,
                        const struct stat& st, AssetResponse base) {
  auto modTime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec));
  auto size = static_cast<std::int64_t>(st.st_size);
  int fd = file->fd();
  return serveContent(
      req, name, modTime, size, std::move(base),
      [&] {
        std::string head(512, '\0');
        ssize_t n;
        do n = ::pread(fd, head.data(), head.size(), 0);
        while (n < 0 && errno == EINTR);
        head.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return head;
      },
      [&](AssetResponse& r, std::int64_t start, std::int64_t length) {
        r.file = file;
        r.fileOffset = start;
        r.fileLength = length;
      });
}

std::string httpDate(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::chrono::system_clock::time_point> parseHttpDate(std::string_view s) {
  std::tm tm{};
  std::string str(s);
  const char* end = strptime(str.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (!end || *end != '\0') return std::nullopt;
  std::time_t tt = timegm(&tm);
  if (tt == -1) return std::nullopt;
  return std::chrono::system_clock::from_time_t(tt);
}

std::optional<std::string> percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int h = hex(s[i + 1]), l = hex(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out.push_back(static_cast<char>(h * 16 + l));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace tavio::app
