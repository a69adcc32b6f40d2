/*
 * Returns the demo server's three secrets, reading them from a JSON file and making those that are
 * absent. A stored value that is unusable ends in an error and is not replaced. The file is
 * written only when something was made, so later starts get the same secrets.
 */
#include "runtime/secrets.h"

#include <sys/stat.h>

#include "core/files.h"
#include "core/format.h"
#include "core/id.h"
#include "core/json.h"
#include "core/random_text.h"

namespace tavio::runtime {

namespace {

constexpr std::uint64_t kMaxSecretsBytes = 64 * 1024;

bool sixDigits(const std::string& s) {
  return s.size() == 6 && s.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

Result<DemoSecrets> loadOrCreateDemoSecrets(const std::filesystem::path& dir) {
  const auto path = dir / kDemoSecretsFile;
  const auto invalid = [&] { return fail(format("本地 Demo 服务密钥文件无效：%s", path.string())); };

  Json kept = Json::object();
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    // lstat does not follow links, so a symbolic link in place of the file is refused.
    if (!S_ISREG(st.st_mode)) return invalid();
    auto text = files::readFile(path, kMaxSecretsBytes);
    if (!text) return fail(errorf("读取本地 Demo 服务密钥失败：%w", text.error()));
    auto doc = json::parse(*text);
    if (!doc || !doc->is_object()) return invalid();
    kept = std::move(*doc);
    // Mode 0644 masked with 0077 leaves 044, so such a file is narrowed to its owner.
    if ((st.st_mode & 0077) != 0) ::chmod(path.c_str(), 0600);
  }

  DemoSecrets s;
  bool made = false;
  auto take = [&](const char* key, std::string& target, auto make) -> bool {
    if (auto it = kept.find(key); it != kept.end()) {
      if (!it->is_string() || it->get_ref<const std::string&>().empty()) return false;
      target = it->get<std::string>();
      return true;
    }
    target = make();
    // Added to the parsed document, so that other keys in the file survive the rewrite.
    kept[key] = target;
    made = true;
    return true;
  };
  const std::string_view alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  if (!take("TAVIO_JWT_SECRET", s.jwtSecret, [&] { return randomText(29, alnum); }) ||
      !take("TAVIO_DEV_SMS_CODE", s.smsCode, [] { return randomText(6, "0123456789"); }) ||
      !take("TAVIO_HEALTH_KEY", s.healthKey, [] { return randomHex(32); }))
    return invalid();
  // The server refuses shorter signing keys and other codes.
  if (s.jwtSecret.size() < 16 || !sixDigits(s.smsCode)) return invalid();

  if (made) {
    auto st2 = files::writeAtomic(path, json::encodeIndent(kept, 2) + "\n", {.mode = 0600});
    if (!st2) return fail(errorf("保存本地 Demo 服务密钥失败：%w", st2.error()));
  }
  return s;
}

}  // namespace tavio::runtime
