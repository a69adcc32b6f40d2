#include "speech_support.h"

#include <archive.h>
#include <archive_entry.h>
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "test_env.h"
#include "test_limits.h"

namespace tavio::speechtest {

// A failed ASSERT returns from this function but not from the calling test, so a caller that must
// stop has to check for a fatal failure.
void makeZip(const fs::path& path, const std::vector<ZipEntry>& entries) {
  struct archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  // Entries are stored uncompressed, so their bytes appear in the archive as given.
  archive_write_set_options(a, "zip:compression=store");
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK) << archive_error_string(a);
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    if (e.kind == ZipEntry::Kind::Dir) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else if (e.kind == ZipEntry::Kind::Symlink) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.linkTarget.c_str());
      archive_entry_set_perm(entry, 0777);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      // The size belongs to the entry's header, so it is set before the header is written.
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
    }
    archive_write_header(a, entry);
    if (e.kind == ZipEntry::Kind::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing writes the zip's central directory, without which the archive is incomplete.
  archive_write_close(a);
  archive_write_free(a);
}

// The script ignores its arguments and succeeds. The name goes between double quotes as it is, so
// it should be free of characters the shell would act on.
std::string toolScript(const std::string& name) {
  return "#!/bin/sh\necho \"" + name + " version stand-in\"\nexit 0\n";
}

void writeExecutable(const fs::path& p, const std::string& text) {
  test::writeFile(p, text);
  ::chmod(p.c_str(), 0755);
}

// Gives the path without testing that the program is there. TAVIO_DIST_DIR replaces the dist
// folder of the source tree when set.
fs::path installedRecognizer() {
  const char* dist = std::getenv("TAVIO_DIST_DIR");
  return fs::path(dist ? dist : (test::sourceDir() / "dist").string()) / "bin" / "tools" / "sherpa" /
         "sherpa-onnx-vad-with-offline-asr";
}

namespace {
std::string shellQuoted(const fs::path& p) {
  std::string out = "'";
  // Inside single quotes the shell takes everything literally except the quote itself, which is
  // written by closing, adding an escaped quote and opening again: it's becomes 'it'\''s'.
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}
}  // namespace

void makeTestModel(const fs::path& dir) {
  fs::create_directories(dir);
  fs::path script = test::sourceDir() / "tests" / "support" / "sensevoice_test_model.py";
  ASSERT_EQ(test::shell("/usr/bin/python3 " + shellQuoted(script) + " " + shellQuoted(dir) + " " + kTestModelWord), 0)
      << "the test model could not be made (python3-onnx missing? run scripts/setup)";
}

double mediaSeconds(const fs::path& file) {
  fs::path out = file.string() + ".seconds";
  // ffprobe prints the bare number into a file beside the media file, which is left there. A
  // failing ffprobe gives -1, while text that is not a number gives 0.
  if (test::shell("ffprobe -v error -show_entries format=duration -of csv=p=0 " + shellQuoted(file) + " > " + shellQuoted(out)) != 0)
    return -1;
  return std::atof(test::readFile(out).c_str());
}

double speak(const fs::path& wav, const std::string& text) {
  test::requireTool("espeak-ng");
  fs::path raw = wav.string() + ".espeak.wav";
  // This setting trims silence at the start only. The filter chain below therefore trims,
  // reverses, trims the former end and reverses back, so the returned length is that of the speech
  // itself.
  const std::string trim = "silenceremove=start_periods=1:start_threshold=-45dB";
  if (test::shell("espeak-ng -v en -s 150 -w " + shellQuoted(raw) + " " + shellQuoted(text)) != 0 ||
      test::shell("ffmpeg -v error -y -i " + shellQuoted(raw) + " -ac 1 -ar 16000 -af " + trim + ",areverse," + trim +
                  ",areverse -c:a pcm_s16le " + shellQuoted(wav)) != 0) {
    ADD_FAILURE() << "espeak-ng or ffmpeg could not make speech of \"" << text << "\"";
    return -1;
  }
  fs::remove(raw);
  return mediaSeconds(wav);
}

