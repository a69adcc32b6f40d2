// The resumable transfer of a tool archive from one mirror, against a raw
// loopback server scripted per request: ranges, rewrites, restarts, cut and
// overlong bodies, refused redirects and cancellation.
#include <gtest/gtest.h>

#include <thread>

#include "cloud_fixtures.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/id.h"
#include "media/archive.h"
#include "speech_support.h"
#include "test_env.h"

namespace tavio::media {
namespace {

using speechtest::answer;
using speechtest::partial;
using speechtest::RawAnswer;
using speechtest::RawRequest;
using speechtest::RawServer;
namespace fs = std::filesystem;

// The bytes are random but made once, on the first call, and kept in a function-local static. The
// digest, the ranges and the expected file contents of the tests below therefore all refer to the
// same 200,000 bytes within one run.
const std::string& whole() {
  static const std::string w = randomBytes(200'000);
  return w;
}
// With 60,000 bytes on disk the missing part is 60,000 to 199,999. Several rows below spell these
// offsets out in literal headers, so a change here must be carried into them.
const long long kSize = 200'000, kHave = 60'000;

RawAnswer serveRange(const RawRequest& r) { return speechtest::serveRange(whole(), r); }

// Changes the byte at index 100,000 and keeps the length, so a size check passes and the digest
// has to find the difference.
std::string corrupted() {
  std::string c = whole();
  c[kSize / 2] ^= 0x55;
  return c;
}

// A missing file gives nullopt and an empty one gives an empty string, so a row can tell a removed
// partial file from a truncated one.
std::optional<std::string> fileAt(const fs::path& p) {
  if (!fs::exists(p)) return std::nullopt;
  return test::readFile(p);
}

TEST(FetchToolArchive, RangesRewritesAndRestarts) {
  struct Row {
    const char* what;
    // With nullopt no partial file is written before the call.
    std::optional<std::string> before;
    // The second argument counts the requests from 0, which lets a row spoil the first answer and
    // serve the retry properly.
    std::function<RawAnswer(const RawRequest&, int)> serve;
    const char* error;                // empty: success
    std::optional<std::string> after;  // nullopt: no partial file
    // An empty entry is a request for the whole archive, without a range.
    std::vector<std::string> ranges;   // Range headers asked, in order
  };
  const std::string head = whole().substr(0, kHave);
  const std::string from = "bytes=" + std::to_string(kHave) + "-";
  const std::vector<Row> rows = {
      {"resumes from the partial file", head, [](auto& r, int) { return serveRange(r); }, "", whole(), {from}},
      {"a 200 answer rewrites the file", head, [](auto&, int) { return answer(200, whole()); }, "", whole(), {from}},
      {"a wrong total restarts from zero once", head,
       [](auto& r, int i) {
         // The first answer starts at the right offset but names a total of 200,001 where the
         // caller expects 200,000. The bytes on disk are then given up, and the second request
         // asks for the whole archive.
         if (i > 0) return serveRange(r);
         return answer(206, whole().substr(kHave),
                       {"Content-Range: bytes " + std::to_string(kHave) + "-199999/200001"});
       },
       "", whole(), {from, ""}},
      {"a leading zero in the range is refused", head,
       [](auto& r, int i) {
         if (i > 0) return serveRange(r);
         // 060000 has the right numeric value, so this row depends on the header's text being
         // checked strictly. A lenient number parser would accept the body and there would be no
         // second request.
         return answer(206, whole().substr(kHave), {"Content-Range: bytes 060000-199999/200000"});
       },
       "", whole(), {from, ""}},
      {"a second refusal fails the mirror", head, [](auto&, int) { return answer(416, ""); },
       "下载线路不接受当前续传范围", std::nullopt, {from, ""}},
      {"half a range is appended and the rest asked for", std::nullopt,
       [](auto& r, int i) { return i == 0 ? partial(whole(), 0, kSize / 2 - 1) : serveRange(r); }, "", whole(),
       {"", "bytes=100000-"}},
      {"a complete partial file with a wrong digest is fetched again", corrupted(),
       [](auto& r, int) { return serveRange(r); }, "", whole(), {""}},
      {"a fresh download with a wrong digest", std::nullopt, [](auto&, int) { return answer(200, corrupted()); },
       "媒体工具 SHA-256 校验失败", std::nullopt, {""}},
      {"a partial file longer than the archive is dropped first", whole() + "xx",
       [](auto& r, int) { return serveRange(r); }, "", whole(), {""}},
      {"one byte too many without a declared length", std::nullopt,
       [](auto&, int) { return answer(200, whole() + "!", {}, false); }, "下载未完成，重试可继续下载", std::nullopt,
       {""}},
      {"a declared length that does not match", head,
       [](auto&, int) {
         // The head is written by hand so that its two statements can disagree: the range covers
         // 140,000 bytes while Content-Length says 5. The file must stay at its first 60,000
         // bytes, with none of the five appended.
         RawAnswer a;
         a.head = "HTTP/1.1 206 X\r\nContent-Range: bytes 60000-199999/200000\r\nContent-Length: 5";
         a.body = "12345";
         return a;
       },
       "下载线路文件长度不匹配", head, {from}},
      {"a body cut off keeps what arrived", std::nullopt,
       [](auto&, int) {
         // The answer is for all 200,000 bytes but the server stops after 1,000. Those 1,000 are
         // kept, unlike the bytes of a body that is too long or has a wrong digest.
         RawAnswer a = answer(200, whole());
         a.cutAfter = 1000;
         return a;
       },
       "下载未完成，重试可继续下载", whole().substr(0, 1000), {""}},
      {"another status", head, [](auto&, int) { return answer(500, "busy"); }, "下载线路返回 HTTP 500", head, {from}},
  };
  // One client serves all rows, while the server and the folder are made anew for each, so request
  // numbers and partial files do not carry over.
  http::Client client = newMirrorClient();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    RawServer srv(r.serve);
    fs::path part = test::tempDir("fetch") / "a.zip.part";
    if (r.before) test::writeFile(part, *r.before);
    auto st = fetchToolArchive(Context::background(), client, srv.url("/a.zip"), part, nullptr, kSize,
                               crypto::sha256Hex(whole()));
    if (*r.error) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), r.error);
    } else {
      ASSERT_TRUE(st) << st.error().message();
    }
    // Checked after success and failure alike, because what a failed call leaves on disk decides
    // whether a later one can resume.
    EXPECT_EQ(fileAt(part), r.after);
    std::vector<std::string> ranges;
    for (const auto& req : srv.seen()) {
      ranges.push_back(req.header("range"));
      // Offsets and digest count the bytes of the archive itself, so a content encoding applied on
      // the way would make resuming at a byte position meaningless.
      EXPECT_EQ(req.header("accept-encoding"), "identity");
    }
    EXPECT_EQ(ranges, r.ranges);
  }
}

