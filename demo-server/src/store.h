// The demo server's SQLite file: users, SMS codes, sessions, tasks,
// idempotency records and uploads. One connection behind a mutex, WAL
// journal, foreign keys on, prepared statements only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

struct sqlite3;

namespace tavio::demo {

struct User {
  std::int64_t id = 0;
  std::string phone;
  std::string passwordHash;  // empty for accounts made by SMS login
  std::string passwordSalt;
  int kdfIterations = 0;
};

struct SmsCode {
  std::string phone;
  std::string codeHash;
  std::int64_t expiresAt = 0;
  std::int64_t lastSentAt = 0;
};

struct Session {
  std::string sid;
  std::int64_t userId = 0;
  std::int64_t expiresAt = 0;
  bool revoked = false;
};

struct Task {
  std::string taskNo;
  std::int64_t userId = 0;
  std::string kind;       // "script", "risk", "image", "video", "edit"
  std::string operation;  // "SCRIPT_GENERATE", "RISK_CHECK", "IMAGE_GENERATE", "VIDEO_GENERATE", "VIDEO_EDIT"
  std::string projectType;
  std::string status;
  int progress = 0;
  int polls = 0;
  int duration = 0;     // video seconds
  std::string prompt;
  std::string result;   // JSON text
  std::string errorCode;
  std::string errorMessage;
  std::int64_t mediaSize = 0;
  std::string mediaSha256;
  std::string render;       // video tasks: "pending", "done", "failed"; others "none"
  std::string inputAsset;   // edit tasks: the REPLACEMENT_VIDEO asset
  std::string provider;
};

struct Upload {
  std::string assetNo;
  std::int64_t userId = 0;
  std::string purpose;
  std::string filename;
  std::string contentType;
  std::int64_t size = 0;
  std::string sha256;
  std::string state;  // "granted", "uploaded", "completed"
  std::int64_t expiresAt = 0;
};

struct Idempotency {
  std::string requestDigest;
  std::string ref;  // task or asset number
};

class Store {
 public:
  static Result<std::unique_ptr<Store>> open(const std::filesystem::path& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Users.
  Result<std::optional<User>> userByPhone(const std::string& phone);
  Result<std::optional<User>> userById(std::int64_t id);
  // Inserts a user; nullopt when the phone is taken.
  Result<std::optional<User>> createUser(const User& u);

  // SMS codes.
  Result<std::optional<SmsCode>> smsCode(const std::string& phone);
  // The code in force after a send of `c`: the code sent less than `window`
  // seconds before `c` when it is the same code and unexpired, left as it
  // was; otherwise `c`, stored.
  Result<SmsCode> claimSmsSend(const SmsCode& c, std::int64_t window);
  Status deleteSmsCode(const std::string& phone);

  // Sessions.
  Status createSession(const Session& s, const std::string& fingerprint, const std::string& deviceName,
                       const std::string& platform);
  Result<std::optional<Session>> session(const std::string& sid);

  // Tasks.
  Status insertTask(const Task& t);
  Result<std::optional<Task>> task(const std::string& taskNo);
  // Writes status, progress, result and the error fields.
  Status updateTask(const Task& t);
  // Writes the render state and the media facts.
  Status updateRender(const Task& t);
  // Counts one status read and answers the task as it then stands.
  Result<std::optional<Task>> countPoll(const std::string& taskNo);
  Result<std::vector<Task>> tasksWithRender(const std::string& render);

  // Idempotency records keyed by (user, endpoint, key).
  Result<std::optional<Idempotency>> idempotency(std::int64_t userId, const std::string& endpoint,
                                                 const std::string& key);
  // Inserts the record; false when one exists already (a concurrent twin won).
  Result<bool> putIdempotency(std::int64_t userId, const std::string& endpoint, const std::string& key,
                              const Idempotency& rec);
  Status replaceIdempotency(std::int64_t userId, const std::string& endpoint, const std::string& key,
                            const Idempotency& rec);

  // Uploads.
  Status insertUpload(const Upload& u);
  Result<std::optional<Upload>> upload(const std::string& assetNo);
  Status setUploadState(const std::string& assetNo, const std::string& state);
  // Replaces the declared facts of a grant that was not completed; the asset
  // is then waiting for its upload again.
  Status regrant(const Upload& u);
  // Moves the expiry of a grant on (a fresh address for the same facts).
  Status refreshGrant(const std::string& assetNo, std::int64_t expiresAt);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  Status migrate();
  sqlite3* db_;
  std::mutex mu_;
};

}  // namespace tavio::demo