std::vector<std::pair<double, double>> spokenTrack(const fs::path& out, double seconds,
                                                   const std::vector<double>& starts) {
  static const char* words[] = {"hello there my friend", "good morning to you", "see you tomorrow"};
  std::vector<std::pair<double, double>> spans;
  std::string inputs, filter, mix;
  for (size_t i = 0; i < starts.size(); ++i) {
    // Three phrases serve any number of starts, and their files stay in the output's folder, so a
    // later track in the same folder reuses them without speaking again.
    fs::path phrase = out.parent_path() / ("phrase-" + std::to_string(i % 3) + ".wav");
    double len = fs::exists(phrase) ? mediaSeconds(phrase) : speak(phrase, words[i % 3]);
    spans.push_back({starts[i], starts[i] + len});
    inputs += " -i " + shellQuoted(phrase);
    // Start 2.5 for the second phrase gives "[1]adelay=2500[p1];", since adelay counts in
    // milliseconds.
    filter += "[" + std::to_string(i) + "]adelay=" + std::to_string(std::lround(starts[i] * 1000)) + "[p" +
              std::to_string(i) + "];";
    mix += "[p" + std::to_string(i) + "]";
  }
  // normalize=0 keeps each phrase at its own level however many are mixed. apad adds silence
  // without end, so atrim is what gives the track its length. At least one start is needed for the
  // mix to have an input.
  filter += mix + "amix=inputs=" + std::to_string(starts.size()) + ":normalize=0,apad,atrim=duration=" +
            std::to_string(seconds) + "[a]";
  const bool video = out.extension() == ".mp4";
  std::string picture = video ? " -f lavfi -i color=c=gray:s=32x32:r=1:d=" + std::to_string(seconds) : "";
  // The picture is added after the audio inputs, so its index equals their number: with two starts
  // the phrases are 0 and 1 and the picture is 2.
  std::string maps = video ? " -map " + std::to_string(starts.size()) + ":v -c:v libx264 -pix_fmt yuv420p -c:a aac"
                           : " -c:a pcm_s16le";
  EXPECT_EQ(test::shell("ffmpeg -v error -y" + inputs + picture + " -filter_complex '" + filter + "' -map '[a]'" + maps +
                        " -ac 1 -ar 16000 " + shellQuoted(out)),
            0);
  // The spans are starts plus measured lengths, not clipped to the track, so a phrase that runs
  // past the end is reported longer than it is heard.
  return spans;
}

std::vector<pid_t> recognisersIn(const fs::path& dir) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    // Names that are not numbers turn into 0 and are skipped, which leaves the process folders.
    pid_t pid = std::atoi(e.path().filename().c_str());
    if (pid <= 0) continue;
    std::string cmd = test::readFile(e.path() / "cmdline");
    std::string stat = test::readFile(e.path() / "stat");
    // The state letter follows the command name, which stands in parentheses and may contain some
    // itself, so the last ") " is searched. In "42 (node) Z 1" the letter is two places after that
    // bracket. Zombies are skipped because they have already ended.
    auto state = stat.rfind(") ");
    if (state != std::string::npos && stat.size() > state + 2 && stat[state + 2] == 'Z') continue;
    std::error_code lec;
    // The kernel reports the working folder as an absolute path with links resolved, so dir must
    // be given in that form. A process that ends during the scan yields an empty path and drops
    // out.
    if (cmd.find("recognizer.cjs") != std::string::npos && fs::read_symlink(e.path() / "cwd", lec) == dir)
      out.push_back(pid);
  }
  return out;
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  return test::waitUntil(pred, limit);
}

// The name must already be lower case, as serve stores it. A missing header and an empty one both
// give an empty text.
std::string RawRequest::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

RawAnswer answer(int status, std::string body, std::vector<std::string> headers, bool withLength) {
  RawAnswer a;
  a.head = "HTTP/1.1 " + std::to_string(status) + " X";
  for (const auto& h : headers) a.head += "\r\n" + h;
  // The length is taken from the whole body, before serve applies cutAfter, so a cut answer
  // announces more than it sends. The head stays without its closing blank line, which serve adds.
  if (withLength) a.head += "\r\nContent-Length: " + std::to_string(body.size());
  a.body = std::move(body);
  return a;
}

