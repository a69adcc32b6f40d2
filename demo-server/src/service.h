// The running service: its settings, secrets, store, catalogue and video
// worker, and the routes of every endpoint. Internal to the demo server: this
// header pulls in the HTTP library.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api_error.h"
#include "body.h"
#include "catalog.h"
#include "config.h"
#include "core/json.h"
#include "core/loopback_server.h"
#include "renderer.h"
#include "secrets.h"
#include "store.h"
#include "tokens.h"

namespace tavio::demo {

inline constexpr const char* kService = "tavio-ai-server";
inline constexpr const char* kProvider = "tavio-demo";
inline constexpr std::int64_t kSignedURLSeconds = 3600;

// Who is calling, from the bearer token.
struct Caller {
  std::optional<User> user;
  bool signedIn() const { return user.has_value(); }
  std::int64_t id() const { return user ? user->id : 0; }
};

enum class Auth { None, Optional, Required };

// One decoded JSON request.
struct Call {
  const httplib::Request& req;
  Caller caller;
  Json body;  // the POST body (an object), null for GET
};

// Password hashes, each a slow computation, share a few slots: at most
// `running` at a time, and `waiting` more calls wait for one; past them a
// call is answered busy at once, so that hashing, asked by anyone from any
// address, never holds more than a few of the workers every other call
// needs.
class HashGate {
 public:
  HashGate(int running, int waiting) : running_(running), waiting_(waiting) {}
  // A slot, held until it is destroyed; false when none could be waited for.
  class Turn {
   public:
    explicit Turn(HashGate& gate) : gate_(gate), in_(gate.enter()) {}
    ~Turn() {
      if (in_) gate_.leave();
    }
    Turn(const Turn&) = delete;
    explicit operator bool() const { return in_; }

   private:
    HashGate& gate_;
    bool in_;
  };

 private:
  bool enter();
  void leave();
  const int running_, waiting_;
  std::mutex mu_;
  std::condition_variable freed_;
  int inside_ = 0, queued_ = 0;
};

using JsonHandler = std::function<ApiResult<Json>(Call&)>;
using RawHandler = std::function<void(const httplib::Request&, httplib::Response&)>;

class Service {
 public:
  Service(Config cfg, Secrets secrets, std::unique_ptr<Store> store, Catalog catalog);
  ~Service();

  // Registers every route on the listener.
  void install(httplib::Server& srv);
  // Whether a request whose head has arrived goes to the listener's many
  // workers: one without a body (its worker is taken once all of it is in),
  // or one with a session token that verifies. Other bodies wait for a few
  // workers of their own, so that bodies trickled by anyone never hold up
  // health checks, status polls or signed-in users; the bodies of one
  // signed-in user take only that user's share of the workers.
  Admission trusts(const RequestHead& head) const;
  // The kind of a call without a session read whole: password calls
  // (registrations, and sign-ins with a password) wait apart from the
  // others, so that however many connections send them, sending and using
  // an SMS code still find room.
  static std::string kindOf(const RequestHead& head, std::string_view body);
  // The envelope of an answer the listener gives itself (busy, a body that
  // stopped arriving, a head too large).
  static std::string refusal(int status);
  void startWorker() { renderer_->start(); }
  void stopWorker() { renderer_->stop(); }
  // Set once the listeners are bound (port 0 gives the real ports).
  void setBoundPorts(int httpPort, int tlsPort);

  const Config& cfg() const { return cfg_; }

 private:
  // Route helpers.
  void json(httplib::Server& srv, const char* method, const std::string& pattern, Auth auth, JsonHandler h);
  ApiResult<Caller> authenticate(const httplib::Request& req, Auth auth);
  httplib::Server::HandlerResponse preRoute(const httplib::Request& req, httplib::Response& res);

