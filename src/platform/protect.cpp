/*
 * Seals and opens byte strings with AES-256-GCM under a per-user key that comes from the desktop
 * keyring or, failing that, from a private key file. Sealing asks the keyring first and records in
 * an authenticated header which of the two supplied the key; opening parses that header and goes
 * only to the source it names. The key file path checks the folder before the file, and makes a
 * key only while sealing. Nothing is cached between calls, so each call fetches the key again and
 * wipes its own copy when done.
 */
#include "platform/protect.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "core/files.h"
#include "core/format.h"
#include "core/id.h"
#include "core/paths.h"
#include "platform/folders.h"
#include "platform/keyring.h"

namespace tavio::platform {

namespace {

constexpr std::string_view kMagic = "TVP1";
// 32 bytes are the 256 bits AES-256 takes. The same number is the size asked of the keyring and
// the only file size readKey accepts, so changing it would make existing key files unreadable.
constexpr size_t kKeyBytes = 32;
constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
constexpr std::string_view kKeyFileName = "data-protection.key";

// Key bytes wiped when they go out of scope.
struct Key {
  std::string bytes;
  // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
  // optimised away.
  ~Key() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// Failures on the sealing side take this form and those on the opening side the next one. Only the
// inner message is carried over, so an inner id such as ErrNotFound does not reach the caller.
Error unavailable(std::string why) { return Error("data protection: " + why, ErrProtectUnavailable); }
Error cannotOpen(std::string why) { return Error("data protection: " + why, ErrUnprotectFailed); }

// The length goes into one byte, so a protector name may have at most 255 bytes. For "keyfile" the
// header is 4 + 1 + 7 = 12 bytes.
std::string header(std::string_view protector) {
  std::string h(kMagic);
  h += static_cast<char>(protector.size());
  h += protector;
  return h;
}

// The key folder, made (0700) when create is set. It must be a real folder of
// this user that nobody else can enter.
Result<fs::path> keyDir(bool create) {
  auto dir = keyFileDir();
  if (!dir) return fail(Error("no user data folder ($XDG_DATA_HOME or $HOME)"));
  if (create) {
    TRY_STATUS(paths::mkdirAll(dir->parent_path(), 0755));
    // An existing entry is accepted here because the checks below decide whether it is usable.
    if (::mkdir(dir->c_str(), 0700) != 0 && errno != EEXIST)
      return fail(errorf("mkdir %s: %s", dir->string(), files::errnoText(errno)));
  }
  // lstat looks at the entry itself, so a symbolic link fails the folder test instead of being
  // followed.
  struct stat st{};
  if (::lstat(dir->c_str(), &st) != 0) {
    Error e(format("stat %s: %s", dir->string(), files::errnoText(errno)));
    if (errno == ENOENT) e.withId(ErrNotFound);
    return fail(e);
  }
  if (!S_ISDIR(st.st_mode)) return fail(errorf("%s is not a folder", dir->string()));
  if (st.st_uid != ::geteuid()) return fail(errorf("%s belongs to another user", dir->string()));
  // A folder that is too open is tightened rather than refused: mode 0750 leaves 050 under the
  // mask and is reset to 0700. This happens when opening data too, not only when create is set.
  if ((st.st_mode & 077) != 0 && ::chmod(dir->c_str(), 0700) != 0)
    return fail(errorf("chmod %s: %s", dir->string(), files::errnoText(errno)));
  return *dir;
}

// Reads the key file; ErrNotFound when there is none. A key file that another
// user owns, that others may read, or that is not exactly one key is refused.
Result<std::unique_ptr<Key>> readKey(const fs::path& path) {
  // With O_NOFOLLOW a link under the key's name fails with an error other than ENOENT, so
  // protectData reports it and does not try to make a key.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    Error err(format("open %s: %s", path.string(), files::errnoText(e)));
    if (e == ENOENT) err.withId(ErrNotFound);
    return fail(err);
  }
  // The checks use the open descriptor, so they apply to the very file that is read even if the
  // name is replaced meanwhile. A reason is collected in why instead of returning at once, so that
  // the descriptor is closed on every path.
  struct stat st{};
  std::string why;
  if (::fstat(fd, &st) != 0) why = files::errnoText(errno);
  else if (!S_ISREG(st.st_mode)) why = "not a regular file";
  else if (st.st_uid != ::geteuid()) why = "belongs to another user";
  else if ((st.st_mode & 077) != 0) why = "readable by other users";
  else if (st.st_size != static_cast<off_t>(kKeyBytes)) why = "not a key";
  auto key = std::make_unique<Key>();
  if (why.empty()) {
    key->bytes.assign(kKeyBytes, '\0');
    size_t got = 0;
    // A read may return fewer bytes than asked or be interrupted, so it repeats until all 32 are
    // in; end of file before that is an error.
    while (got < kKeyBytes) {
      ssize_t n = ::read(fd, key->bytes.data() + got, kKeyBytes - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        why = n < 0 ? files::errnoText(errno) : "short key file";
        break;
      }
      got += static_cast<size_t>(n);
    }
  }
  ::close(fd);
  if (!why.empty()) return fail(errorf("key file %s: %s", path.string(), why));
  return key;
}

// Makes a new key file without ever exposing a partial one: the key is
// written to a temporary file and linked to its name, so of two processes
// racing here both end up with the one key that was linked first.
Result<std::unique_ptr<Key>> createKey(const fs::path& dir, const fs::path& path) {
  TRY(auto tmp, files::createTemp(dir, ".key-*", 0600));
  auto [tmpPath, fd] = tmp;
  Key key{randomBytes(kKeyBytes)};
  std::string why;
  if (::write(fd, key.bytes.data(), kKeyBytes) != static_cast<ssize_t>(kKeyBytes)) why = files::errnoText(errno);
  else if (::fsync(fd) != 0) why = files::errnoText(errno);
  ::close(fd);
  // link, unlike rename, fails when the name exists, so a key already in place is never
  // overwritten.
  int linked = why.empty() ? ::link(tmpPath.c_str(), path.c_str()) : -1;
  // Saved at once, since the unlink that follows may change errno.
  int linkErr = errno;
  ::unlink(tmpPath.c_str());
  if (!why.empty()) return fail(errorf("write %s: %s", tmpPath.string(), why));
  if (linked != 0 && linkErr != EEXIST)
    return fail(errorf("link %s: %s", path.string(), files::errnoText(linkErr)));
  // Makes the new name durable before anything is sealed with the key; after a crash that lost it,
  // such data could not be opened.
  TRY_STATUS(files::fsyncDir(dir));
  // Reads back whatever the name now holds: after EEXIST that is the other process's key, and the
  // one made here is dropped.
  return readKey(path);
}

// Creation may yield null, so seal and openSealed test p first; freeing null is harmless.
struct CipherCtx {
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
};

// Returns head, nonce, ciphertext and tag in one string. Five plain bytes under a "keyfile" header
// give 12 + 12 + 5 + 16 = 45 bytes, with the ciphertext starting at offset 24.
Result<std::string> seal(const Key& key, std::string_view head, std::string_view plain) {
  std::string nonce = randomBytes(kNonceBytes);
  CipherCtx ctx;
  std::string out(head);
  out += nonce;
  size_t ctOff = out.size();
  out.resize(ctOff + plain.size() + kTagBytes);
  auto* k = reinterpret_cast<const unsigned char*>(key.bytes.data());
  auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  int len = 0;
  // The order matters: cipher, nonce length, then key and nonce. The update with a null output
  // feeds the header in as authenticated data only, and the tag exists only after the final call.
  bool ok = ctx.p && EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, k, iv) == 1 &&
            EVP_EncryptUpdate(ctx.p, nullptr, &len, reinterpret_cast<const unsigned char*>(head.data()),
                              static_cast<int>(head.size())) == 1 &&
            EVP_EncryptUpdate(ctx.p, reinterpret_cast<unsigned char*>(out.data() + ctOff), &len,
                              reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.p, reinterpret_cast<unsigned char*>(out.data() + ctOff + len), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kTagBytes, out.data() + ctOff + plain.size()) == 1;
  if (!ok) return fail(unavailable("encryption failed"));
  return out;
}

// The body must hold at least a nonce and a tag, 28 bytes, or the size subtractions wrap around;
// unprotectData checks this first.
Result<std::string> openSealed(const Key& key, std::string_view head, std::string_view body) {
  std::string_view nonce = body.substr(0, kNonceBytes);
  std::string_view ct = body.substr(kNonceBytes, body.size() - kNonceBytes - kTagBytes);
  std::string tag(body.substr(body.size() - kTagBytes));
  CipherCtx ctx;
  std::string out(ct.size(), '\0');
  auto* k = reinterpret_cast<const unsigned char*>(key.bytes.data());
  auto* iv = reinterpret_cast<const unsigned char*>(nonce.data());
  int len = 0;
  // The head must be the same bytes as at sealing, or the tag will not match. The final call is
  // what compares the tag, so it has to be set before it.
  bool ok = ctx.p && EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, kNonceBytes, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.p, nullptr, nullptr, k, iv) == 1 &&
            EVP_DecryptUpdate(ctx.p, nullptr, &len, reinterpret_cast<const unsigned char*>(head.data()),
                              static_cast<int>(head.size())) == 1 &&
            EVP_DecryptUpdate(ctx.p, reinterpret_cast<unsigned char*>(out.data()), &len,
                              reinterpret_cast<const unsigned char*>(ct.data()), static_cast<int>(ct.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTagBytes, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.p, reinterpret_cast<unsigned char*>(out.data() + len), &len) == 1;
  if (!ok) {
    // Decrypted bytes are already in out before the tag is checked, so they are wiped when it
    // fails.
    OPENSSL_cleanse(out.data(), out.size());
    return fail(cannotOpen("the data is damaged or was sealed with another key"));
  }
  return out;
}

}  // namespace