TEST(FetchToolArchive, ProgressStartsAtTheBytesOnDisk) {
  RawServer srv([](auto& r, int) { return serveRange(r); });
  fs::path part = test::tempDir("progress") / "a.zip.part";
  test::writeFile(part, whole().substr(0, kHave));
  std::vector<std::int64_t> progress;
  auto st = fetchToolArchive(Context::background(), newMirrorClient(), srv.url("/a.zip"), part,
                             [&](std::int64_t n) { progress.push_back(n); }, kSize, crypto::sha256Hex(whole()));
  ASSERT_TRUE(st) << st.error().message();
  // Two reports at least, so that the first and the last value checked below come from different
  // calls.
  ASSERT_GE(progress.size(), 2u);
  // The count includes what was already on disk: it begins at 60,000, not at 0, and ends at
  // 200,000.
  EXPECT_EQ(progress.front(), kHave);
  EXPECT_EQ(progress.back(), kSize);
}

TEST(FetchToolArchive, CancellingKeepsThePartialFileForResuming) {
  RawServer srv([](auto&, int) {
    // The body stops at 50,000 bytes and stalls there, so the transfer is still waiting for the
    // rest when the cancellation comes.
    RawAnswer a = answer(200, whole());
    a.cutAfter = 50'000;
    a.stall = true;
    return a;
  });
  fs::path part = test::tempDir("cancel") / "a.zip.part";
  Context ctx = Context::background().child();
  std::jthread canceller([&] {
    // Waits for the exact size on disk. Cancelling earlier would leave a length that depends on
    // timing, and the comparison at the end would fail.
    speechtest::waitUntil([&] { return fs::exists(part) && fs::file_size(part) == 50'000; });
    ctx.cancel();
  });
  auto st = fetchToolArchive(ctx, newMirrorClient(), srv.url("/a.zip"), part, nullptr, kSize,
                             crypto::sha256Hex(whole()));
  ASSERT_FALSE(st);
  EXPECT_EQ(fileAt(part), whole().substr(0, 50'000));
}

TEST(FetchToolArchive, AddressAndRedirectRefusals) {
  fs::path part = test::tempDir("refuse") / "a.zip.part";
  // The calls share one partial path, so a file left by one is seen by the next.
  auto fetch = [&](const http::Client& c, const std::string& url) {
    return fetchToolArchive(Context::background(), c, url, part, nullptr, kSize, crypto::sha256Hex(whole()));
  };
  http::Client client = newMirrorClient();
  // The bracket of the IPv6 host is not closed, so the address cannot be parsed.
  EXPECT_EQ(fetch(client, "http://[::1").error().message(), "下载线路地址无效");
  EXPECT_EQ(fetch(client, "http://127.0.0.1:" + std::to_string(cloudtest::closedPort()) + "/a.zip").error().message(),
            "下载线路连接中断");

  // Plain loopback mirrors may not redirect anywhere but to https without user information.
  RawServer plain([](const RawRequest& r, int) {
    if (r.target == "/to-http") return answer(302, "", {"Location: http://127.0.0.1:1/a.zip"});
    return answer(302, "", {"Location: https://user:pw@127.0.0.1:1/a.zip"});
  });
  EXPECT_EQ(fetch(client, plain.url("/to-http")).error().message(), "下载线路连接中断");
  EXPECT_EQ(fetch(client, plain.url("/to-userinfo")).error().message(), "下载线路连接中断");

  // Four https redirects are followed, a fifth is refused.
  auto tls = cloudtest::TestServer::https(cloudtest::testCerts().server);
  // /hop/n leads to /hop/n-1 and /hop/0 to the archive, which makes n + 1 redirects: /hop/3 goes
  // through 2, 1 and 0 to /a.zip, four in all, and /hop/4 needs five.
  tls->svr().Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    int n = std::stoi(req.matches[1]);
    res.set_redirect(n == 0 ? "/a.zip" : "/hop/" + std::to_string(n - 1));
  });
  tls->svr().Get("/a.zip", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(whole(), "application/zip");
  });
  tls->start();
  MirrorSeams seams;
  // The server's certificate comes from the test's own authority, which the client has to be given
  // as a root.
  seams.systemRoots = cloudtest::testCerts().ca.cert;
  http::Client trusted = newMirrorClient(seams);
  auto st = fetch(trusted, tls->base() + "/hop/3");  // 4 redirects
  ASSERT_TRUE(st) << st.error().message();
  // The finished file of the four-redirect fetch has to go first, or the check that the refused
  // fetch leaves no file would find it.
  fs::remove(part);
  EXPECT_EQ(fetch(trusted, tls->base() + "/hop/4").error().message(), "下载线路连接中断");
  EXPECT_FALSE(fs::exists(part));
}

}  // namespace
}  // namespace tavio::media
