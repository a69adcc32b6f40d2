/*
 * Settles each secret from the first source that has it: the value passed in, the kept file, then
 * a fresh random one. Passed-in values are checked before the file is touched, and the file is
 * rewritten only when something new was made. Any failure ends the call without secrets.
 */
#include "secrets.h"

#include <sys/stat.h>

#include "core/files.h"
#include "core/format.h"
#include "core/id.h"
#include "core/json.h"
#include "core/random_text.h"

namespace tavio::demo {

namespace {

bool sixDigits(const std::string& s) {
  if (s.size() != 6) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

Result<Secrets> resolveSecrets(const std::filesystem::path& dataDir, Secrets given) {
  if (!given.smsCode.empty() && !sixDigits(given.smsCode)) return fail("TAVIO_DEV_SMS_CODE 必须是 6 位数字");
  if (!given.jwtSecret.empty() && given.jwtSecret.size() < 16) return fail("TAVIO_JWT_SECRET 至少需要 16 个字符");

  const auto path = dataDir / kSecretsFile;
  // Starts as the whole file content, so a later rewrite keeps the entries that are not changed
  // here.
  Json kept = Json::object();
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) {
    auto text = files::readFile(path, 64 * 1024);
    if (!text) return fail(errorf("%s 无法读取：%w", path.string(), text.error()));
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object()) return fail(format("%s 内容无效", path.string()));
    for (auto& [k, v] : doc->items())
      if (!v.is_string()) return fail(format("%s 内容无效", path.string()));
    kept = *doc;
    ::chmod(path.c_str(), 0600);
  }
  // A passed-in value wins over the kept one and leaves the file's entry as it is.
  auto from = [&](const char* key, std::string& target) {
    if (target.empty() && kept.contains(key)) target = kept[key].get<std::string>();
  };
  from("TAVIO_JWT_SECRET", given.jwtSecret);
  from("TAVIO_DEV_SMS_CODE", given.smsCode);
  from("TAVIO_HEALTH_KEY", given.healthKey);
  // Repeats the first check for a code that came from the file, and so names the file in its
  // message.
  if (!given.smsCode.empty() && !sixDigits(given.smsCode)) return fail(format("%s 内容无效", path.string()));

  bool made = false;
  // Just generated values enter the file; one passed in is not recorded.
  auto make = [&](const char* key, std::string& target, std::string value) {
    if (!target.empty()) return;
    target = std::move(value);
    kept[key] = target;
    made = true;
  };
  make("TAVIO_JWT_SECRET", given.jwtSecret,
       randomText(29, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"));
  make("TAVIO_DEV_SMS_CODE", given.smsCode, randomText(6, "0123456789"));
  make("TAVIO_HEALTH_KEY", given.healthKey, randomHex(32));
  if (made) {
    std::filesystem::create_directories(dataDir, ec);
    TRY_STATUS(files::writeAtomic(path, json::encodeIndent(kept, 2) + "\n", {.mode = 0600}));
  }
  return given;
}

}  // namespace tavio::demo