std::optional<fs::path> keyFileDir() {
  auto d = appDataDir();
  if (!d) return std::nullopt;
  return *d / "keys";
}

std::optional<fs::path> keyFilePath() {
  auto d = keyFileDir();
  if (!d) return std::nullopt;
  return *d / kKeyFileName;
}

std::string protectorOf(std::string_view sealed) {
  if (sealed.size() < kMagic.size() + 1 || sealed.substr(0, kMagic.size()) != kMagic) return "";
  // Read as unsigned, or a length byte above 127 would turn into a huge size.
  size_t n = static_cast<unsigned char>(sealed[kMagic.size()]);
  if (n == 0 || sealed.size() < kMagic.size() + 1 + n) return "";
  return std::string(sealed.substr(kMagic.size() + 1, n));
}

Result<std::string> protectData(std::string_view plain) {
  // The desktop keyring when one answers in time; the key file otherwise.
  auto kept = keyring::loadKey(true, kKeyBytes);
  if (kept.state == keyring::State::Key) {
    Key key{std::move(kept.key)};
    return seal(key, header(kSecretServiceProtector), plain);
  }
  auto dir = keyDir(true);
  if (!dir) return fail(unavailable(dir.error().message()));
  fs::path path = *dir / kKeyFileName;
  auto key = readKey(path);
  // Only a key file that does not exist leads to a new one. Any other error stops here, because a
  // replacement key could not open what was sealed before.
  if (!key && is(key.error(), ErrNotFound)) key = createKey(*dir, path);
  if (!key) return fail(unavailable(key.error().message()));
  return seal(**key, header(kKeyFileProtector), plain);
}

