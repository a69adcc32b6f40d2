// A plain HTTP/1.0 GET on 127.0.0.1 with one deadline for the whole exchange:
// the demo server's health check needs nothing more, and runs before any other
// part of the program exists.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "core/utf8.h"
#include "runtime/health.h"

namespace tavio::runtime {

namespace {

using Clock = std::chrono::steady_clock;

// Owns one descriptor and closes it on destruction, so the many early returns of loopbackGet
// cannot leak it. A negative fd from a failed socket call is not closed.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits for events on fd until the deadline; false on time-out or error.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // Worked out anew on each pass, so a poll interrupted by a signal resumes with the time that
    // is left. The cast drops fractions: 0.6 ms becomes 0 and counts as a time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    // An error or hang-up also makes poll return 1, so the caller still has to learn the outcome
    // from SO_ERROR, send or recv.
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

struct Head {
  int status = 0;
  long long contentLength = -1;  // -1: the body runs to the end of the stream
  std::size_t bodyOffset = 0;
};

// The status line and headers, once they are complete; false when they are
// not complete yet or do not parse (bad is set then).
bool parseHead(std::string_view raw, Head& h, bool& bad) {
  bad = false;
  auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string_view::npos) return false;
  // The header block is complete from here on, so each early return is a final refusal. Before
  // this point h is untouched and the caller may try again with more bytes.
  bad = true;
  std::string_view head = raw.substr(0, headEnd);
  h.bodyOffset = headEnd + 4;

  auto lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  // In "HTTP/1.0 200 OK" index 8 is the space and indexes 9 to 11 hold the code, hence at least 12
  // characters.
  if (!statusLine.starts_with("HTTP/1.") || statusLine.size() < 12 || statusLine[8] != ' ') return false;
  auto [p, ec] = std::from_chars(statusLine.data() + 9, statusLine.data() + 12, h.status);
  if (ec != std::errc() || p != statusLine.data() + 12) return false;

  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    auto e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = utf8::trimSpace(line.substr(colon + 1));
    if (utf8::equalFoldASCII(name, "transfer-encoding")) return false;  // not for HTTP/1.0
    if (utf8::equalFoldASCII(name, "content-length")) {
      long long n = -1;
      auto [q, ec2] = std::from_chars(value.data(), value.data() + value.size(), n);
      // The number must fill the whole value, so "12abc" is refused, as are an empty value, a
      // negative one and one too large for long long.
      if (ec2 != std::errc() || q != value.data() + value.size() || n < 0) return false;
      h.contentLength = n;
    }
  }
  bad = false;
  return true;
}

}  // namespace

// Connects, sends and receives on a non-blocking socket, with each wait drawing on the same
// deadline. Any HTTP status counts as success, so the caller must check out.status; out is written
// only when the result is true.
bool loopbackGet(int port, const std::string& target, std::chrono::milliseconds timeout, std::size_t maxBody,
                 LoopbackAnswer& out) {
  const auto deadline = Clock::now() + timeout;
  Socket sock(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) return false;

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(sock.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return false;
    if (!waitFor(sock.fd(), POLLOUT, deadline)) return false;
    // Writability only says that the connection attempt has ended; SO_ERROR tells whether it
    // worked.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(sock.fd(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0) return false;
  }

  const std::string host = "127.0.0.1:" + std::to_string(port);
  const std::string request = "GET " + target + " HTTP/1.0\r\nHost: " + host +
                              "\r\nAccept: application/json\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send may take only part of the request, so sent marks where to go on. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of SIGPIPE.
    ssize_t n = ::send(sock.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(sock.fd(), POLLOUT, deadline)) continue;
    return false;
  }

  // Headers of a health answer are small; allow them a fixed room beside the body.
  const std::size_t maxRaw = maxBody + 16 * 1024;
  std::string raw;
  Head head;
  bool haveHead = false;
  char buf[8192];
  while (true) {
    ssize_t n = ::recv(sock.fd(), buf, sizeof buf, 0);
    if (n > 0) {
      raw.append(buf, static_cast<std::size_t>(n));
      if (raw.size() > maxRaw) return false;
      bool bad = false;
      if (!haveHead) haveHead = parseHead(raw, head, bad);
      if (bad) return false;
      // With a known length the loop ends once the body is in, without waiting for the peer to
      // close. The subtraction cannot wrap, because bodyOffset lies within raw.
      if (haveHead && head.contentLength >= 0 &&
          raw.size() - head.bodyOffset >= static_cast<std::size_t>(head.contentLength))
        break;
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(sock.fd(), POLLIN, deadline)) continue;
    return false;
  }
  if (!haveHead) return false;
  std::string_view body = std::string_view(raw).substr(head.bodyOffset);
  if (head.contentLength >= 0) {
    if (body.size() < static_cast<std::size_t>(head.contentLength)) return false;  // cut short
    body = body.substr(0, static_cast<std::size_t>(head.contentLength));
  }
  // The limit on raw includes 16 KiB for headers, so a body behind short headers can pass it and
  // still be larger than maxBody.
  if (body.size() > maxBody) return false;
  out.status = head.status;
  out.body = std::string(body);
  return true;
}

}  // namespace tavio::runtime
