// Fixtures of the media-tools and speech tests: ZIP archives written with
// libarchive at test time, a raw HTTP server on loopback whose answers are
// scripted byte for byte (ranges, cut bodies, stalls), executable stand-in
// scripts, and a poll helper.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tavio::speechtest {

namespace fs = std::filesystem;

struct ZipEntry {
  std::string name;
  std::string data;
  enum class Kind { File, Dir, Symlink } kind = Kind::File;
  std::string linkTarget;
  int mode = 0755;
};
// Writes a ZIP (stored, no compression) holding the entries in order.
void makeZip(const fs::path& path, const std::vector<ZipEntry>& entries);

// A shell script that answers "-version" (and anything else) with exit 0.
std::string toolScript(const std::string& name);
// Writes an executable file.
void writeExecutable(const fs::path& p, const std::string& text);

// The speech recogniser the build installs beside the program.
fs::path installedRecognizer();
// The word every segment reads as with the test model.
inline constexpr const char* kTestModelWord = "你好";
// Writes the tiny model of the SenseVoice interface and its token list
// (tests/support/sensevoice_test_model.py, run by Debian's python3 with
// python3-onnx) as model.int8.onnx and tokens.txt into dir.
void makeTestModel(const fs::path& dir);
// espeak-ng speech of text as 16 kHz mono 16-bit PCM WAV, trimmed of its
// silence at both ends; returns its length in seconds.
double speak(const fs::path& wav, const std::string& text);
// A sound track of `seconds` with a short phrase spoken (speak) at each of
// starts, the phrases taking turns from a few; 16 kHz mono PCM WAV, or AAC
// with a small picture when out ends in ".mp4". Returns each phrase's
// [start, end] in seconds.
std::vector<std::pair<double, double>> spokenTrack(const fs::path& out, double seconds,
                                                   const std::vector<double>& starts);
// The live processes of the speech recogniser whose working folder is dir.
std::vector<pid_t> recognisersIn(const fs::path& dir);
// The length of a media file in seconds (ffprobe).
double mediaSeconds(const fs::path& file);

// Polls until pred holds or the limit (times the suite's factor) passes; returns pred().
bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

// One plain HTTP/1.1 request as the raw server read it.
struct RawRequest {
  std::string method, target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string header(const std::string& lowerName) const;
};

// What the raw server writes: the head as given (status line and headers
// without the blank line; "Connection: close" is added), then the body,
// optionally cut after `cutAfter` bytes or stalled there until the server
// stops. The connection is closed after each answer.
struct RawAnswer {
  std::string head;
  std::string body;
  size_t cutAfter = std::string::npos;
  bool stall = false;  // after cutAfter bytes, keep the connection open and silent
};
// A status line and headers with Content-Length of body (unless withLength is false).
RawAnswer answer(int status, std::string body, std::vector<std::string> headers = {}, bool withLength = true);
// A 206 answer of body[first..] with the matching Content-Range of total.
RawAnswer partial(const std::string& whole, long long first, long long last);
// The rest of `whole` for a "Range: bytes=N-" request, all of it (200) otherwise.
RawAnswer serveRange(const std::string& whole, const RawRequest& r);

class RawServer {
 public:
  using Handler = std::function<RawAnswer(const RawRequest&, int index)>;
  explicit RawServer(Handler h);
  ~RawServer();
  int port() const { return port_; }
  std::string url(const std::string& path) const;
  std::vector<RawRequest> seen() const;
  int count() const;

 private:
  void serve(int fd);
  void closeConn(int fd);
  Handler handler_;
  int lfd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::vector<std::thread> workers_;
  mutable std::mutex mu_;
  std::vector<RawRequest> seen_;
  std::vector<int> open_;
};

}  // namespace tavio::speechtest
