/*
 * Exercises saving, loading and clearing one sign-in token on disk, and pins the errors a caller
 * sees. A save seals a small JSON object of server and token with a key held in a separate file
 * and writes it as base64 to session.dat; a load undoes those steps and gives the token back only
 * for the same server text. The tests damage one stage at a time: size, base64, seal, JSON or key.
 * The fault hook outlives the call it is meant for, so a test that sets it must also reset it.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "config/config.h"
#include "config/session.h"
#include "config_fixture.h"
#include "core/crypto.h"
#include "core/id.h"
#include "platform/protect.h"

namespace tavio::config {
namespace {

// Each test also gets its own key folder.
class Session : public ConfigFolder {
 protected:
  // The base class goes first; only then is XDG_DATA_HOME pointed at this test's folder, so keys
  // are neither read from nor written to the user's own data folder.
  void SetUp() override {
    ConfigFolder::SetUp();
    data_ = test::tempDir("data");
    env_.set("XDG_DATA_HOME", data_.string());
  }
  // Asks for the path on each call, so it follows the variable set in SetUp and must not be used
  // before it.
  fs::path keyFile() const { return *platform::keyFilePath(); }
  fs::path file() const { return configDir_ / "session.dat"; }

  fs::path data_;
};

// Checks both the identity and the whole text: an error wrapped with more words would still
// satisfy is(), but not the comparison with id.text. The ASSERT leaves only this helper, so the
// calling test goes on after a failure here.
void expectError(const Result<std::string>& r, const ErrorId& id) {
  ASSERT_FALSE(r) << "got a token: " << *r;
  EXPECT_TRUE(is(r.error(), id)) << r.error().message();
  EXPECT_EQ(r.error().message(), id.text);
}

TEST_F(Session, RoundTripsForTheSameServerOnly) {
  ASSERT_EQ(sessionPath(), file());
  ASSERT_TRUE(SaveSession("https://api.example", "tok-1"));
  auto t = LoadSession("https://api.example");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, "tok-1");

  // The file is base64 text alone of bytes sealed by the key-file protector.
  const std::string content = test::readFile(file());
  // The allowed set has no line break, so a newline at the end of the saved file would fail here
  // too.
  EXPECT_EQ(content.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  auto sealed = crypto::base64Decode(content);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(platform::protectorOf(*sealed), "keyfile");
  EXPECT_TRUE(leftovers(".session-").empty());

  // Servers are compared as exact text: a trailing slash, the case of the host, an empty name and
  // another scheme each count as a different server. The answer is then an empty token, not an
  // error.
  for (const char* other : {"https://api.example/", "https://API.example", "", "http://api.example"}) {
    auto none = LoadSession(other);
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(*none, "") << other;
  }
  EXPECT_EQ(test::readFile(file()), content) << "a session of another server stays in place";

  // A later save replaces it; white space alone counts as a value.
  ASSERT_TRUE(SaveSession("https://api.example", " "));
  EXPECT_EQ(*LoadSession("https://api.example"), " ");
}

TEST_F(Session, ClearingAndMissingFiles) {
  EXPECT_EQ(*LoadSession("s"), "") << "no file: no token, no error";
  ASSERT_TRUE(SaveSession("s", "t"));
  EXPECT_TRUE(ClearSession());
  EXPECT_TRUE(ClearSession()) << "twice in a row";
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(*LoadSession("s"), "");
}

TEST_F(Session, IncompleteSessionsAreRefusedAndWriteNothing) {
  ASSERT_TRUE(SaveSession("s", "kept"));
  const std::string before = test::readFile(file());
  // Either part missing is enough for a refusal. The session saved beforehand gives the refused
  // saves something to overwrite, which an empty folder would not show.
  for (auto [server, token] : {std::pair{"", "t"}, std::pair{"s", ""}, std::pair{"", ""}}) {
    auto st = SaveSession(server, token);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "登录会话缺少服务地址或凭据");
    EXPECT_TRUE(is(st.error(), ErrSessionIncomplete));
  }
  EXPECT_EQ(test::readFile(file()), before);
  EXPECT_TRUE(leftovers(".session-").empty());
}

TEST_F(Session, AFailedSaveLeavesTheEarlierFile) {
  ASSERT_TRUE(SaveSession("s", "old"));
  for (const char* step : {"session.save.created", "session.save.written", "session.save.closed"}) {
    SCOPED_TRACE(step);
    std::string failing = step;
    // Fails only at the named step and lets the others pass. Even a failure at session.save.closed
    // must come before the new content takes the file's name, since the old token still loads.
    setFaultHook([failing](std::string_view p) -> Status { return p == failing ? fail("injected") : Status{}; });
    auto st = SaveSession("s", "new");
    // Reset before the assertions, because a failing ASSERT returns at once and would leave the
    // hook in place for later tests.
    setFaultHook(nullptr);
    ASSERT_FALSE(st);
    EXPECT_EQ(*LoadSession("s"), "old");
    EXPECT_TRUE(leftovers(".session-").empty());
  }
}

TEST_F(Session, FileSizeLimit) {
  // A session whose file is exactly the limit: base64 of 12288 sealed bytes.
  const size_t sealedOverhead = 4 + 1 + 7 + 12 + 16;
  // The overhead adds up to 40 bytes. With 12288 sealed bytes that leaves 12248 for the JSON; the
  // shell takes 25, so the token is 12223 characters. 12288 divides by 3, so the base64 is exactly
  // 16384 characters without padding. A change to the sealed layout or to the JSON keys shifts
  // these numbers.
  const size_t plainBytes = kMaxSessionFileBytes / 4 * 3 - sealedOverhead;
  const std::string shell = R"({"server":"s","token":""})";
  const std::string token(plainBytes - shell.size(), 't');
  ASSERT_TRUE(SaveSession("s", token));
  ASSERT_EQ(fs::file_size(file()), kMaxSessionFileBytes);
  auto t = LoadSession("s");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, token);

  // One byte more is refused, even when that byte is a harmless line break.
  test::writeFile(file(), test::readFile(file()) + "\n");
  expectError(LoadSession("s"), ErrSessionSize);
  EXPECT_EQ(LoadSession("s").error().message(), "保存的登录凭据大小无效");
  // A run of the letter A is valid base64 text, so the size has to be what refuses it.
  test::writeFile(file(), std::string(1 << 20, 'A'));
  expectError(LoadSession("s"), ErrSessionSize);
}

TEST_F(Session, DamagedFilesGiveTheirMessages) {
  auto sealedText = [](const std::string& plain) { return *ProtectSecret(plain); };
  struct Case {
    const char* what;
    std::string content;
    const ErrorId* want;  // nullptr: loads with no token
  };
  // The sealed rows use this test's own key, so they unseal properly and fail, if at all, on the
  // JSON inside. Bare line breaks and an empty file get different errors: the first is text that
  // decodes to nothing, the second is no text at all.
  const Case cases[] = {
      {"not base64", "not base64 at all!", &ErrSecretFormat},
      {"line breaks only", "\n\r\n", &ErrSecretFormat},
      {"empty file", "", &ErrSessionInvalid},
      {"sealed bytes from nowhere", crypto::base64Encode(std::string(64, 'x')), &ErrUnprotectSecret},
      {"sealed text that is not JSON", sealedText("not json"), &ErrSessionInvalid},
      {"sealed JSON with trailing data", sealedText(R"({"server":"s","token":"t"} x)"), &ErrSessionInvalid},
      {"sealed JSON of the wrong shape", sealedText(R"(["s","t"])"), &ErrSessionInvalid},
      {"a token of the wrong type", sealedText(R"({"server":"s","token":5})"), &ErrSessionInvalid},
      {"sealed JSON null", sealedText("null"), nullptr},
      {"unknown keys ignored", sealedText(R"({"server":"s","extra":1})"), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::writeFile(file(), c.content);
    auto r = LoadSession("s");
    // For rows that load without a token, value_or turns an unexpected error into a text that
    // cannot equal the empty string.
    if (c.want) expectError(r, *c.want);
    else EXPECT_EQ(r.value_or("(error)"), "");
    EXPECT_EQ(test::readFile(file()), c.content) << "a failed load changes nothing";
  }
  // Saved text with line breaks inside the base64 still reads.
  ASSERT_TRUE(SaveSession("s", "tok"));
  std::string content = test::readFile(file());
  test::writeFile(file(), content.substr(0, 10) + "\r\n" + content.substr(10) + "\n");
  EXPECT_EQ(LoadSession("s").value_or("(error)"), "tok");
}

TEST_F(Session, AFileFromAnotherAccountOrWithoutItsKeyAsksForANewSignIn) {
  ASSERT_TRUE(SaveSession("s", "tok"));
  const std::string content = test::readFile(file());
  // Another account's key in place of ours.
  test::writeFile(keyFile(), randomBytes(32));
  fs::permissions(keyFile(), fs::perms(0600));
  expectError(LoadSession("s"), ErrUnprotectSecret);
  EXPECT_EQ(LoadSession("s").error().message(), "无法解密凭据，请在当前系统账户重新填写");
  // Its key gone.
  fs::remove(keyFile());
  expectError(LoadSession("s"), ErrUnprotectSecret);
  EXPECT_EQ(test::readFile(file()), content);
  // Signing in again works and replaces the file.
  ASSERT_TRUE(SaveSession("s", "tok2"));
  EXPECT_EQ(*LoadSession("s"), "tok2");
}

TEST_F(Session, WithoutProtectionNothingIsSaved) {
  ASSERT_TRUE(SaveSession("s", "old"));
  const std::string before = test::readFile(file());
  // A plain file where the folder belongs keeps a new key from being created, so the save must
  // fail before it touches session.dat.
  fs::remove_all(keyFile().parent_path());
  test::writeFile(keyFile().parent_path(), "a file where the key folder belongs");
  auto st = SaveSession("s", "new");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "无法使用系统加密保存凭据");
  EXPECT_TRUE(is(st.error(), ErrProtectSecret));
  EXPECT_EQ(test::readFile(file()), before);
  auto p = ProtectSecret("x");
  ASSERT_FALSE(p);
  EXPECT_TRUE(is(p.error(), ErrProtectSecret));
  EXPECT_EQ(*ProtectSecret(""), "") << "empty text needs no protection";
  EXPECT_EQ(*UnprotectSecret(""), "");
}

// Every file under root whose bytes contain needle.
std::vector<fs::path> filesHolding(const fs::path& root, const std::string& needle,
                                   const std::vector<fs::path>& except = {}) {
  std::vector<fs::path> hits;
  for (auto& e : fs::recursive_directory_iterator(root)) {
    // is_regular_file follows links, so links are ruled out separately. Exceptions are matched by
    // path text, so they must be spelled the way the iterator yields them, beginning with root.
    if (!e.is_regular_file() || e.is_symlink()) continue;
    if (std::find(except.begin(), except.end(), e.path()) != except.end()) continue;
    if (test::readFile(e.path()).find(needle) != std::string::npos) hits.push_back(e.path());
  }
  return hits;
}

TEST_F(Session, NeitherTokenNorKeyEverLeaks) {
  const std::string token = "TOKEN-MARKER-" + randomHex(16);
  const fs::path capture = test::tempDir("capture");
  // The cycle runs in a child process so that redirecting stdout and stderr, and setting the fault
  // hook, cannot affect the test runner. Changes to files do remain for the parent to search.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Everything the cycle prints, errors with their causes included, goes
    // to files that are searched below.
    int out = ::open((capture / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open((capture / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    auto report = [](const char* step, const Error& e) {
      std::fprintf(stderr, "%s: %s\n", step, e.message().c_str());
      for (const Error* c = e.cause(); c; c = c->cause()) std::fprintf(stderr, "  cause: %s\n", c->message().c_str());
    };
    auto show = [&](const char* step, const Result<std::string>& r) {
      if (r) std::printf("%s: %zu bytes\n", step, r->size());
      else report(step, r.error());
    };
    auto showStatus = [&](const char* step, const Status& s) {
      if (!s) report(step, s.error());
    };
    showStatus("save", SaveSession("https://s", token));
    show("load", LoadSession("https://s"));
    show("load other server", LoadSession("https://s/"));
    setFaultHook([](std::string_view p) -> Status { return p == "session.save.written" ? fail("injected") : Status{}; });
    showStatus("failed save", SaveSession("https://s", token + "-2"));
    setFaultHook(nullptr);
    const std::string goodKey = test::readFile(*platform::keyFilePath());
    test::writeFile(*platform::keyFilePath(), randomBytes(32));
    show("load with another key", LoadSession("https://s"));
    // The right key goes back both for the last load and for the parent, which later reads this
    // file to learn which bytes to search for.
    test::writeFile(*platform::keyFilePath(), goodKey);
    show("load again", LoadSession("https://s"));
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit skips the exit handlers inherited from the test runner. It does not flush stdio
    // either, hence the two fflush calls before it.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // This text comes from the load with the other key, so finding it shows that the child got that
  // far and that the searches below have output to look at.
  EXPECT_NE(test::readFile(capture / "stderr").find("无法解密凭据"), std::string::npos) << "the cycle ran";

  const fs::path home = test::home();
  // Searching for the fixed prefix also finds a token cut short, and the longer one from the
  // failed save.
  EXPECT_EQ(filesHolding(home, "TOKEN-MARKER-"), std::vector<fs::path>{});
  const std::string key = test::readFile(keyFile());
  ASSERT_EQ(key.size(), 32u);
  const std::vector<fs::path> keyFileOnly{keyFile()};
  for (const std::string& form : {key, crypto::hex(key), crypto::base64Encode(key)})
    EXPECT_EQ(filesHolding(home, form, keyFileOnly), std::vector<fs::path>{});
  // Nor does the sealed file hold the token in base64 form.
  const std::string b64 = crypto::base64Encode(token);
  // The last four characters are left out because that group depends on where the token ends and
  // may hold padding.
  EXPECT_EQ(filesHolding(home, b64.substr(0, b64.size() - 4)), std::vector<fs::path>{});
}

}  // namespace
}  // namespace tavio::config