Result<std::string> unprotectData(std::string_view sealed) {
  std::string name = protectorOf(sealed);
  if (name.empty()) return fail(cannotOpen("the data carries no protector header"));
  if (name != kKeyFileProtector && name != kSecretServiceProtector)
    return fail(cannotOpen(format("protector %q is not available", name)));
  // Rebuilding the header from the name gives exactly the leading bytes protectorOf accepted, so
  // its size also marks where the body starts.
  std::string head = header(name);
  std::string_view body = sealed.substr(head.size());
  if (body.size() < kNonceBytes + kTagBytes) return fail(cannotOpen("the data is truncated"));
  if (name == kSecretServiceProtector) {
    // Nothing is created when opening, as a fresh key could not match, and there is no fallback to
    // the key file.
    auto kept = keyring::loadKey(false, kKeyBytes);
    if (kept.state == keyring::State::Unavailable) return fail(cannotOpen("the desktop keyring did not answer"));
    if (kept.state == keyring::State::Missing) return fail(cannotOpen("the desktop keyring holds no key"));
    Key key{std::move(kept.key)};
    return openSealed(key, head, body);
  }
  auto dir = keyDir(false);
  if (!dir) return fail(cannotOpen(dir.error().message()));
  auto key = readKey(*dir / kKeyFileName);
  if (!key) return fail(cannotOpen(key.error().message()));
  return openSealed(**key, head, body);
}

}  // namespace tavio::platform
