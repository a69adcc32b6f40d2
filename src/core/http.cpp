/*
 * Sends HTTP requests through libcurl and returns a Response or an Error. Client::send checks the
 * request, fixes one deadline and loops over redirect hops; transfer runs a hop on a Slot borrowed
 * from the Transport and gives it back before sorting out the outcome. libcurl's callbacks and
 * transfer's own loop share a TransferState: the callbacks fill in the answer, and whichever side
 * ends a transfer early records why in `stop`, from which the error is built. Live connections
 * belong to a slot's multi handle, so they are reused only when the slot returns to the pool.
 */
#include "core/http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/format.h"
#include "core/utf8.h"

namespace tavio::http {

using Clock = std::chrono::steady_clock;

namespace {

// call_once makes concurrent first callers wait until libcurl is set up; later calls cost almost
// nothing, so it is called wherever handles may be made.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The sockets of one slot's connections. libcurl keeps the close callback's
// pointer with each connection, so this lives as long as the slot's handles.
struct SocketSet {
  std::vector<curl_socket_t> open;    // every socket open now
  std::vector<curl_socket_t> opened;  // opened by the current transfer
};

// An easy handle with a multi handle of its own, whose connection cache keeps connections alive
// between requests. It is a plain value holding raw pointers: at any time one holder owns it,
// either the idle list or a running transfer.
struct Slot {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  SocketSet* socks = nullptr;
};

// The order matters: cleaning up the multi handle closes its cached connections through
// onCloseSocket, which still writes to `socks`, so that is deleted last. Null members are skipped,
// which lets a half-created slot be passed here.
void destroySlot(Slot& s) {
  if (s.easy) curl_easy_cleanup(s.easy);
  if (s.multi) curl_multi_cleanup(s.multi);
  delete s.socks;
  s = {};
}

// Narrower than HTTP's own definition: PUT and DELETE are left out, so onPrereq stops libcurl from
// repeating them.
bool idempotentMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE"; }

// Accepts the characters of an HTTP token: visible ASCII without separators. The range test has to
// come before strchr, which would also match a NUL byte, as the terminator of its list.
bool validToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f) return false;
    if (std::strchr("()<>@,;:\\\"/[]?={}", c)) return false;
  }
  return true;
}

// The explicit length 3 keeps the NUL in the search set; built from the literal alone, the view
// would end before it.
bool hasLineBreakOrNul(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// libcurl copies each string into the list but keeps only a pointer to the list itself, so an
// SList must live until the transfer that uses it has ended.
struct SList {
  curl_slist* p = nullptr;
  ~SList() { curl_slist_free_all(p); }
  void add(const std::string& s) { p = curl_slist_append(p, s.c_str()); }
};

}  // namespace

// The pool of idle slots. `mu` guards `idle` alone; `opts` and `pem` are set in the constructor
// and afterwards read without a lock, so they must not be changed once the transport is shared.
class Transport {
 public:
  explicit Transport(TransportOptions o) : opts(std::move(o)) {
    if (!opts.trust.onlyPem.empty()) pem = pemCertificates(opts.trust.onlyPem);
  }
  ~Transport() { closeIdle(); }

  // Hands out the slot released last, whose connections have idled the shortest time. New handles
  // are made outside the lock, and either may be null, which transfer checks.
  Slot acquire() {
    {
      std::lock_guard lk(mu);
      if (!idle.empty()) {
        Slot s = idle.back();
        idle.pop_back();
        return s;
      }
    }
    globalInit();
    return Slot{curl_multi_init(), curl_easy_init(), new SocketSet()};
  }
  // The caller gives up ownership. When the pool is full the slot is destroyed, which closes its
  // connections; with maxIdleConnections 0 nothing is kept.
  void release(Slot s) {
    std::lock_guard lk(mu);
    if (idle.size() < opts.maxIdleConnections) {
      idle.push_back(s);
      return;
    }
    destroySlot(s);
  }
  void closeIdle() {
    std::vector<Slot> old;
    {
      // The list is only swapped under the lock; closing connections can take time and would hold
      // up other threads. Slots in use are not in the list and return to the pool later as usual.
      std::lock_guard lk(mu);
      old.swap(idle);
    }
    for (auto& s : old) destroySlot(s);
  }

  TransportOptions opts;
  std::string pem;  // normalised onlyPem

 private:
  std::mutex mu;
  std::vector<Slot> idle;
};

std::shared_ptr<Transport> makeTransport(TransportOptions opts) {
  globalInit();
  return std::make_shared<Transport>(std::move(opts));
}

void closeIdleConnections(Transport& t) { t.closeIdle(); }
const TransportOptions& transportOptions(const Transport& t) { return t.opts; }