// Both ends are included: bytes 2 to 5 of a 10-byte text give four bytes and "bytes 2-5/10". A
// start beyond the text makes substr throw.
RawAnswer partial(const std::string& whole, long long first, long long last) {
  return answer(206, whole.substr(first, last - first + 1),
                {"Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                 std::to_string(whole.size())});
}

RawAnswer serveRange(const std::string& whole, const RawRequest& r) {
  std::string range = r.header("range");
  if (range.empty()) return answer(200, whole);
  // Skips the six characters of "bytes=" and reads the start; the answer runs to the end of the
  // text whatever end was asked for.
  return partial(whole, std::atoll(range.c_str() + 6), static_cast<long long>(whole.size()) - 1);
}

RawServer::RawServer(Handler h) : handler_(std::move(h)) {
  lfd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The zeroed address leaves the port at 0, so the kernel picks a free one, which getsockname
  // reads back. Listening starts before the constructor returns, so a client may connect at once.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(lfd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(lfd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  accept_ = std::thread([this] {
    while (!stop_) {
      pollfd p{lfd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop_ when no client comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lk(mu_);
      open_.push_back(fd);
      workers_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// The accept thread is joined first, so no worker or socket can be added afterwards. The workers
// are joined without the mutex, because each needs it in closeConn to finish.
RawServer::~RawServer() {
  stop_ = true;
  accept_.join();
  {
    std::lock_guard lk(mu_);
    // Shutting down wakes a worker blocked in recv or send but leaves the descriptor open, so its
    // number cannot be reused before the worker closes it.
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& w : workers_) w.join();
  ::close(lfd_);
}

std::string RawServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RawRequest> RawServer::seen() const {
  std::lock_guard lk(mu_);
  return seen_;
}

int RawServer::count() const {
  std::lock_guard lk(mu_);
  return static_cast<int>(seen_.size());
}

void RawServer::serve(int fd) {
  std::string in;
  char buf[4096];
  // A request may arrive in several pieces, so reading goes on to the blank line that ends the
  // headers. A request body is not read.
  while (in.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      closeConn(fd);
      return;
    }
    in.append(buf, static_cast<size_t>(n));
  }
  RawRequest req;
  std::string head = in.substr(0, in.find("\r\n\r\n"));
  size_t eol = head.find("\r\n");
  std::string line = head.substr(0, eol);
  req.method = line.substr(0, line.find(' '));
  // The target lies between the first and the last space: "GET /a.zip HTTP/1.1" has them at 3 and
  // 10, which gives six characters, "/a.zip".
  req.target = line.substr(line.find(' ') + 1, line.rfind(' ') - line.find(' ') - 1);
  size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string h = head.substr(pos, e - pos);
    auto colon = h.find(':');
    if (colon != std::string::npos) {
      std::string k = h.substr(0, colon);
      for (auto& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t v = colon + 1;
      while (v < h.size() && h[v] == ' ') ++v;
      // A header sent twice keeps its last value, since the names share one lower-case key.
      req.headers[k] = h.substr(v);
    }
    pos = e + 2;
  }
  int index;
  {
    std::lock_guard lk(mu_);
    // The index counts requests from 0 in the order they are recorded, and the record is made
    // before the handler runs, so seen() already includes the request being answered.
    index = static_cast<int>(seen_.size());
    seen_.push_back(req);
  }
  // Called without the mutex, so a handler may use seen() or count(). Several connections can be
  // in it at the same time.
  RawAnswer a = handler_(req, index);
  std::string out = a.head + "\r\nConnection: close\r\n\r\n" + a.body.substr(0, std::min(a.cutAfter, a.body.size()));
  size_t off = 0;
  while (off < out.size()) {
    // send may take part of the data, hence the loop. MSG_NOSIGNAL turns a client that has gone
    // away into an error instead of a signal that would end the test program.
    ssize_t n = ::send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  while (a.stall && !stop_) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ::shutdown(fd, SHUT_WR);
  // A stalled answer gets here only once the server is stopping, so until then its client waits
  // for the rest.
  closeConn(fd);
}

void RawServer::closeConn(int fd) {
  // Removing and closing under one lock keeps the destructor from shutting down a descriptor
  // number that has been closed and given to something else.
  std::lock_guard lk(mu_);
  std::erase(open_, fd);
  ::close(fd);
}

}  // namespace tavio::speechtest
