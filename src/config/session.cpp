/*
 * Keeps one session on disk as sealed text and gives its token back only for the server it was
 * saved with. Saving builds the JSON record, seals it through ProtectSecret and swaps the file in;
 * loading runs the same steps backwards. ProtectSecret and UnprotectSecret hold no state and also
 * work for single secrets.
 */
#include "config/session.h"

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdio>

#include "config/config.h"
#include "config/replace_file.h"
#include "core/crypto.h"
#include "core/files.h"
#include "core/format.h"
#include "core/json.h"
#include "platform/protect.h"

namespace tavio::config {

namespace {

// Secret text wiped when it goes out of scope.
struct Wiped {
  std::string text;
  ~Wiped() {
    // OPENSSL_cleanse is used because an optimiser may drop a plain memset on memory that is about
    // to be freed.
    if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  }
};

// Gives the error the sentinel that callers test for and keeps the platform's error as its cause.
Error withCause(const ErrorId& id, const Error& cause) {
  Error e(id);
  e.withCause(cause);
  return e;
}

}  // namespace

std::filesystem::path sessionPath() { return ConfigDir() / kSessionFileName; }

Result<std::string> ProtectSecret(std::string_view text) {
  if (text.empty()) return std::string();
  auto sealed = platform::protectData(text);
  if (!sealed) return fail(withCause(ErrProtectSecret, sealed.error()));
  return crypto::base64Encode(*sealed);
}

Result<std::string> UnprotectSecret(std::string_view text) {
  if (text.empty()) return std::string();
  // Line breaks inside base64 text are not part of it.
  std::string b64;
  b64.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n') b64 += c;
  auto sealed = crypto::base64Decode(b64);
  // ProtectSecret never seals empty text, so an empty decoded value cannot be its output. Text
  // made only of line breaks ends here as well.
  if (!sealed || sealed->empty()) return fail(ErrSecretFormat);
  auto plain = platform::unprotectData(*sealed);
  if (!plain) return fail(withCause(ErrUnprotectSecret, plain.error()));
  return std::move(*plain);
}

Status SaveSession(std::string_view server, std::string_view token) {
  if (server.empty() || token.empty()) return fail(ErrSessionIncomplete);
  Json record = json::object();
  record["server"] = std::string(server);
  record["token"] = std::string(token);
  Wiped plain{json::encode(record)};
  record = Json();
  TRY(std::string content, ProtectSecret(plain.text));
  // Without a flush, readers still see the old or the new file whole, but when the data reaches
  // the disk is left to the system.
  return detail::replaceFile(sessionPath(), content, {.tempPattern = ".session-*", .flush = false, .faultPrefix = "session.save"});
}

Result<std::string> LoadSession(std::string_view server) {
  auto content = files::readFile(sessionPath(), kMaxSessionFileBytes);
  if (!content) {
    if (is(content.error(), ErrNotFound)) return std::string();
    if (is(content.error(), files::ErrTooLarge)) return fail(ErrSessionSize);
    return fail(content.error());
  }
  // An empty file passes through as empty text and is then refused by the JSON parser as
  // ErrSessionInvalid.
  TRY(std::string unprotected, UnprotectSecret(*content));
  Wiped plain{std::move(unprotected)};
  auto doc = json::parse(plain.text);
  if (!doc) return fail(ErrSessionInvalid);
  std::string savedServer;
  std::string savedToken;
  // A null record leaves both strings empty, which gives an empty token whatever server was asked
  // for.
  if (!doc->is_null()) {
    if (!doc->is_object()) return fail(ErrSessionInvalid);
    json::Fields f(*doc, json::Mode::Lenient, false);
    if (!f.get("server", savedServer) || !f.get("token", savedToken)) return fail(ErrSessionInvalid);
  }
  // The addresses are not normalised, so a trailing slash on one side is enough to count as
  // another server.
  if (savedServer != server) return std::string();
  return savedToken;
}

Status ClearSession() {
  fs::path path = sessionPath();
  if (std::remove(path.c_str()) != 0 && errno != ENOENT)
    return fail(errorf("remove %s: %s", path.string(), files::errnoText(errno)));
  return {};
}

}  // namespace tavio::config