const TransportError* transportError(const Error& e) { return as<TransportError>(e); }

// Returns the first match when a field is repeated. An absent field and an empty one both give an
// empty string; hasHeader tells them apart.
std::string Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (utf8::equalFoldASCII(k, name)) return v;
  return "";
}

bool Response::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return utf8::equalFoldASCII(h.first, name); });
}

namespace {

// What one transfer (one hop, one address-family pass) learnt.
struct TransferState {
  const Request* req = nullptr;
  Response resp;
  bool inHeaders = false;
  bool headersDone = false;
  bool followHop = false;  // this answer is a redirect that will be followed: drop its body
  RedirectPolicy redirects;
  // Counts the body bytes handed on, so it does not pass the request's maxBody.
  std::uint64_t received = 0;
  // More than one call means that libcurl is about to send the same request again.
  int prereqCalls = 0;
  // Set by onPrereq, hence after the TLS handshake, or at once on a reused connection.
  bool connected = false;
  Clock::time_point connectedAt;
  // Why we stopped the transfer ourselves.
  enum class Stop { None, Canceled, Deadline, ConnectTimeout, TLSTimeout, HeaderTimeout, TotalTimeout, OverLimit, CallerHeaders, CallerBody, Resend, EndedWhileIdle } stop = Stop::None;
  int bodyFd = -1;
  const SocketSet* socks = nullptr;
};

bool isFollowable(int status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// libcurl calls this once per header line, the blank closing line included. A status line opens a
// block and the blank line ends it; returning anything but the full length makes libcurl abort the
// transfer.
size_t onHeaderLine(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<TransferState*>(user);
  std::string_view line(data, size * n);
  std::string_view t = line;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  if (t.substr(0, 5) == "HTTP/") {
    st->inHeaders = true;
    // One transfer can bring several header blocks, such as a 103 before the final 200; each
    // status line drops what the block before it left.
    st->resp.headers.clear();
    st->resp.contentLength = -1;
    auto sp = t.find(' ');
    // In "HTTP/1.1 404 Not Found" the space is at index 8, and the three characters after it give
    // 404. A line without a space gives status 0.
    st->resp.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(t.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  // Lines outside a block, such as trailers after the body, are accepted but not stored.
  if (!st->inHeaders) return size * n;
  if (t.empty()) {
    st->inHeaders = false;
    if (st->resp.status >= 100 && st->resp.status < 200) return size * n;  // interim answer
    const Request& req = *st->req;
    // With following switched off, by the policy or by the request, a redirect counts as an
    // ordinary answer, and so does one without a Location.
    st->followHop = isFollowable(st->resp.status) && st->redirects.maxRedirects > 0 && !req.noRedirect &&
                    st->resp.hasHeader("Location");
    if (!st->followHop) {
      st->headersDone = true;
      // Reached only for the answer the caller will get, not for a hop that is followed. The 0
      // returned below makes libcurl fail, and `stop` tells transfer that the caller wanted it.
      if (req.onHeaders && !req.onHeaders(st->resp)) {
        st->stop = TransferState::Stop::CallerHeaders;
        return 0;
      }
    } else {
      st->headersDone = true;
    }
    return size * n;
  }
  auto colon = t.find(':');
  if (colon == std::string_view::npos) return size * n;
  std::string key(utf8::trimSpace(t.substr(0, colon)));
  std::string val(utf8::trimSpace(t.substr(colon + 1)));
  if (utf8::equalFoldASCII(key, "Content-Length")) {
    char* end = nullptr;
    // The whole value must be one number: "12, 12" leaves a rest after 12, and contentLength stays
    // -1 (unknown).
    long long v = std::strtoll(val.c_str(), &end, 10);
    if (end && *end == '\0' && !val.empty() && v >= 0) st->resp.contentLength = v;
  }
  st->resp.headers.emplace_back(std::move(key), std::move(val));
  return size * n;
}

size_t onBodyData(char* data, size_t size, size_t n, void* user) {
  auto* st = static_cast<TransferState*>(user);
  size_t len = size * n;
  if (st->followHop) return len;
  const Request& req = *st->req;
  // With maxBody 10, 8 bytes received and 5 arriving, room is 2: two bytes are delivered, then the
  // transfer stops as over the limit. A body of exactly 10 bytes passes, since only a further byte
  // makes take smaller than len.
  std::uint64_t room = req.maxBody > st->received ? req.maxBody - st->received : 0;
  size_t take = static_cast<size_t>(std::min<std::uint64_t>(room, len));
  if (take > 0) {
    if (req.onBody) {
      if (!req.onBody(std::string_view(data, take))) {
        st->stop = TransferState::Stop::CallerBody;
        return 0;
      }
    } else {
      st->resp.body.append(data, take);
    }
    st->received += take;
  }
  if (take < len) {
    st->resp.bodyOverLimit = true;
    st->stop = TransferState::Stop::OverLimit;
    return 0;
  }
  return len;
}

// A pooled connection with something to read before the request goes out was
// ended by the server while it lay idle: a TLS server's close_notify is such
// data, and libcurl's own look at the connection takes it for a live one. The
// slot's connections are all idle but the one taken: any of them so ended
// counts (the request then goes out on a fresh connection, which costs no more
// than a connect).
bool pooledConnectionEnded(const TransferState& st) {
  if (!st.socks->opened.empty()) return false;  // this transfer made its own connection
  for (curl_socket_t fd : st.socks->open) {
    // A timeout of 0 makes this a look, not a wait. Hang-ups and errors show in revents without
    // being asked for, so testing for any bit catches them too.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0 && p.revents != 0) return true;
  }
  return false;
}

// libcurl calls this when a connection is ready, TLS included, and just before the request goes
// out, so aborting here means this sending never reaches the server.
int onPrereq(void* user, char*, char*, int, int) {
  auto* st = static_cast<TransferState*>(user);
  st->prereqCalls++;
  // Nothing was sent on it yet: the request goes out on a fresh connection.
  if (st->prereqCalls == 1 && pooledConnectionEnded(*st)) {
    st->stop = TransferState::Stop::EndedWhileIdle;
    return CURL_PREREQFUNC_ABORT;
  }
  // libcurl resends a request by itself when a reused connection turns out dead;
  // a request that is not idempotent may already have reached the server.
  if (st->prereqCalls > 1 && !idempotentMethod(st->req->method)) {
    st->stop = TransferState::Stop::Resend;
    return CURL_PREREQFUNC_ABORT;
  }
  // The header time limit counts from this first moment; a repeated sending neither restarts it
  // nor calls onConnected again.
  if (!st->connected) {
    st->connected = true;
    st->connectedAt = Clock::now();
    if (st->req->onConnected) st->req->onConnected();
  }
  return CURL_PREREQFUNC_OK;
}

curl_socket_t onOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* addr) {
  auto* socks = static_cast<SocketSet*>(user);
  // SOCK_CLOEXEC keeps child processes from inheriting the connection and holding it open.
  curl_socket_t fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  if (fd != CURL_SOCKET_BAD) {
    socks->open.push_back(fd);
    if (purpose == CURLSOCKTYPE_IPCXN) socks->opened.push_back(fd);
  }
  return fd;
}

int onCloseSocket(void* user, curl_socket_t fd) {
  auto* socks = static_cast<SocketSet*>(user);
  // This callback replaces libcurl's own close, so it must close the descriptor itself. The number
  // is forgotten first, because the system may give it out again as soon as it is closed.
  std::erase(socks->open, fd);
  std::erase(socks->opened, fd);
  return ::close(fd);
}

// Whether a socket that this transfer opened has completed its TCP connect.
bool tcpConnected(const SocketSet& socks) {
  for (curl_socket_t fd : socks.opened) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0) return true;
  }
  return false;
}

// A read of 0 bytes at the end of the file tells libcurl that the body is complete.
size_t onReadFile(char* buf, size_t size, size_t n, void* user) {
  auto* st = static_cast<TransferState*>(user);
  ssize_t r = ::read(st->bodyFd, buf, size * n);
  if (r < 0) return CURL_READFUNC_ABORT;
  return static_cast<size_t>(r);
}

// Lets libcurl rewind the body when it has to send a request again; without it such a resend would
// fail.
int onSeekFile(void* user, curl_off_t offset, int origin) {
  auto* st = static_cast<TransferState*>(user);
  return ::lseek(st->bodyFd, offset, origin) < 0 ? CURL_SEEKFUNC_FAIL : CURL_SEEKFUNC_OK;
}

// Builds the errors that transportError recognises: ErrTransport as identity and a TransportError
// as detail. The optional cause keeps a cancellation or an expired deadline recognisable
// underneath.
Error transportFailure(const std::string& what, FailKind kind, Phase phase, bool connected, int code, int osErrno,
                       std::optional<Error> cause = std::nullopt) {
  auto d = std::make_shared<TransportError>();
  d->kind = kind;
  d->phase = phase;
  d->connected = connected;
  d->curlCode = code;
  d->osErrno = osErrno;
  Error e(what, ErrTransport);
  e.withDetail(d);
  if (cause) e.withCause(*cause);
  return e;
}

// How long the second look-up of a name that did not resolve may take.
constexpr milliseconds kDnsRecheckLimit{2000};

// libcurl reports every failed look-up alike. Asking the system resolver again
// tells a name that does not exist from a resolver that could not answer now
// (EAI_AGAIN), or that answers by now: only those two are worth another try.
// A look-up that does not end within the limit counts as not answering.
bool dnsFailureTemporary(const std::string& host, long ipresolve) {
  if (host.empty()) return false;
  // The thread is detached and may outlive this call when the limit passes, so it holds the
  // promise by shared_ptr and its other inputs as copies; nothing in it refers to this stack
  // frame.
  auto result = std::make_shared<std::promise<int>>();
  std::future<int> answer = result->get_future();
  std::thread([host, ipresolve, result] {
    addrinfo hints{};
    // Asks for the same address family as the failed transfer, since a name may exist in one
    // family only.
    hints.ai_family = ipresolve == CURL_IPRESOLVE_V4 ? AF_INET : ipresolve == CURL_IPRESOLVE_V6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (found) ::freeaddrinfo(found);
    result->set_value(rc);
  }).detach();
  if (answer.wait_for(clock::scaled(kDnsRecheckLimit)) != std::future_status::ready) return true;
  int rc = answer.get();
  return rc == 0 || rc == EAI_AGAIN;
}

// The outcome of one transfer call. A body that breaks off after the headers leaves `err` unset
// and is reported in st.resp.bodyError.
struct Attempt {
  std::optional<Error> err;  // set when no answer arrived
  bool connected = false;
  bool beforeTcp = false;  // failed before any TCP connection existed (another address family may do)
  TransferState st;
  // The absolute address libcurl worked out from Location, which may itself be relative.
  std::string redirectURL;
};

// At least 1, because libcurl reads a timeout of 0 as "no limit": a moment already past would
// otherwise wait without end.
long toMs(Clock::duration d) { return static_cast<long>(std::max<long long>(1, std::chrono::duration_cast<milliseconds>(d).count())); }

// Runs one request on one slot: sets the options, drives the multi handle while watching the time
// limits, returns the slot, then classifies the result. It calls itself at most once, with `fresh`
// set, when the pooled connection proved to be ended.
Attempt transfer(Transport& tr, const Context& ctx, const Request& req, const Url& url, const RedirectPolicy& redirects,
                 std::optional<Clock::time_point> deadline, long ipresolve, bool fresh = false) {
  Attempt a;
  TransferState& st = a.st;
  st.req = &req;
  st.redirects = redirects;
  const TransportOptions& o = tr.opts;
  const std::string what = format("%s %q", req.method, req.url);

  Slot slot = tr.acquire();
  if (!slot.multi || !slot.easy) {
    destroySlot(slot);
    a.err = transportFailure(what + ": cannot create a transfer", FailKind::Other, Phase::Request, false, 0, 0);
    return a;
  }
  CURL* h = slot.easy;
  // Clears the previous request's options, among them pointers to a TransferState that no longer
  // exists, while the connections in the multi handle stay open.
  curl_easy_reset(h);
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Client::send follows redirects itself, so that scheme, user information and credentials are
  // checked at each hop.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this the proxy's answer to CONNECT would reach onHeaderLine and its 200 would be taken
  // for the server's status.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (o.http11Only) curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  if (o.tls12Floor) curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!o.trust.onlyPem.empty()) {
    curl_blob blob{const_cast<char*>(tr.pem.data()), tr.pem.size(), CURL_BLOB_COPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    // The compiled-in CA folder would otherwise be trusted besides the blob.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
  } else if (!o.trust.systemBundle.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, o.trust.systemBundle.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  std::string proxy = o.proxy ? o.proxy(url) : std::string();
  // The option gets a string even when no proxy was chosen; a null pointer would let libcurl take
  // one from the environment.
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_IPRESOLVE, ipresolve);
  if (o.keepAliveSeconds > 0) {
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.keepAliveSeconds));
    curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.keepAliveSeconds));
  }
  // A limit of 0 means no limit here and is kept as 0 rather than scaled.
  milliseconds connectLimit = o.connectTimeout.count() > 0 ? clock::scaled(o.connectTimeout) : milliseconds(0);
  milliseconds tlsLimit = o.tlsHandshakeTimeout.count() > 0 ? clock::scaled(o.tlsHandshakeTimeout) : milliseconds(0);
  if (connectLimit.count() > 0) {
    // A backstop for libcurl's own connect phase; the precise limits are watched below.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>((connectLimit + tlsLimit).count() + 1000));
  }
  SList resolve;
  for (const auto& r : o.resolve) resolve.add(r);
  if (resolve.p) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve.p);

  SList hdrs;
  bool hasAccept = false, hasContentType = false;
  for (const auto& [k, v] : req.headers) {
    if (utf8::equalFoldASCII(k, "Accept")) hasAccept = true;
    if (utf8::equalFoldASCII(k, "Content-Type")) hasContentType = true;
    // "Name;" is libcurl's way to send a field with an empty value; "Name:" would remove the field
    // instead.
    hdrs.add(v.empty() ? k + ";" : k + ": " + v);
  }
  // No header the caller did not ask for: libcurl's defaults would add these.
  if (!hasAccept) hdrs.add("Accept:");
  if (!hasContentType) hdrs.add("Content-Type:");
  hdrs.add("Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs.p);

  int fd = -1;
  // HEAD comes first, so a body set on such a request is not sent.
  if (req.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (!req.bodyFile.empty()) {
    fd = ::open(req.bodyFile.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      // The handle has not joined the multi handle yet, so the slot can go straight back to the
      // pool.
      tr.release(slot);
      a.err = transportFailure(what + ": cannot open the body file: " + std::strerror(e), FailKind::Other, Phase::Request,
                               false, 0, e);
      return a;
    }
    st.bodyFd = fd;
    // Seeking to the end gives the size to announce; the next line goes back to the start, from
    // where onReadFile reads.
    off_t size = ::lseek(fd, 0, SEEK_END);
    ::lseek(fd, 0, SEEK_SET);
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, onReadFile);
    curl_easy_setopt(h, CURLOPT_READDATA, &st);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeekFile);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &st);
    // UPLOAD makes the method PUT, so any other one is named explicitly. The same is done below
    // for POSTFIELDS, which implies POST.
    if (req.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.body) {
    // The explicit size lets the body hold NUL bytes. libcurl does not copy the data, so req.body
    // must not change until the transfer is over.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body->data());
    if (req.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "POST") {
    // A POST without a body still announces length 0; without these options libcurl would not know
    // that there is nothing to send.
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
  } else if (req.method != "GET") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  // Takes the bare span, such as 0-99; libcurl adds "bytes=" itself.
  if (!req.range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, req.range.c_str());

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &st);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &st);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
  curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, slot.socks);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
  curl_easy_setopt(h, CURLOPT_CLOSESOCKETDATA, slot.socks);
  // From here on `opened` means this transfer's sockets, on which pooledConnectionEnded and
  // tcpConnected rely.
  slot.socks->opened.clear();
  st.socks = slot.socks;
  if (fresh) curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);

  const auto start = Clock::now();
  // The extra second lets the loop below notice the deadline first and report it as its own stop
  // reason.
  if (deadline) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, toMs(*deadline - start) + 1000);  // backstop
  milliseconds headerLimit =
      req.responseHeaderTimeout.count() > 0 ? clock::scaled(req.responseHeaderTimeout) : milliseconds(0);
  // A handshake is also due when only the proxy is reached over TLS.
  const bool tls = url.scheme == "https" || proxy.starts_with("https:");

  CURLM* m = slot.multi;
  curl_multi_add_handle(m, h);
  CURLcode done = CURLE_OK;
  bool finished = false;
  std::optional<Clock::time_point> tcpAt;  // when a TCP connection of this transfer was first seen
  {
    // curl_multi_wakeup may be called from another thread, unlike the rest of the multi interface,
    // so cancelling only ends the wait and the loop then sees ctx.done(). The block ends the guard
    // before the slot goes back to the pool.
    CancelGuard guard(ctx, [m] { curl_multi_wakeup(m); });
    for (;;) {
      int running = 0;
      curl_multi_perform(m, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          done = msg->data.result;
          finished = true;
        }
      }
      // Tested before cancellation and time limits, so a transfer that has just finished keeps its
      // result even if the deadline passed in the same round.
      if (finished || running == 0) break;
      if (st.stop != TransferState::Stop::None) break;
      const auto now = Clock::now();
      if (ctx.done()) {
        st.stop = is(*ctx.err(), ErrDeadlineExceeded) ? TransferState::Stop::Deadline : TransferState::Stop::Canceled;
        break;
      }
      // Collects the earliest moment at which a limit must be checked, which bounds the wait at
      // the end of the round.
      std::optional<Clock::time_point> next = deadline;
      auto soonest = [&](Clock::time_point t) {
        if (!next || t < *next) next = t;
      };
      if (deadline && now >= *deadline) {
        st.stop = TransferState::Stop::TotalTimeout;
        break;
      }
      // One phase limit is watched at a time: TCP connect from the start, TLS from the moment TCP
      // was seen, then, once onPrereq has run, the wait for a first status line.
      if (!st.connected) {
        if (!tcpAt && tcpConnected(*slot.socks)) tcpAt = now;
        if (!tcpAt && connectLimit.count() > 0) {
          auto t = start + connectLimit;
          if (now >= t) {
            st.stop = TransferState::Stop::ConnectTimeout;
            break;
          }
          soonest(t);
        } else if (tcpAt && tls && tlsLimit.count() > 0) {
          auto t = *tcpAt + tlsLimit;
          if (now >= t) {
            st.stop = TransferState::Stop::TLSTimeout;
            break;
          }
          soonest(t);
        }
      } else if (headerLimit.count() > 0 && !st.headersDone && st.resp.status == 0) {
        auto t = st.connectedAt + headerLimit;
        if (now >= t) {
          st.stop = TransferState::Stop::HeaderTimeout;
          break;
        }
        soonest(t);
      }
      int waitMs = 1000;
      if (next) waitMs = static_cast<int>(std::clamp<long>(toMs(*next - now), 1, 1000));
      // Nothing wakes the loop when TCP completes, so tcpAt is only as exact as this wait; 50 ms
      // keeps the start of the TLS limit close to the truth.
      if (!st.connected) waitMs = std::min(waitMs, 50);  // the connect phase is watched closely
      curl_multi_poll(m, nullptr, 0, waitMs, nullptr);
    }
  }
  // Reached when nothing is running any more and yet no result message came.
  if (!finished && st.stop == TransferState::Stop::None) st.stop = TransferState::Stop::Canceled;
  long osErr = 0;
  curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr);
  char* redirect = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) a.redirectURL = redirect;
  char* effective = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective) st.resp.url = effective;
  // A connection can be made and fail within one curl_multi_perform, before the loop looked. This
  // last look has to come before the handle is removed, which may close the socket.
  if (!tcpAt && tcpConnected(*slot.socks)) tcpAt = Clock::now();
  const bool tcpSeen = tcpAt.has_value();
  curl_multi_remove_handle(m, h);
  // errbuf lives on this stack frame, while the handle goes back to the pool and would keep
  // pointing to it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  tr.release(slot);
  if (fd >= 0) ::close(fd);
  if (st.stop == TransferState::Stop::EndedWhileIdle) {
    // The slot and the body file were given back above, so the repeat starts from scratch with the
    // same deadline. `fresh` is then true, which rules out a third try.
    if (!ctx.done() && !fresh) return transfer(tr, ctx, req, url, redirects, deadline, ipresolve, true);
    if (ctx.done()) st.stop = is(*ctx.err(), ErrDeadlineExceeded) ? TransferState::Stop::Deadline : TransferState::Stop::Canceled;
  }

  a.connected = st.connected;
  using Stop = TransferState::Stop;
  const bool ok = finished && done == CURLE_OK && st.stop == Stop::None;
  // Going over the body limit still counts as an answer: the caller gets the bytes up to the limit
  // with bodyOverLimit set.
  if (ok || st.stop == Stop::OverLimit) {
    if (st.headersDone) return a;
    a.err = transportFailure(what + ": no HTTP answer", FailKind::EndOfStream, Phase::Request, st.connected, 0, 0);
    return a;
  }

  // Build the failure.
  FailKind kind = FailKind::Other;
  // Derived from how far the transfer got: onPrereq ran, only TCP was up, or neither.
  Phase phase = st.connected ? Phase::Request : (tcpSeen ? Phase::TLS : Phase::Connect);
  std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(done));
  std::optional<Error> cause;
  switch (st.stop) {
    case Stop::Canceled:
      kind = FailKind::Canceled;
      detail = "context canceled";
      cause = ctx.err().value_or(Error(ErrCanceled));
      break;
    case Stop::Deadline:
      kind = FailKind::Timeout;
      detail = "context deadline exceeded";
      cause = Error(ErrDeadlineExceeded);
      break;
    case Stop::ConnectTimeout:
      kind = FailKind::Timeout;
      phase = Phase::Connect;
      detail = format("connect timed out after %d ms", connectLimit.count());
      break;
    case Stop::TLSTimeout:
      kind = FailKind::Timeout;
      phase = Phase::TLS;
      detail = "TLS handshake timeout";
      break;
    case Stop::HeaderTimeout:
      kind = FailKind::Timeout;
      detail = "timeout awaiting response headers";
      break;
    case Stop::TotalTimeout:
      kind = FailKind::Timeout;
      detail = "request time limit exceeded";
      break;
    case Stop::CallerHeaders:
    case Stop::CallerBody:
      kind = FailKind::Aborted;
      detail = "transfer stopped by the caller";
      break;
    case Stop::EndedWhileIdle:  // a fresh connection that looked ended: not sent again
    case Stop::Resend:
      kind = FailKind::EndOfStream;
      detail = "connection closed before an answer; a request that is not idempotent is not sent again";
      break;
    // OverLimit has already returned above and stands here only to complete the switch.
    case Stop::OverLimit:
    case Stop::None:
      switch (done) {
        case CURLE_OPERATION_TIMEDOUT:
          kind = FailKind::Timeout;
          break;
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
          kind = FailKind::Certificate;
          break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
          kind = FailKind::DNS;
          a.beforeTcp = true;
          break;
        case CURLE_COULDNT_CONNECT:
          kind = FailKind::Network;
          // A refusal after a TCP connection was seen is not marked, since another address family
          // is tried only when no connection existed.
          a.beforeTcp = !tcpSeen;
          break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
          kind = FailKind::Network;
          break;
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
          kind = FailKind::EndOfStream;
          break;
        case CURLE_SSL_CONNECT_ERROR: {
          // libcurl uses this one code for many handshake failures, so errno and the message text
          // tell them apart. The order counts: a reset is looked for first, so a message that also
          // mentions a certificate is still a network failure.
          std::string lower = utf8::toLowerASCII(detail);
          if (osErr == ECONNRESET || osErr == EPIPE || lower.find("reset by peer") != std::string::npos)
            kind = FailKind::Network;
          else if (lower.find("unexpected eof") != std::string::npos || lower.find("syscall") != std::string::npos)
            kind = FailKind::EndOfStream;
          else if (lower.find("certificate") != std::string::npos)
            kind = FailKind::Certificate;
          else
            kind = FailKind::TLS;
          break;
        }
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_NOTFOUND:
          kind = FailKind::TLS;
          break;
        default:
          kind = FailKind::Other;
          break;
      }
      break;
  }
  if (st.stop == Stop::ConnectTimeout) a.beforeTcp = true;
  // Covers a timeout raised by libcurl itself before TCP was up. Our own total time limit is left
  // out, as no time remains for another family.
  if (kind == FailKind::Timeout && st.stop == Stop::None && !tcpSeen && !st.connected) a.beforeTcp = true;
  Error err = transportFailure(what + ": " + detail, kind, phase, st.connected, static_cast<int>(done),
                               static_cast<int>(osErr), cause);
  // The second look-up blocks, so a DNS failure can take up to kDnsRecheckLimit longer to report.
  if (kind == FailKind::DNS && st.stop == Stop::None) {
    std::string host = url.hostname();
    if (done == CURLE_COULDNT_RESOLVE_PROXY) {
      auto p = parseUrl(proxy.find("://") == std::string::npos ? "http://" + proxy : proxy);
      host = p ? p->hostname() : std::string();
    }
    // The detail was created by transportFailure just above and nobody else holds it yet, so
    // writing through the const pointer changes no one else's error.
    const_cast<TransportError*>(transportError(err))->dnsTemporary = dnsFailureTemporary(host, ipresolve);
  }
  if (st.headersDone && !st.followHop) {
    // The answer arrived; only its body failed.
    st.resp.bodyError = err;
    return a;
  }
  a.err = err;
  return a;
}