  // Endpoints (one member per route; grouped by file).
  ApiResult<Json> health(Call& c);
  ApiResult<Json> smsSend(Call& c);
  ApiResult<Json> login(Call& c);
  ApiResult<Json> registerAccount(Call& c);
  ApiResult<Json> profile(Call& c);
  ApiResult<Json> clientConfig(Call& c);
  ApiResult<Json> capabilities(Call& c);
  ApiResult<Json> textTask(Call& c, bool risk);
  ApiResult<Json> imageGenerate(Call& c);
  ApiResult<Json> taskStatus(Call& c);
  ApiResult<Json> videoSubmit(Call& c);
  ApiResult<Json> uploadGrant(Call& c);
  ApiResult<Json> uploadComplete(Call& c);
  ApiResult<Json> hotTopics(Call& c);
  ApiResult<Json> announcements(Call& c);
  ApiResult<Json> changelogs(Call& c);
  ApiResult<Json> latestRelease(Call& c);
  void taskImage(const httplib::Request& req, httplib::Response& res);
  void hotTopicCover(const httplib::Request& req, httplib::Response& res);
  void download(const httplib::Request& req, httplib::Response& res);
  void mediaVideo(const httplib::Request& req, httplib::Response& res);
  void devUpload(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader);

  // Shared pieces.
  ApiResult<Json> issueSession(const User& u, const Json& body);
  // Takes one password attempt of the phone's (counted as failed until it
  // succeeds): 0, or the seconds left of the phone's pause.
  std::int64_t claimPasswordAttempt(const std::string& phone);
  // An attempt that succeeded forgets the phone's failures; one that was
  // never made (the server was busy) is not counted.
  void passwordAttemptSucceeded(const std::string& phone);
  void passwordAttemptNotMade(const std::string& phone);
  Json capabilityData(const Caller& caller);
  ApiError capabilityRefusal(const std::string& id);
  bool capabilityUsable(const std::string& id);
  std::string capabilityMessage(const std::string& id);
  ApiResult<Task> ownTask(const Caller& caller, const std::string& taskNo);
  ApiResult<Task> advance(Task t);
  Json taskData(const Task& t);
  Json createData(const Task& t, bool idempotent);
  Json uploadGrantData(const Upload& u);
  std::string videoURL(const std::string& taskNo);
  // The key of signed addresses (uploads, video downloads), derived from the
  // token secret.
  const std::string& urlKey() const { return urlKey_; }
  std::string publicBase() const;
  std::string publicTLSBase() const;
  // The idempotency record of (caller, endpoint, key); the key may be empty.
  ApiResult<std::optional<Idempotency>> findIdempotent(const Call& c, const std::string& endpoint);
  std::string idempotencyKey(const Call& c) const;
  ApiResult<Json> generateResult(const std::string& projectType, const std::string& task, const std::string& prompt,
                                 const std::vector<std::string>& images);

  Config cfg_;
  Secrets secrets_;
  std::unique_ptr<Store> store_;
  Catalog catalog_;
  MediaPaths paths_;
  std::unique_ptr<Renderer> renderer_;
  std::string urlKey_;
  int httpPort_ = 0;
  int tlsPort_ = 0;
  std::mutex coverMu_;
  std::map<std::string, std::string> covers_;
  // Password failures in a row by phone: past a few, the phone's password
  // sign-in pauses until `pausedUntil`.
  struct Attempts {
    int failures = 0;
    std::int64_t last = 0;
    std::int64_t pausedUntil = 0;
  };
  std::mutex attemptsMu_;
  std::map<std::string, Attempts> attempts_;
  // Two hashes at a time, and two calls waiting for them.
  HashGate hashing_{2, 2};
};

// Envelope answers.
void sendData(httplib::Response& res, const Json& data, int status = 200);
void sendError(httplib::Response& res, const ApiError& e);
ApiError internalError(const Error& e);

// Request reading helpers (lenient: unknown keys ignored, wrong types refused).
ApiResult<std::string> bodyString(const Json& body, const char* key, bool required, size_t maxBytes);
ApiError badRequest(const std::string& message);
ApiError serverBusy();

// Serves an open regular file with byte ranges: 200 with the whole file, 206
// for one satisfiable range, 416 for an unsatisfiable one.
void serveFile(const httplib::Request& req, httplib::Response& res, int fd, const std::string& contentType);

}  // namespace tavio::demo
