/*
 * Launches the demo server as a child process and speaks to it over loopback HTTP, turning each
 * reply into an Answer whose envelope is checked through gtest. start() must succeed before a
 * request is made, because client() connects to the port that start() read from the child's port
 * file. Strict then checks single JSON objects taken from those replies. The rest makes test
 * material with ffmpeg and openssl, and Tricklers holds slow connections open from a background
 * thread that shares only atomics with its owner while it runs.
 */
#include "server_fixture.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "test_env.h"
#include "test_limits.h"

namespace tavio::test {

namespace {

std::string serverProgram() {
  const char* p = std::getenv("TAVIO_SERVER_BIN");
  return p ? p : "";
}

// Answers 0 until the file ends in a newline, so a half-written number is not taken for a port:
// "418" gives 0, "41873\n" gives 41873. Callers treat 0 as "ask again".
int readPort(const fs::path& f) {
  auto text = files::readFile(f, 64);
  if (!text || text->empty() || text->back() != '\n') return 0;  // not written whole yet
  return std::atoi(text->c_str());
}

}  // namespace

DemoServer::DemoServer(fs::path dir, std::map<std::string, std::string> env)
    : dir_(dir.empty() ? tempDir("demo-server") : std::move(dir)) {
  // Filled in the body because the paths need dir_ settled first. Port 0 in the address lets the
  // kernel pick a free port, which is why the real one has to come back through the port file.
  env_ = {{"TAVIO_ENV", "demo"},
          {"TAVIO_ADDR", "127.0.0.1:0"},
          {"TAVIO_PORT_FILE", (dir_ / "port").string()},
          {"TAVIO_DB_PATH", (dir_ / "data" / "tavio-demo.db").string()},
          {"TAVIO_DEV_UPLOAD_DIR", (dir_ / "uploads").string()},
          {"TAVIO_DOWNLOADS_DIR", (dir_ / "downloads").string()},
          {"TAVIO_DEMO_POLLS", "1"}};
  // Applied last so that a caller's entry wins over a default of the same name.
  for (auto& [k, v] : env) env_[k] = v;
}

DemoServer::~DemoServer() {
  if (running()) stop();
}

// child_ stays set after the program ends, so a stopped server is told from a live one by
// exited(), not by child_ alone.
bool DemoServer::running() const { return child_ && !child_->exited(); }

double DemoServer::cpuSeconds() const {
  if (!child_) return 0;
  auto stat = files::readFile("/proc/" + std::to_string(child_->pid()) + "/stat", 4096);
  // An unreadable stat file counts as no time used, so a caller comparing two readings should take
  // them while the program lives.
  if (!stat) return 0;
  // Past the name in parentheses: state is field 3, utime and stime 14 and 15.
  std::istringstream in(stat->substr(stat->rfind(')') + 2));
  std::string field;
  double ticks = 0;
  // The first word read is field 3, so the counter starts there and only fields 14 and 15 are
  // summed. With 150 and 50 ticks at 100 ticks a second the result is 2.0.
  for (int i = 3; i <= 15 && in >> field; ++i)
    if (i >= 14) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void DemoServer::start() {
  ASSERT_FALSE(serverProgram().empty()) << "TAVIO_SERVER_BIN is not set";
  std::error_code ec;
  // Port files of an earlier run in the same folder must go before the spawn, or the loop below
  // would read the old port and return before the new process listens.
  fs::remove(dir_ / "port", ec);
  fs::remove(dir_ / "tls-port", ec);
  proc::Options opt;
  opt.program = serverProgram();
  std::vector<std::string> set;
  for (auto& [k, v] : env_) set.push_back(k + "=" + v);
  // The listed variables are dropped from the inherited environment first and env_ is laid over
  // the rest, so the developer's shell cannot leak them in while a test can still set them through
  // env().
  opt.env = proc::withEnv(proc::withoutEnv(proc::currentEnvironment(),
                                           {"TAVIO_JWT_SECRET", "TAVIO_DEV_SMS_CODE", "TAVIO_HEALTH_KEY",
                                            "TAVIO_AI_PROVIDER", "TAVIO_PUBLIC_BASE_URL", "TAVIO_TLS_ADDR"}),
                          set);
  // Appending keeps the output of earlier runs, so log() after a restart in the same folder shows
  // them too.
  opt.stdoutTo = proc::Sink::appendTo((dir_ / "server.stdout.log").string());
  opt.stderrTo = proc::Sink::appendTo((dir_ / "server.stderr.log").string());
  auto child = proc::spawn(Context::background(), opt);
  ASSERT_TRUE(child) << child.error().message();
  child_ = *child;
  const bool tls = env_.count("TAVIO_TLS_ADDR") > 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  port_ = tlsPort_ = 0;
  // Polls every 5 ms for up to 20 s. With TLS asked for, both ports must be known before it
  // returns; a child that has already exited ends the wait early, and the failure then carries its
  // log.
  while (std::chrono::steady_clock::now() < deadline) {
    port_ = readPort(dir_ / "port");
    if (tls) tlsPort_ = readPort(env_["TAVIO_TLS_PORT_FILE"]);
    if (port_ > 0 && (!tls || tlsPort_ > 0)) return;
    if (child_->exited()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  FAIL() << "demo server did not start:\n" << log();
}

void DemoServer::stop() {
  if (!child_) return;
  child_->kill(SIGTERM);
  // The wait after each signal also tells when the process is gone; only a program still alive
  // after 3 s is killed outright.
  if (!child_->waitFor(std::chrono::seconds(3))) {
    child_->kill(SIGKILL);
    child_->wait();
  }
}

void DemoServer::kill() {
  if (!child_) return;
  child_->kill(SIGKILL);
  child_->wait();
}

// The two streams are joined whole, standard output first, so lines are not in order of time
// across them.
std::string DemoServer::log() const {
  return readFile(dir_ / "server.stdout.log") + readFile(dir_ / "server.stderr.log");
}

std::string DemoServer::secret(const std::string& key) const {
  // An entry in env_ wins over the secrets file. A key found in neither gives an empty string, not
  // a test failure.
  if (auto it = env_.find(key); it != env_.end()) return it->second;
  auto doc = json::parse(readFile(dataDir() / "demo-secrets.json"));
  if (!doc || !doc->contains(key)) return {};
  return (*doc)[key].get<std::string>();
}

httplib::Client DemoServer::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(30, 0);
  c.set_connection_timeout(5, 0);
  return c;
}

// Uses non-fatal checks throughout, since gtest's fatal ones need a void function. A request that
// got no reply leaves status 0, so ok() is false.
Answer decodeAnswer(const httplib::Result& res) {
  Answer a;
  if (!res) {
    ADD_FAILURE() << "no answer: " << httplib::to_string(res.error());
    return a;
  }
  a.status = res->status;
  a.contentType = res->get_header_value("Content-Type");
  a.body = res->body;
  auto doc = json::parse(res->body);
  if (!doc || !doc->is_object()) {
    ADD_FAILURE() << "answer is not a JSON envelope (HTTP " << a.status << "): " << res->body.substr(0, 200);
    return a;
  }
  EXPECT_EQ(a.contentType, "application/json; charset=utf-8");
  EXPECT_TRUE(doc->contains("data")) << res->body.substr(0, 200);
  EXPECT_LE(res->body.size(), 2u * 1024 * 1024);
  // A missing "error" reads as null and so counts as success, just like an explicit null.
  const Json& err = doc->value("error", Json());
  if (!err.is_null()) {
    EXPECT_TRUE(err.is_object() && err.value("code", Json()).is_string() && err.value("message", Json()).is_string())
        << res->body;
    a.code = err.value("code", "");
    a.message = err.value("message", "");
    EXPECT_FALSE(a.code.empty());
    EXPECT_FALSE(a.message.empty());
    EXPECT_GE(a.status, 400) << "an error answer carries a real error status";
  } else {
    a.data = doc->value("data", Json());
    EXPECT_FALSE(a.data.is_null()) << "success without data: " << res->body.substr(0, 200);
    // Together with the check for errors above, this leaves no valid place for a 3xx status: 302
    // fails in both branches.
    EXPECT_LT(a.status, 300);
  }
  return a;
}

Answer DemoServer::get(const std::string& path, const std::string& token, const httplib::Headers& extra) const {
  auto c = client();
  httplib::Headers h = extra;
  // Headers is a multimap, so this adds to a header of the same name in extra and does not replace
  // it.
  h.emplace("Accept", "application/json");
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  return decodeAnswer(c.Get(path, h));
}

Answer DemoServer::post(const std::string& path, const Json& body, const std::string& token,
                        const httplib::Headers& extra) const {
  auto c = client();
  httplib::Headers h = extra;
  h.emplace("Accept", "application/json");
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  return decodeAnswer(c.Post(path, h, json::encode(body), "application/json"));
}

// Two steps: the send answer carries the code as dev_code, which the login request hands back.
// Failures are reported but not fatal, so check the token for emptiness.
std::string DemoServer::login(const std::string& phone) {
  Answer sent = post("/api/v1/auth/sms/send", {{"phone", phone}});
  EXPECT_TRUE(sent.ok()) << sent.code << " " << sent.message;
  Answer in = post("/api/v1/auth/login", {{"phone", phone},
                                         {"code", sent.data.value("dev_code", "")},
                                         {"device_fingerprint", std::string(64, 'a')},
                                         {"device_name", "test-host"},
                                         {"platform", "linux"}});
  EXPECT_TRUE(in.ok()) << in.code << " " << in.message;
  return in.data.value("token", "");
}

// ---------------------------------------------------------------------------

Strict::Strict(const Json& obj, std::string where, bool refuseUnknown)
    : obj_(obj), where_(std::move(where)), refuseUnknown_(refuseUnknown) {
  if (!obj_.is_object()) {
    ADD_FAILURE() << where_ << " is not an object: " << json::encode(obj_).substr(0, 200);
    // An empty object in its place lets later reads report missing keys instead of failing on the
    // wrong JSON type.
    obj_ = Json::object();
  }
}

// Unknown keys can only be judged once reading is over, so the check runs at the end of the
// object's life; keep it in a scope that ends after the last read.
Strict::~Strict() {
  if (!refuseUnknown_) return;
  for (auto& [k, v] : obj_.items())
    if (std::find(read_.begin(), read_.end(), k) == read_.end())
      ADD_FAILURE() << where_ << " has a key the client refuses: " << k;
}

const Json* Strict::field(const std::string& key, const char* type, bool (*test)(const Json&)) {
  // Noted before any check, so a key with the wrong type is reported once here and not again as
  // unknown by the destructor.
  read_.push_back(key);
  auto it = obj_.find(key);
  if (it == obj_.end()) {
    ADD_FAILURE() << where_ << "." << key << " is missing";
    return nullptr;
  }
  if (!test(*it)) {
    ADD_FAILURE() << where_ << "." << key << " is not " << type << ": " << json::encode(*it).substr(0, 100);
    return nullptr;
  }
  // Points into obj_, the copy this object holds, so what list() and object() return on success
  // must not outlive the Strict.
  return &*it;
}

std::string Strict::str(const std::string& key) {
  auto* v = field(key, "a string", [](const Json& j) { return j.is_string(); });
  return v ? v->get<std::string>() : std::string();
}
std::int64_t Strict::integer(const std::string& key) {
  // Stricter than number(): 3 passes both, while 3.0 is parsed as floating point and fails here.
  auto* v = field(key, "an integer", [](const Json& j) { return j.is_number_integer(); });
  return v ? v->get<std::int64_t>() : 0;
}
double Strict::number(const std::string& key) {
  auto* v = field(key, "a number", [](const Json& j) { return j.is_number(); });
  return v ? v->get<double>() : 0;
}
bool Strict::boolean(const std::string& key) {
  auto* v = field(key, "a boolean", [](const Json& j) { return j.is_boolean(); });
  return v ? v->get<bool>() : false;
}
const Json& Strict::list(const std::string& key) {
  // Static, so the reference returned after a failed read stays valid.
  static const Json empty = Json::array();
  auto* v = field(key, "a list", [](const Json& j) { return j.is_array(); });
  return v ? *v : empty;
}
const Json& Strict::object(const std::string& key) {
  static const Json empty = Json::object();
  auto* v = field(key, "an object", [](const Json& j) { return j.is_object(); });
  return v ? *v : empty;
}
// Does not mark the key as read; with refuseUnknown, a key only tested here is still reported.
bool Strict::has(const std::string& key) const { return obj_.contains(key); }
std::optional<std::string> Strict::optStr(const std::string& key) {
  if (!has(key)) {
    read_.push_back(key);
    return std::nullopt;
  }
  // Only absence is tolerated: a key present with null or another type still fails.
  return str(key);
}

// ---------------------------------------------------------------------------

std::string jpegFrame(int width, int height) {
  fs::path f = tempDir("frame") / "frame.jpg";
  int rc = shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=s=" + std::to_string(width) + "x" +
                 std::to_string(height) + " -frames:v 1 -q:v 5 " + f.string());
  EXPECT_EQ(rc, 0);
  return readFile(f);
}

// The length goes to ffmpeg as decimal text, so 2 seconds becomes "2.000000" and gives 30 frames
// at 15 a second.
std::string mp4Clip(double seconds) {
  fs::path f = tempDir("clip") / "clip.mp4";
  int rc = shell("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=s=160x120:r=15 -t " +
                 std::to_string(seconds) + " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -movflags +faststart " +
                 f.string());
  EXPECT_EQ(rc, 0);
  return readFile(f);
}

std::pair<double, bool> probeVideo(const fs::path& file) {
  fs::path out = file.string() + ".probe";
  shell("ffprobe -v error -show_entries format=duration:stream=codec_type -of json " + file.string() + " > " +
        out.string());
  auto doc = json::parse(readFile(out));
  if (!doc) return {0, false};
  // ffprobe writes the duration as a JSON string, hence the text default and atof.
  double d = std::atof(doc->value("format", Json::object()).value("duration", "0").c_str());
  bool video = false;
  for (const Json& s : doc->value("streams", Json::array())) video = video || s.value("codec_type", "") == "video";
  return {d, video};
}

void makeTestCA(const fs::path& dir) {
  requireTool("openssl");
  fs::create_directories(dir);
  std::string d = dir.string();
  // Written first because the last openssl step reads it when signing; the names in it are what a
  // client checks the address against.
  writeFile(dir / "ext.cnf",
            "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
            "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n");
  std::string q = " >/dev/null 2>&1";
  ASSERT_EQ(shell("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj '/CN=Tavio Test CA'"
                  " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign"
                  " -keyout " + d + "/ca.key -out " + d + "/ca.crt" + q), 0);
  // The server's key and request come before the signing step, which needs them along with the CA
  // pair made above. Each ASSERT stops the sequence at the first failure.
  ASSERT_EQ(shell("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " +
                  d + "/server.key -out " + d + "/server.csr" + q), 0);
  ASSERT_EQ(shell("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.crt -CAkey " + d +
                  "/ca.key -CAcreateserial -days 2 -extfile " + d + "/ext.cnf -out " + d + "/server.crt" + q), 0);
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Tricklers::Tricklers(int port, const std::vector<std::string>& texts, const std::string& first,
                     std::chrono::milliseconds every)
    : every_(every) {
  for (const auto& t : texts) {
    int fd = connectTo(port);
    EXPECT_GE(fd, 0);
    // A failed connection is left out of conns_, so allClosed() waits only for those that were
    // opened.
    if (fd < 0) continue;
    if (!first.empty()) {
      EXPECT_EQ(::send(fd, first.data(), first.size(), MSG_NOSIGNAL), static_cast<ssize_t>(first.size()));
    }
    conns_.push_back({fd, t});
  }
  // Started last: run() walks conns_ without a lock, so the list must be complete, and the atomics
  // declared after thread_ must already be initialised.
  thread_ = std::thread([this] { run(); });
}

Tricklers::~Tricklers() {
  stop_ = true;
  // Joined before the sockets are closed, so the thread never uses a descriptor that has been
  // given back.
  thread_.join();
  for (auto& c : conns_) ::close(c.fd);
}

bool Tricklers::started() {
  return waitUntil([&] { return rounds_ > 0; });
}

bool Tricklers::allClosed() {
  return waitUntil([&] { return closed_ == static_cast<int>(conns_.size()); }, std::chrono::seconds(60));
}

void Tricklers::run() {
  while (!stop_ && closed_ < static_cast<int>(conns_.size())) {
    for (auto& c : conns_) {
      // A connection whose text has run out sends nothing more but is still watched below for the
      // server's close.
      if (c.closed || c.sent >= c.text.size()) continue;
      if (::send(c.fd, c.text.data() + c.sent, 1, MSG_NOSIGNAL) == 1) ++c.sent;
    }
    ++rounds_;
    // Watching for the server's end of each until the next byte.
    const auto next = std::chrono::steady_clock::now() + every_;
    while (!stop_ && std::chrono::steady_clock::now() < next) {
      std::vector<pollfd> fds;
      // poll ignores negative descriptors, so closed connections keep their slot and fds[i] still
      // matches conns_[i]. The 100 ms limit bounds how long stop_ can go unnoticed.
      for (const auto& c : conns_) fds.push_back({c.closed ? -1 : c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (std::size_t i = 0; i < conns_.size(); ++i) {
        if (!fds[i].revents) continue;
        char buf[4096];
        ssize_t n = ::recv(conns_[i].fd, buf, sizeof buf, MSG_DONTWAIT);
        // Zero is an orderly close; errors such as a reset count as closed too, while EAGAIN and
        // EINTR do not. Bytes the server sends are read and dropped.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          conns_[i].closed = true;
          ++closed_;
        }
      }
    }
  }
}

}  // namespace tavio::test