// The character before the suffix must be a dot. For "example.com", "api.example.com" has one at
// index 15-11-1 = 3 and passes; "badexample.com" has a "d" at index 2 and does not. It works one
// way only: a parent domain is not accepted for its subdomain.
bool sameOrSubdomain(std::string_view dest, std::string_view initial) {
  std::string d = utf8::toLowerASCII(dest), i = utf8::toLowerASCII(initial);
  if (d == i) return true;
  return d.size() > i.size() && d.ends_with(i) && d[d.size() - i.size() - 1] == '.';
}

}  // namespace

// Validates the request, then sends it hop by hop until an answer is not to be followed. `req` is
// a copy that is rewritten between hops, so a change made for one redirect holds for all later
// ones.
Result<Response> Client::send(const Context& ctx, Request req) const {
  const std::string what = format("%s %q", req.method, req.url);
  if (!transport_) return fail(transportFailure(what + ": no transport", FailKind::Other, Phase::Request, false, 0, 0));
  if (!validToken(req.method)) return fail(Error(format("invalid method %q", req.method)));
  for (const auto& [k, v] : req.headers) {
    // A line break in a value would end the field early and start another one in the request.
    if (!validToken(k) || hasLineBreakOrNul(v)) return fail(Error(format("invalid header field %q", k)));
  }
  milliseconds limit = req.timeout.count() > 0 ? req.timeout : timeout_;
  std::optional<Clock::time_point> deadline;
  // Fixed once before the first hop, so redirects and the second address family share the same
  // time; an earlier deadline of the context wins.
  if (limit.count() > 0) deadline = Clock::now() + clock::scaled(limit);
  if (auto cd = ctx.deadline(); cd && (!deadline || *cd < *deadline)) deadline = *cd;

  const auto initialUrl = parseUrl(req.url);
  // Credentials are judged against the host first asked for, not against the hop before.
  const std::string initialHost = initialUrl ? initialUrl->hostname() : std::string();
  bool anyConnected = false;
  // With maxRedirects 3, hops 0 to 3 are sent, four requests in all; a redirect answering hop 3
  // fails, as 3+1 exceeds 3.
  for (int hop = 0;; ++hop) {
    TRY(Url url, parseUrl(req.url));
    if (url.scheme != "http" && url.scheme != "https")
      return fail(Error(format("%s: unsupported protocol scheme %q", what, url.scheme)));
    if (url.host.empty()) return fail(Error(format("%s: no host in request URL", what)));

    Attempt a;
    // Only a host name can have addresses of both families.
    if (transport_->opts.preferIPv4 && !parseIP(url.hostname())) {
      a = transfer(*transport_, ctx, req, url, redirects_, deadline, CURL_IPRESOLVE_V4);
      // IPv6 is tried only when the first pass had no TCP connection, so the request cannot have
      // reached a server already.
      if (a.err && a.beforeTcp && !a.connected && !ctx.done() && (!deadline || Clock::now() < *deadline)) {
        Attempt v6 = transfer(*transport_, ctx, req, url, redirects_, deadline, CURL_IPRESOLVE_V6);
        auto* d = v6.err ? transportError(*v6.err) : nullptr;
        // No address of the second family says nothing new: keep the first error.
        if (!(d && d->kind == FailKind::DNS && transportError(*a.err)->kind != FailKind::DNS)) a = std::move(v6);
      }
    } else {
      a = transfer(*transport_, ctx, req, url, redirects_, deadline, CURL_IPRESOLVE_WHATEVER);
    }
    anyConnected = anyConnected || a.connected;
    if (a.err) {
      // An earlier hop or pass did reach a server, so the error must not claim that no connection
      // was made.
      if (anyConnected && !a.connected) {
        auto* d = const_cast<TransportError*>(transportError(*a.err));
        if (d) d->connected = true;
      }
      return fail(*a.err);
    }
    Response resp = std::move(a.st.resp);
    if (!a.st.followHop) return resp;

    // Follow the redirect.
    if (hop + 1 > redirects_.maxRedirects)
      return fail(transportFailure(format("%s: stopped after %d redirects", what, redirects_.maxRedirects),
                                   FailKind::Redirect, Phase::Request, true, 0, 0));
    // Checked here before anything is sent to the new address: it must parse, use an allowed
    // scheme and, where the policy says so, carry no user information.
    std::string next = a.redirectURL;
    auto nu = parseUrl(next);
    if (next.empty() || !nu)
      return fail(transportFailure(what + ": invalid redirect address", FailKind::Redirect, Phase::Request, true, 0, 0));
    if ((redirects_.httpsOnly && nu->scheme != "https") || (nu->scheme != "https" && nu->scheme != "http"))
      return fail(transportFailure(what + ": redirect to a refused scheme", FailKind::Redirect, Phase::Request, true, 0, 0));
    if (redirects_.refuseUserInfo && nu->hasUser)
      return fail(transportFailure(what + ": redirect carrying user information", FailKind::Redirect, Phase::Request, true,
                                   0, 0));
    const int status = resp.status;
    if (status == 301 || status == 302 || status == 303) {
      // These three statuses turn other methods into GET and drop the body, with the Content-Type
      // that described it. 307 and 308 skip this, so method and body are sent again as they were.
      if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
      if (req.body || !req.bodyFile.empty()) {
        req.body.reset();
        req.bodyFile.clear();
        std::erase_if(req.headers, [](const auto& h) { return utf8::equalFoldASCII(h.first, "Content-Type"); });
      }
    }
    // Keeps credentials from going to a foreign host. Once removed they stay removed, even if a
    // later hop leads back to the first host.
    if (!sameOrSubdomain(nu->hostname(), initialHost)) {
      std::erase_if(req.headers, [](const auto& h) {
        return utf8::equalFoldASCII(h.first, "Authorization") || utf8::equalFoldASCII(h.first, "Cookie");
      });
    }
    req.url = next;
  }
}

}  // namespace tavio::http
